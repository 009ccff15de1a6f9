// The bar grid: interval starts within each clock hour, free of Python.
//
// Bars are aligned on the minute within the hour only, so the grid restarts at
// every full hour: an interval that does not divide 60 leaves a shorter last
// bar in the hour, and any interval of 60 minutes or more gives one bar per
// clock hour. Times are compared as their broken-down fields in one zone.
#pragma once

#include <cstdint>

#include "core/utctime.hpp"

namespace talvex::core::bargrid {

// Start minute of the interval holding `minute` (0..59); `interval` > 0.
constexpr int align_minute(int minute, long long interval) {
    if (interval >= 60) return 0;
    int i = (int)interval;
    return minute / i * i;
}

// Broken-down wall time of one zone, ordered field by field as the
// interpreter orders two datetimes that share a tzinfo.
struct WallTime {
    int year, month, day, hour, minute, second, microsecond;

    constexpr int compare(const WallTime &o) const {
        const int a[7] = {year, month, day, hour, minute, second, microsecond};
        const int b[7] = {o.year, o.month, o.day, o.hour, o.minute, o.second, o.microsecond};
        for (int k = 0; k < 7; ++k)
            if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
        return 0;
    }
};

// The interval start of `t`: minute floored to the grid, seconds dropped.
constexpr WallTime interval_start(WallTime t, long long interval) {
    t.minute = align_minute(t.minute, interval);
    t.second = 0;
    t.microsecond = 0;
    return t;
}

// Nanoseconds since 1970-01-01 of a wall time read as UTC; false when it
// lies outside what datetime64[ns] holds (1677-09-21 .. 2262-04-11).
inline bool epoch_ns(const WallTime &t, int64_t *out) {
    int64_t days = utctime::days_from_civil(t.year, (unsigned)t.month, (unsigned)t.day);
    if (days < -106000 || days > 106000) return false;
    int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    *out = secs * 1000000000LL + (int64_t)t.microsecond * 1000;
    return true;
}

}  // namespace talvex::core::bargrid
