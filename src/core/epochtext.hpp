// UTC instants held as nanoseconds since 1970-01-01T00:00:00Z, written as
// ISO 8601 text the way pandas' Timestamp.isoformat() writes a UTC time:
// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the time has microseconds (and no
// nanoseconds) or ".fffffffff" when it has nanoseconds, then "+00:00".
// Python-free.
#pragma once

#include <cstdint>

namespace talvex::core::epochtext {

struct Civil {
    int64_t year;
    unsigned month, day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
inline Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = (int64_t)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d};
}

// Floor division of nanoseconds into whole days and the nanoseconds of that day.
inline void split_day(int64_t ns, int64_t &days, int64_t &ns_of_day) {
    constexpr int64_t kDay = 86400LL * 1000000000LL;
    days = ns / kDay;
    ns_of_day = ns % kDay;
    if (ns_of_day < 0) {
        ns_of_day += kDay;
        days -= 1;
    }
}

namespace detail {
inline char *put(char *p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
    return p + width;
}
}  // namespace detail

// "YYYY-MM-DD" of a day count (years 0..9999); returns the end pointer. `out` needs 10 bytes.
inline char *format_date(int64_t days, char *out) {
    Civil c = civil_from_days(days);
    char *p = detail::put(out, (uint64_t)c.year, 4);
    *p++ = '-';
    p = detail::put(p, c.month, 2);
    *p++ = '-';
    return detail::put(p, c.day, 2);
}

// Full UTC ISO text of an instant (years 0..9999); returns the end pointer.
// `out` needs 35 bytes.
inline char *format_utc(int64_t ns, char *out) {
    int64_t days, nod;
    split_day(ns, days, nod);
    char *p = format_date(days, out);
    *p++ = 'T';
    int64_t secs = nod / 1000000000LL;
    int64_t frac = nod % 1000000000LL;
    p = detail::put(p, (uint64_t)(secs / 3600), 2);
    *p++ = ':';
    p = detail::put(p, (uint64_t)(secs / 60 % 60), 2);
    *p++ = ':';
    p = detail::put(p, (uint64_t)(secs % 60), 2);
    if (frac) {
        *p++ = '.';
        if (frac % 1000 == 0)
            p = detail::put(p, (uint64_t)(frac / 1000), 6);
        else
            p = detail::put(p, (uint64_t)frac, 9);
    }
    const char tail[] = "+00:00";
    for (int i = 0; i < 6; ++i) *p++ = tail[i];
    return p;
}

// Instants in whole milliseconds that a date of years 1..9999 can hold.
constexpr int64_t kMinMillis = -62135596800000LL;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxMillis = 253402300799999LL;  // 9999-12-31T23:59:59.999Z

// UTC ISO text of an instant in milliseconds (kMinMillis..kMaxMillis), written
// as datetime.isoformat() writes it: ".ffffff" only when the instant has a
// fraction of a second. Returns the end pointer; `out` needs 32 bytes.
inline char *format_utc_millis(int64_t ms, char *out) {
    constexpr int64_t kDay = 86400000LL;
    int64_t days = ms / kDay, msod = ms % kDay;
    if (msod < 0) {
        msod += kDay;
        days -= 1;
    }
    char *p = format_date(days, out);
    *p++ = 'T';
    int64_t secs = msod / 1000, frac = msod % 1000;
    p = detail::put(p, (uint64_t)(secs / 3600), 2);
    *p++ = ':';
    p = detail::put(p, (uint64_t)(secs / 60 % 60), 2);
    *p++ = ':';
    p = detail::put(p, (uint64_t)(secs % 60), 2);
    if (frac) {
        *p++ = '.';
        p = detail::put(p, (uint64_t)(frac * 1000), 6);
    }
    const char tail[] = "+00:00";
    for (int i = 0; i < 6; ++i) *p++ = tail[i];
    return p;
}

}  // namespace talvex::core::epochtext
