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
// `python_forms` reads every text that Python 3.11's
// `datetime.fromisoformat` reads, alike on every interpreter version: basic
// (compact) dates and times, week dates, a decimal comma, offsets written
// "+HH", "+HHMM" or with seconds and a fraction; an offset of zero seconds is
// UTC whatever its fraction, as there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/epochtext.hpp"
#include "core/utctime.hpp"

namespace talvex::core::iso8601 {

struct Leniency {
    bool any_fraction_digits = false;
    bool utc_designator = false;
    bool python_forms = false;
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

// The character at `i`, NUL beyond the end (the texts read are NUL-free
// where it matters: a NUL never reads as a digit or a designator).
inline char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

// `n` digits at `s[pos]` (n may be 0).
inline bool digits_at(std::string_view s, size_t pos, size_t n, int &out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = at(s, pos + i);
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Where the date of a text of at least 7 characters ends: 10 (YYYY-MM-DD,
// YYYY-Www-D), 8 (YYYYMMDD, YYYY-Www, YYYYWwwD) or 7 (YYYYWww); 0 for none.
inline size_t date_end(std::string_view s) {
    if (s.size() == 7) return 7;
    if (s[4] == '-') {
        if (s[5] != 'W') return 10;
        if (s.size() > 8 && s[8] == '-') {
            if (s.size() == 9) return 0;
            return s.size() > 10 && is_digit(s[10]) ? 8 : 10;
        }
        return 8;
    }
    if (s[4] != 'W') return 8;
    size_t idx = 7;
    while (idx < s.size() && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
}

// The calendar date of ISO week `week`, weekday `wd` (1 = Monday) of `year`.
inline bool week_date(int year, int week, int wd, int &y, int &m, int &d) {
    if (year < 1 || year > 9999 || wd < 1 || wd > 7) return false;
    int64_t jan1 = utctime::days_from_civil(year, 1, 1);
    int jan1_wd = (int)(((jan1 % 7) + 7 + 3) % 7) + 1;  // 1970-01-01 was a Thursday (4)
    if (week < 1 || week > 53) return false;
    if (week == 53 && !(jan1_wd == 4 || (jan1_wd == 3 && is_leap(year)))) return false;
    int64_t week1_monday = jan1 - (jan1_wd - 1) + (jan1_wd > 4 ? 7 : 0);
    epochtext::Civil c = epochtext::civil_from_days(week1_monday + (week - 1) * 7 + (wd - 1));
    if (c.year < 1 || c.year > 9999) return false;
    y = (int)c.year, m = (int)c.month, d = (int)c.day;
    return true;
}

inline bool python_date(std::string_view s, size_t len, DateTime &dt) {
    size_t p = 0;
    if (!digits_at(s, p, 4, dt.year)) return false;
    p += 4;
    bool sep = at(s, p) == '-';
    p += sep;
    if (at(s, p) == 'W') {
        ++p;
        int week = 0, wd = 1;
        if (!digits_at(s, p, 2, week)) return false;
        p += 2;
        if (p < len) {
            if (sep && at(s, p++) != '-') return false;
            if (!digits_at(s, p, 1, wd)) return false;
        }
        return week_date(dt.year, week, wd, dt.year, dt.month, dt.day);
    }
    if (!digits_at(s, p, 2, dt.month)) return false;
    p += 2;
    if (sep && at(s, p++) != '-') return false;
    if (!digits_at(s, p, 2, dt.day)) return false;
    return dt.year >= 1 && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
           dt.day <= days_in_month(dt.year, dt.month);
}

// HH[:?MM[:?SS[{.,}f...]]] from `p` up to `end`: -1 when it does not read,
// 1 when a character is left before `end` or `end` is not the text's end, 0
// otherwise (the meaning fromisoformat gives it).
inline int python_clock(std::string_view s, size_t p, size_t end, int &h, int &m, int &sec, int &us) {
    h = m = sec = us = 0;
    int *vals[3] = {&h, &m, &sec};
    bool has_sep = true;
    for (int i = 0; i < 3; ++i) {
        if (!digits_at(s, p, 2, *vals[i])) return -1;
        p += 2;
        char c = at(s, p++);
        if (i == 0) has_sep = c == ':';
        if (p >= end) return c != '\0';
        if (has_sep && c == ':') continue;
        if (c == '.' || c == ',') break;
        if (!has_sep) {
            --p;
            continue;
        }
        return -1;
    }
    size_t remains = end > p ? end - p : 0;
    size_t n = remains < 6 ? remains : 6;
    if (!digits_at(s, p, n, us)) return -1;
    for (size_t i = n; i < 6; ++i) us *= 10;
    p += n;
    while (is_digit(at(s, p))) ++p;
    return at(s, p) != '\0';
}

inline std::optional<DateTime> parse_python(std::string_view text, bool lower_z) {
    if (text.empty() || text.size() < 7) return std::nullopt;
    for (char c : text)
        if (c == '\0') return std::nullopt;
    size_t len = date_end(text);
    if (len == 0 || len > text.size()) return std::nullopt;
    DateTime dt;
    if (!python_date(text, len, dt)) return std::nullopt;
    if (text.size() == len) return dt;
    // One separator character (any code point), then the time.
    size_t start = len + utf8_len(static_cast<unsigned char>(text[len]));
    if (start > text.size()) return std::nullopt;
    std::string_view t = text.substr(start);
    size_t tz = 0;
    while (tz < t.size() && t[tz] != 'Z' && t[tz] != '+' && t[tz] != '-' && !(lower_z && t[tz] == 'z')) ++tz;
    int rv = python_clock(t, 0, tz, dt.hour, dt.minute, dt.second, dt.microsecond);
    if (rv < 0) return std::nullopt;
    if (tz >= t.size()) {
        if (rv == 1) return std::nullopt;
    } else if (t[tz] == 'Z' || t[tz] == 'z') {
        if (tz + 1 != t.size()) return std::nullopt;
        dt.has_offset = true;
    } else {
        int oh = 0, om = 0, os = 0, ous = 0;
        if (python_clock(t, tz + 1, t.size(), oh, om, os, ous) != 0) return std::nullopt;
        int sign = t[tz] == '-' ? -1 : 1;
        int64_t seconds = (int64_t)oh * 3600 + om * 60 + os;
        if (seconds == 0) ous = 0;  // UTC
        if (seconds * 1000000 + ous >= 86400LL * 1000000) return std::nullopt;
        dt.has_offset = true;
        dt.offset_seconds = sign * (int)seconds;
        dt.offset_microseconds = sign * ous;
    }
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
    return dt;
}

}  // namespace detail

// Reads `text` (UTF-8) with the grammar above; nullopt when it does not fit.
inline std::optional<DateTime> parse(std::string_view text, Leniency leniency = {}) {
    using namespace detail;
    if (leniency.python_forms) return parse_python(text, leniency.utc_designator);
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
