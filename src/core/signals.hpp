// Buy/sell marks of the built-in strategies, computed from indicator arrays
// with the comparison rules of vectorised code: a comparison that involves
// NaN is false, masks are applied in order and a later mask wins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex::core {

// State +1 where a > b, -1 where a < b, 0 where `ref` is NaN (or a == b); then
// only the rows where the state changed keep it (the first row never does).
inline void state_change_marks(const double *a, const double *b, const double *ref, size_t n, int64_t *out) {
    int64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (a[i] > b[i]) s = 1;
        if (a[i] < b[i]) s = -1;
        if (ref[i] != ref[i]) s = 0;
        out[i] = (i > 0 && s != prev) ? s : 0;
        prev = s;
    }
}

// +1 where x leaves the zone at or below `lower` upwards, -1 where it leaves
// the zone at or above `upper` downwards (previous row against this row).
inline void zone_exit_marks(const double *x, size_t n, double lower, double upper, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (i > 0) {
            const double p = x[i - 1], c = x[i];
            if (p <= lower && c > lower) s = 1;
            if (p >= upper && c < upper) s = -1;
        }
        out[i] = s;
    }
}

// +1 where `line` crosses above `ref` (from at or below), -1 where it crosses
// below (from at or above).
inline void crossover_marks(const double *line, const double *ref, size_t n, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (i > 0) {
            const double pl = line[i - 1], pr = ref[i - 1];
            if (pl <= pr && line[i] > ref[i]) s = 1;
            if (pl >= pr && line[i] < ref[i]) s = -1;
        }
        out[i] = s;
    }
}

// +1 where x <= lower, -1 where x >= upper (the later mask wins), 0 where `ref` is NaN.
inline void band_marks(const double *x, const double *lower, const double *upper, const double *ref, size_t n,
                       int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (x[i] <= lower[i]) s = 1;
        if (x[i] >= upper[i]) s = -1;
        if (ref[i] != ref[i]) s = 0;
        out[i] = s;
    }
}

}  // namespace talvex::core
