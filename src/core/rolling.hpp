// Fixed-size trailing windows (sum, mean, variance) over float64 data.
//
// These reproduce pandas' online window algorithms step for step, so that a
// rolling mean or deviation computed here is bit-identical to
// `Series.rolling(window, min_periods).mean()/.sum()/.var()/.std()`:
//  - window bounds [max(0, i + 1 - window), i + 1), the bounds pandas uses for
//    an integer window, neither centred nor closed on the left;
//  - values enter and leave the running state one at a time, with Kahan
//    compensation kept separately for additions and removals;
//  - a run of identical values that covers the whole window yields that value
//    (mean), that value times the count (sum) or zero (variance), so that
//    floating-point residue never shows in flat stretches;
//  - NaN is not an observation: it changes no state, and a window is defined
//    only when it holds at least `min_periods` observations; an infinite value
//    counts as NaN, as pandas converts it before windowing.
// The state is rebuilt from scratch whenever a window shares no row with the
// previous one (a window of one row).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/vecops.hpp"

namespace talvex::core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

namespace rolling_detail {

// Start of the trailing window ending at row i (exclusive end i + 1).
inline int64_t window_start(int64_t i, int64_t window) {
    int64_t s = i + 1 - window;
    return s < 0 ? 0 : s;
}

struct SumState {
    int64_t nobs = 0;
    int64_t neg_ct = 0;
    double sum = 0.0;
    double comp_add = 0.0;
    double comp_remove = 0.0;
    int64_t same_run = 0;  // identical consecutive observations ending at the last one
    double prev = 0.0;

    void reset(double first) {
        nobs = neg_ct = 0;
        sum = comp_add = comp_remove = 0.0;
        same_run = 0;
        prev = first;
    }
    void add(double v) {
        if (!(v == v)) return;
        ++nobs;
        double y = v - comp_add;
        double t = sum + y;
        comp_add = t - sum - y;
        sum = t;
        if (std::signbit(v)) ++neg_ct;
        if (v == prev)
            ++same_run;
        else
            same_run = 1;
        prev = v;
    }
    void remove(double v) {
        if (!(v == v)) return;
        --nobs;
        double y = -v - comp_remove;
        double t = sum + y;
        comp_remove = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg_ct;
    }
};

// Walk the windows of the source `x` (x(j) is row j's value), keeping `st`
// current, and emit one value per row.
template <typename Source, typename State, typename Emit>
inline void walk(const Source &src, size_t n, int64_t window, State &st, Emit &&emit) {
    auto x = [&src](size_t j) { return nan_if_inf(src(j)); };
    for (size_t ui = 0; ui < n; ++ui) {
        int64_t i = (int64_t)ui;
        int64_t s = window_start(i, window);
        if (i == 0 || s >= i) {  // i is the previous window's end
            st.reset(x((size_t)s));
            for (int64_t j = s; j <= i; ++j) st.add(x((size_t)j));
        } else {
            for (int64_t j = window_start(i - 1, window); j < s; ++j) st.remove(x((size_t)j));
            st.add(x(ui));
        }
        emit(ui, st);
    }
}

struct VarState {
    double nobs = 0.0;
    double mean = 0.0;
    double ssqdm = 0.0;
    double comp_add = 0.0;
    double comp_remove = 0.0;
    int64_t same_run = 0;
    double prev = 0.0;

    void reset(double first) {
        nobs = mean = ssqdm = comp_add = comp_remove = 0.0;
        same_run = 0;
        prev = first;
    }
    // Welford's update with Kahan-compensated mean.
    void add(double v) {
        if (std::isnan(v)) return;
        nobs += 1.0;
        if (v == prev)
            ++same_run;
        else
            same_run = 1;
        prev = v;
        double prev_mean = mean - comp_add;
        double y = v - comp_add;
        double t = y - mean;
        comp_add = t + mean - y;
        if (nobs != 0.0)
            mean = mean + t / nobs;
        else
            mean = 0.0;
        ssqdm = ssqdm + (v - prev_mean) * (v - mean);
    }
    void remove(double v) {
        if (!(v == v)) return;
        nobs -= 1.0;
        if (nobs != 0.0) {
            double prev_mean = mean - comp_remove;
            double y = v - comp_remove;
            double t = y - mean;
            comp_remove = t + mean - y;
            mean = mean - t / nobs;
            ssqdm = ssqdm - (v - prev_mean) * (v - mean);
        } else {
            mean = 0.0;
            ssqdm = 0.0;
        }
    }
};

}  // namespace rolling_detail

