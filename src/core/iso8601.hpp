// ISO 8601 date-time texts as the backend writes them, read with one fixed
// grammar that does not depend on the interpreter version:
//
//   YYYY-MM-DD [ <one separator character> HH[:MM[:SS]][.fff|.ffffff] [(+|-)HH:MM[:SS[.ffffff]]] ]
//
// The fraction may follow whichever time component comes last. The UTC
// designator "Z" is not part of the grammar; neither are week dates, ordinal
// dates, compact forms, a separator with nothing behind it, or impossible
// dates and times. Offsets must lie strictly within a day.
//
// `Leniency` widens the grammar for times written by other systems (a
// backend's execution times): a fraction of any number of digits, read to
// the microsecond with the digits beyond it dropped, and a final "Z" for UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvex::core::iso8601 {

struct Leniency {
    bool any_fraction_digits = false;
    bool utc_designator = false;
};

struct DateTime {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    bool has_offset = false;
    // Signed offset from UTC: whole seconds plus microseconds, both carrying the sign.
    int offset_seconds = 0;
    int offset_microseconds = 0;
};

namespace detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` decimal digits at `s[pos]`.
inline bool digits(std::string_view s, size_t pos, size_t n, int &out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

inline bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for stray bytes).
inline size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

enum class Fraction { six, three_or_six, any };

// HH[:MM[:SS]][.fraction] filling the whole of `s`, the fraction's digits as
// `fraction` allows (offsets take 6 digits only); `any` reads the first six
// digits and drops the rest.
inline bool clock(std::string_view s, int &h, int &m, int &sec, int &us, Fraction fraction) {
    h = m = sec = us = 0;
    int *parts[3] = {&h, &m, &sec};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (!digits(s, pos, 2, *parts[i])) return false;
        pos += 2;
        if (pos == s.size()) return true;
        if (s[pos] == ':' && i < 2) {
            ++pos;
            continue;
        }
        break;
    }
    if (s[pos] != '.') return false;
    ++pos;
    size_t n = s.size() - pos;
    if (fraction == Fraction::any && n > 0) {
        for (size_t i = 0; i < n; ++i)
            if (!is_digit(s[pos + i])) return false;
        us = 0;
        for (size_t i = 0; i < 6; ++i) us = us * 10 + (i < n ? s[pos + i] - '0' : 0);
        return true;
    }
    if (n == 6) return digits(s, pos, 6, us);
    if (n == 3 && fraction == Fraction::three_or_six) {
        if (!digits(s, pos, 3, us)) return false;
        us *= 1000;
        return true;
    }
    return false;
}

}  // namespace detail

// Reads `text` (UTF-8) with the grammar above; nullopt when it does not fit.
inline std::optional<DateTime> parse(std::string_view text, Leniency leniency = {}) {
    using namespace detail;
    DateTime dt;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!digits(text, 0, 4, dt.year) || !digits(text, 5, 2, dt.month) || !digits(text, 8, 2, dt.day))
        return std::nullopt;
    if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return std::nullopt;
    if (text.size() == 10) return dt;

    // One separator character (any code point), then the time.
    size_t pos = 10 + utf8_len(static_cast<unsigned char>(text[10]));
    if (pos >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(pos);
    bool utc = leniency.utc_designator && (rest.back() == 'Z' || rest.back() == 'z');
    if (utc) rest.remove_suffix(1);

    size_t sign_at = utc ? std::string_view::npos : rest.find_first_of("+-");
    std::string_view time_part = rest.substr(0, sign_at);
    if (!clock(time_part, dt.hour, dt.minute, dt.second, dt.microsecond,
               leniency.any_fraction_digits ? Fraction::any : Fraction::three_or_six))
        return std::nullopt;
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
    if (utc) dt.has_offset = true;
    if (sign_at == std::string_view::npos) return dt;

    // Offset: HH:MM, HH:MM:SS or HH:MM:SS.ffffff after the sign.
    std::string_view off = rest.substr(sign_at + 1);
    if (off.size() != 5 && off.size() != 8 && off.size() != 15) return std::nullopt;
    if (off[2] != ':') return std::nullopt;
    int oh = 0, om = 0, os = 0, ous = 0;
    if (!clock(off, oh, om, os, ous, Fraction::six)) return std::nullopt;
    if (om > 59 || os > 59) return std::nullopt;
    if (oh > 23) return std::nullopt;  // offsets lie strictly within one day
    int sign = rest[sign_at] == '-' ? -1 : 1;
    dt.has_offset = true;
    dt.offset_seconds = sign * (oh * 3600 + om * 60 + os);
    dt.offset_microseconds = sign * ous;
    return dt;
}

}  // namespace talvex::core::iso8601
