// Element-wise helpers over float64/int64 buffers with pandas' conventions:
// first differences with a leading NaN, running sums that skip NaN (and leave
// NaN in place), and int64 arithmetic that wraps the way numpy's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace talvex::core {

// out[0] = NaN, out[i] = x[i] - x[i-1].
inline void diff1(const double *x, size_t n, double *out) {
    if (n == 0) return;
    out[0] = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 1; i < n; ++i) out[i] = x[i] - x[i - 1];
}

// The same over int64, subtracted in (wrapping) int64 and then converted.
inline void diff1(const int64_t *x, size_t n, double *out) {
    if (n == 0) return;
    out[0] = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 1; i < n; ++i) out[i] = (double)(int64_t)((uint64_t)x[i] - (uint64_t)x[i - 1]);
}

// Running sum skipping NaN: NaN rows stay NaN, the sum carries on past them.
inline void cumsum_skipna(const double *x, size_t n, double *out) {
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v == v) {
            acc += v;
            out[i] = acc;
        } else {
            acc += 0.0;
            out[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// Wrapping int64 helpers (numpy integer arithmetic overflows silently).
inline int64_t wrap_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }
inline int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }

}  // namespace talvex::core