// Values are read through a source: any callable giving row j's value, so a
// kernel can window a derived series (gains, clipped volumes, products)
// without storing it, and int64 data is read as float64 on the fly.

// Rolling sum, emitted as emit(row, value); `window` >= 1, 0 <= `min_periods` <= `window`.
template <typename Source, typename Emit>
inline void rolling_sum_each(const Source &x, size_t n, int64_t window, int64_t min_periods, Emit &&emit) {
    rolling_detail::SumState st;
    rolling_detail::walk(x, n, window, st, [&](size_t i, const rolling_detail::SumState &s) {
        double r;
        if (s.nobs == 0 && min_periods == 0)
            r = 0.0;
        else if (s.nobs >= min_periods)
            r = s.same_run >= s.nobs ? s.prev * (double)s.nobs : s.sum;
        else
            r = kNaN;
        emit(i, r);
    });
}

// Rolling mean, emitted as emit(row, value).
template <typename Source, typename Emit>
inline void rolling_mean_each(const Source &x, size_t n, int64_t window, int64_t min_periods, Emit &&emit) {
    rolling_detail::SumState st;
    rolling_detail::walk(x, n, window, st, [&](size_t i, const rolling_detail::SumState &s) {
        double r;
        if (s.nobs >= min_periods && s.nobs > 0) {
            r = s.sum / (double)s.nobs;
            if (s.same_run >= s.nobs)
                r = s.prev;
            else if (s.neg_ct == 0 && r < 0)
                r = 0.0;  // all observations non-negative
            else if (s.neg_ct == s.nobs && r > 0)
                r = 0.0;  // all observations negative
        } else {
            r = kNaN;
        }
        emit(i, r);
    });
}

// Rolling variance with divisor (count - ddof), emitted as emit(row, value).
template <typename Source, typename Emit>
inline void rolling_var_each(const Source &x, size_t n, int64_t window, int64_t min_periods, int64_t ddof,
                             Emit &&emit) {
    if (min_periods < 1) min_periods = 1;
    rolling_detail::VarState st;
    rolling_detail::walk(x, n, window, st, [&](size_t i, const rolling_detail::VarState &s) {
        double r;
        if (s.nobs >= (double)min_periods && s.nobs > (double)ddof) {
            if (s.nobs == 1.0 || (double)s.same_run >= s.nobs)
                r = 0.0;
            else
                r = s.ssqdm / (s.nobs - (double)ddof);
        } else {
            r = kNaN;
        }
        emit(i, r);
    });
}

// The standard deviation from a variance: a negative variance (round-off) is 0.
inline double std_from_var(double var) {
    return var < 0 ? 0.0 : std::sqrt(var);
}

// Array forms.
inline void rolling_sum(const double *x, size_t n, int64_t window, int64_t min_periods, double *out) {
    rolling_sum_each(F64Source{x}, n, window, min_periods, [out](size_t i, double v) { out[i] = v; });
}
inline void rolling_mean(const double *x, size_t n, int64_t window, int64_t min_periods, double *out) {
    rolling_mean_each(F64Source{x}, n, window, min_periods, [out](size_t i, double v) { out[i] = v; });
}
inline void rolling_var(const double *x, size_t n, int64_t window, int64_t min_periods, int64_t ddof,
                        double *out) {
    rolling_var_each(F64Source{x}, n, window, min_periods, ddof, [out](size_t i, double v) { out[i] = v; });
}
inline void rolling_std(const double *x, size_t n, int64_t window, int64_t min_periods, int64_t ddof,
                        double *out) {
    rolling_var_each(F64Source{x}, n, window, min_periods, ddof,
                     [out](size_t i, double v) { out[i] = std_from_var(v); });
}

}  // namespace talvex::core
