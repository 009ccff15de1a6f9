// Sources over float64/int64 buffers for the window kernels, with pandas'
// conventions: int64 values read as float64 the way numpy's astype converts
// them, first differences with a leading NaN (int64 differences taken in
// wrapping int64 first, as pandas does), and int64 arithmetic that wraps the
// way numpy's does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace talvex::core {

// Wrapping int64 helpers (numpy integer arithmetic overflows silently).
inline int64_t wrap_sub(int64_t a, int64_t b) {
    return (int64_t)((uint64_t)a - (uint64_t)b);
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
    return (int64_t)((uint64_t)a * (uint64_t)b);
}
inline int64_t wrap_add(int64_t a, int64_t b) {
    return (int64_t)((uint64_t)a + (uint64_t)b);
}

// pandas' window operations (rolling, ewm) read an infinite value as missing;
// differences and running sums do not.
inline double nan_if_inf(double v) {
    return std::fabs(v) == std::numeric_limits<double>::infinity() ? std::numeric_limits<double>::quiet_NaN()
                                                                   : v;
}

// `a` where `cond` holds, else `b`, chosen with bit masks rather than a
// branch: for conditions on price moves (up or down) a branch is mispredicted
// about half the time.
inline double pick(bool cond, double a, double b) {
    uint64_t ua, ub;
    std::memcpy(&ua, &a, 8);
    std::memcpy(&ub, &b, 8);
    const uint64_t m = -(uint64_t)cond;
    const uint64_t r = (ua & m) | (ub & ~m);
    double out;
    std::memcpy(&out, &r, 8);
    return out;
}

// True when none of v[0..m) is NaN or infinite: a value is not finite exactly
// when its exponent bits are all set, which adding one unit of the exponent
// carries into the sign bit.  A loop the compiler vectorises.
inline bool all_finite(const double *v, size_t m) {
    constexpr uint64_t kExp = 0x7ff0000000000000ULL, kExpUnit = 0x0010000000000000ULL;
    uint64_t bad = 0;
    for (size_t k = 0; k < m; ++k) {
        uint64_t b;
        std::memcpy(&b, &v[k], 8);
        bad |= (b & kExp) + kExpUnit;
    }
    return (bad >> 63) == 0;
}

struct F64Source {
    static constexpr bool is_int = false;
    const double *p;
    double operator()(size_t j) const { return p[j]; }
    const double *data() const { return p; }  // the values, contiguous
    int64_t raw(size_t j) const { return (int64_t)p[j]; }  // unused for floats
    // x[j] - x[j-1]; NaN for the first row.
    double diff(size_t j) const {
        return j == 0 ? std::numeric_limits<double>::quiet_NaN() : p[j] - p[j - 1];
    }
    // The same for j >= 1, without the test (loops over many rows vectorise).
    double step(size_t j) const { return p[j] - p[j - 1]; }
};

struct I64Source {
    static constexpr bool is_int = true;
    const int64_t *p;
    double operator()(size_t j) const { return (double)p[j]; }
    int64_t raw(size_t j) const { return p[j]; }
    double diff(size_t j) const {
        return j == 0 ? std::numeric_limits<double>::quiet_NaN() : (double)wrap_sub(p[j], p[j - 1]);
    }
    double step(size_t j) const { return (double)wrap_sub(p[j], p[j - 1]); }
};

// Rows first .. first + count - 1 of a source as contiguous float64: read in
// place from a source over a plain float64 array (source.data()), filled by
// the source itself where it can fill a run of rows cheaper than one call per
// row (source.rows(first, count, dst)), else one row at a time into `buf`.
template <typename Source>
inline const double *source_rows(const Source &x, size_t first, size_t count, double *buf) {
    if constexpr (requires { x.data(); }) {
        return x.data() + first;
    } else if constexpr (requires { x.rows(first, count, buf); }) {
        x.rows(first, count, buf);
        return buf;
    } else {
        for (size_t k = 0; k < count; ++k) buf[k] = x(first + k);
        return buf;
    }
}

}  // namespace talvex::core
