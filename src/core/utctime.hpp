// UTC wall times as microsecond counts since 1970-01-01, with the interpreter's
// own rounding rules for the few operations the market stream needs:
// timedelta * float, datetime.timestamp() of an aware time, and
// datetime.fromtimestamp(x, timezone.utc). Python-free.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/epochtext.hpp"

namespace talvex::core::utctime {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

struct Fields {
    int year, month, day, hour, minute, second, microsecond;
};

constexpr int64_t kUsPerDay = 86400LL * 1000000LL;

inline int64_t epoch_us(const Fields &f) {
    int64_t days = days_from_civil(f.year, (unsigned)f.month, (unsigned)f.day);
    return (days * 86400 + f.hour * 3600 + f.minute * 60 + f.second) * 1000000LL + f.microsecond;
}

// Fields of a microsecond count; false outside the years 1..9999.
inline bool fields_of(int64_t us, Fields *out) {
    int64_t days = us / kUsPerDay, rest = us % kUsPerDay;
    if (rest < 0) {
        rest += kUsPerDay;
        days -= 1;
    }
    epochtext::Civil c = epochtext::civil_from_days(days);
    if (c.year < 1 || c.year > 9999) return false;
    int64_t secs = rest / 1000000;
    *out = Fields{(int)c.year, (int)c.month, (int)c.day, (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60),
                  (int)(rest % 1000000)};
    return true;
}

// timedelta(microseconds=us) * f: the exact product rounded half to even.
inline int64_t scale_us(int64_t us, double f) {
    int exp = 0;
    double mant = std::frexp(f, &exp);
    __int128 m = (__int128)(int64_t)std::ldexp(mant, 53);
    int shift = 53 - exp;  // f = m / 2**shift
    __int128 p = (__int128)us * m;
    if (shift <= 0) return (int64_t)(p << -shift);
    if (shift >= 126) return 0;
    __int128 q = p >> shift;  // floor
    __int128 r = p - (q << shift), half = (__int128)1 << (shift - 1);
    if (r > half || (r == half && (q & 1))) ++q;
    return (int64_t)q;
}

// The float seconds of a microsecond count, as timedelta.total_seconds() and
// an aware datetime's timestamp() give them (correctly rounded quotient).
inline double seconds_of(int64_t us) { return (double)us / 1e6; }

// datetime.fromtimestamp(x, timezone.utc) as a microsecond count: whole
// seconds and the fraction rounded half to even; false when x is not finite.
inline bool from_timestamp(double x, int64_t *us) {
    if (!std::isfinite(x) || std::fabs(x) > 4e11) return false;
    double whole = 0.0;
    double frac = std::modf(x, &whole) * 1e6;
    frac = std::nearbyint(frac);
    if (frac >= 1e6) {
        frac -= 1e6;
        whole += 1.0;
    } else if (frac < 0) {
        frac += 1e6;
        whole -= 1.0;
    }
    *us = (int64_t)whole * 1000000LL + (int64_t)frac;
    return true;
}

}  // namespace talvex::core::utctime
