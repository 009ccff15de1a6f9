// Buy/sell marks of the built-in strategies, computed from indicator values
// with the comparison rules of vectorised code: a comparison that involves
// NaN is false, masks are applied in order and a later mask wins.  Inputs are
// sources (x(i) is row i's value), e.g. core::F64Source over an array.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex::core {

// State +1 where a > b, -1 where a < b, 0 where `ref` is NaN (or a == b); then
// only the rows where the state changed keep it (the first row never does).
template <typename A, typename B, typename R>
inline void state_change_marks(const A &a, const B &b, const R &ref, size_t n, int64_t *out) {
    int64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const double ai = a(i), bi = b(i), ri = ref(i);
        int64_t s = 0;
        if (ai > bi) s = 1;
        if (ai < bi) s = -1;
        if (ri != ri) s = 0;
        out[i] = (i > 0 && s != prev) ? s : 0;
        prev = s;
    }
}

// +1 where x leaves the zone at or below `lower` upwards, -1 where it leaves
// the zone at or above `upper` downwards (previous row against this row).
template <typename X>
inline void zone_exit_marks(const X &x, size_t n, double lower, double upper, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (i > 0) {
            const double p = x(i - 1), c = x(i);
            if (p <= lower && c > lower) s = 1;
            if (p >= upper && c < upper) s = -1;
        }
        out[i] = s;
    }
}

// +1 where `line` crosses above `ref` (from at or below), -1 where it crosses
// below (from at or above).
template <typename L, typename R>
inline void crossover_marks(const L &line, const R &ref, size_t n, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        int64_t s = 0;
        if (i > 0) {
            const double pl = line(i - 1), pr = ref(i - 1), cl = line(i), cr = ref(i);
            if (pl <= pr && cl > cr) s = 1;
            if (pl >= pr && cl < cr) s = -1;
        }
        out[i] = s;
    }
}

// +1 where x <= lower, -1 where x >= upper (the later mask wins), 0 where `ref` is NaN.
template <typename X, typename Lo, typename Hi, typename R>
inline void band_marks(const X &x, const Lo &lower, const Hi &upper, const R &ref, size_t n, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        const double xi = x(i), ri = ref(i);
        int64_t s = 0;
        if (xi <= lower(i)) s = 1;
        if (xi >= upper(i)) s = -1;
        if (ri != ri) s = 0;
        out[i] = s;
    }
}

}  // namespace talvex::core
