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
//
// The running sums are one long chain of dependent additions (the compensation
// of each step feeds the next), so a kernel is as fast as that chain allows
// only when nothing else waits in it: the loops below fill the first window
// apart from the steady part, where each row removes one value and adds one,
// and the common step -- both values finite -- runs without any of the NaN
// bookkeeping.  Several windows over the same rows (gains and losses, mean and
// variance) are stepped in one loop by the callers, so their chains overlap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/vecops.hpp"

namespace talvex::core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

namespace rolling_detail {

// Start of the trailing window ending at row i (exclusive end i + 1).
inline int64_t window_start(int64_t i, int64_t window) {
    int64_t s = i + 1 - window;
    return s < 0 ? 0 : s;
}

// Length of the run of identical observations after one more: one longer, or
// 1 when the value differs.  Computed without a branch: repeated values
// (prices on a tick grid, gains of 0) make the outcome hard to predict.
inline int64_t next_run(int64_t run, bool same) {
    return (run & -(int64_t)same) + 1;
}

// One step of a compensated (Kahan) running sum: v added to sum, with the
// compensation carried in comp.  Removals add -v with a compensation of
// their own.
[[gnu::always_inline]] inline void compensated_add(double &sum, double &comp, double v) {
    const double y = v - comp;
    const double t = sum + y;
    comp = t - sum - y;
    sum = t;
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
    // An observation (not NaN) enters / leaves.
    void add_obs(double v) {
        ++nobs;
        compensated_add(sum, comp_add, v);
        neg_ct += std::signbit(v);
        same_run = next_run(same_run, v == prev);
        prev = v;
    }
    void remove_obs(double v) {
        --nobs;
        compensated_add(sum, comp_remove, -v);
        neg_ct -= std::signbit(v);
    }
    void add(double v) {
        if (v == v) add_obs(v);
    }
    void remove(double v) {
        if (v == v) remove_obs(v);
    }

    double sum_value(int64_t min_periods) const {
        if (nobs == 0 && min_periods == 0) return 0.0;
        if (nobs < min_periods) return kNaN;
        return same_run >= nobs ? prev * (double)nobs : sum;
    }
    // Written as selects in reverse order of precedence, so the common path
    // has no data-dependent branch.
    double mean_value(int64_t min_periods) const {
        const double q = sum / (double)nobs;
        double r = (neg_ct == nobs && q > 0) ? 0.0 : q;  // all observations negative
        r = (neg_ct == 0 && q < 0) ? 0.0 : r;            // all observations non-negative
        r = same_run >= nobs ? prev : r;
        return (nobs >= min_periods && nobs > 0) ? r : kNaN;
    }
};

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
    void add_obs(double v) {
        nobs += 1.0;
        same_run = next_run(same_run, v == prev);
        prev = v;
        const double prev_mean = mean - comp_add;
        const double y = v - comp_add;
        const double t = y - mean;
        comp_add = t + mean - y;
        if (nobs != 0.0)
            mean = mean + t / nobs;
        else
            mean = 0.0;
        ssqdm = ssqdm + (v - prev_mean) * (v - mean);
    }
    void remove_obs(double v) {
        nobs -= 1.0;
        if (nobs != 0.0) {
            const double prev_mean = mean - comp_remove;
            const double y = v - comp_remove;
            const double t = y - mean;
            comp_remove = t + mean - y;
            mean = mean - t / nobs;
            ssqdm = ssqdm - (v - prev_mean) * (v - mean);
        } else {
            mean = 0.0;
            ssqdm = 0.0;
        }
    }
    void add(double v) {
        if (!std::isnan(v)) add_obs(v);
    }
    void remove(double v) {
        if (v == v) remove_obs(v);
    }

    // Variance with divisor (count - ddof); `min_periods` at least 1.
    double var_value(int64_t min_periods, int64_t ddof) const {
        double num, den;
        var_parts(min_periods, ddof, &num, &den);
        return num / den;
    }
    // The variance as the division num / den still to be done (NaN / 1 and
    // 0 / 1 where it is undefined or zero), for loops that divide later.
    void var_parts(int64_t min_periods, int64_t ddof, double *num, double *den) const {
        const bool valid = nobs >= (double)min_periods && nobs > (double)ddof;
        const bool zero = nobs == 1.0 || (double)same_run >= nobs;
        *num = !valid ? kNaN : zero ? 0.0 : ssqdm;
        *den = valid && !zero ? nobs - (double)ddof : 1.0;
    }
};

}  // namespace rolling_detail

// A trailing window fed row by row, for loops that step several windows (or
// derive their values) together.  Rows [0, head_rows(n)) enter through fill();
// every later row i through slide(x(i), x(i - window)).  `State` is
// rolling_detail::SumState or rolling_detail::VarState.
template <typename State>
struct RollingWindow {
    State st;
    int64_t window;

    explicit RollingWindow(int64_t w) : window(w) {}

    // With a window of one row every row starts afresh.
    size_t head_rows(size_t n) const { return window == 1 ? n : std::min(n, (size_t)window); }

    void fill(size_t i, double v) {
        v = nan_if_inf(v);
        if (i == 0 || window == 1) st.reset(v);
        st.add(v);
    }
    // Any values, missing or infinite ones included.
    void slide(double in, double out) {
        st.remove(nan_if_inf(out));
        st.add(nan_if_inf(in));
    }
    // Both values finite: the same step without the checks.
    void slide_finite(double in, double out) {
        st.remove_obs(out);
        st.add_obs(in);
    }
};

namespace rolling_detail {

// Rows past the first window go in blocks: the values entering and leaving
// are gathered first (a loop without dependencies, which also reads derived
// or int64 sources cheaply), then one check finds whether the block holds a
// missing or infinite value at all; the chain of additions itself then runs
// over plain arrays, without checks when there is none.
inline constexpr size_t kBlock = 128;

// The block's entering values (rows lo .. lo + m - 1) behind *in and its
// leaving values (w rows earlier) behind *out, through source_rows: read in
// place where the source allows, else written into the buffers.
template <typename Source>
inline void gather(const Source &x, size_t lo, size_t m, size_t w, double *in_buf, double *out_buf,
                   const double **in, const double **out) {
    *in = source_rows(x, lo, m, in_buf);
    *out = source_rows(x, lo - w, m, out_buf);
}

}  // namespace rolling_detail

// Walk the windows of the source `x` (x(j) is row j's value), keeping the
// window current, and call emit(row, state) for each row.
template <typename State, typename Source, typename Emit>
inline void roll(const Source &x, size_t n, int64_t window, Emit &&emit) {
    using namespace rolling_detail;
    RollingWindow<State> win(window);
    const size_t head = win.head_rows(n);
    for (size_t i = 0; i < head; ++i) {
        win.fill(i, x(i));
        emit(i, win.st);
    }
    const size_t w = (size_t)window;
    double in_buf[kBlock], out_buf[kBlock];
    const double *in, *out;
    for (size_t lo = head; lo < n; lo += kBlock) {
        const size_t m = std::min(kBlock, n - lo);
        gather(x, lo, m, w, in_buf, out_buf, &in, &out);
        if (all_finite(in, m) && all_finite(out, m)) {
            for (size_t k = 0; k < m; ++k) {
                win.slide_finite(in[k], out[k]);
                emit(lo + k, win.st);
            }
        } else {
            for (size_t k = 0; k < m; ++k) {
                win.slide(in[k], out[k]);
                emit(lo + k, win.st);
            }
        }
    }
}

// Two windows of the same length over two sources stepped in one loop (gains
// and losses, mean and variance): their chains of additions overlap instead
// of running one after the other.  emit(row, state_a, state_b) for each row;
// then, after each block of rows [lo, hi) (blocks of kRollBlock rows counted
// from row 0, so a row's place in its block is row % kRollBlock),
// flush(lo, hi): arithmetic that needs no window state -- divisions, square
// roots -- goes there, as a loop the compiler vectorises, rather than into
// the chain loop, whose few division slots the running means need.
inline constexpr size_t kRollBlock = rolling_detail::kBlock;

//
// A caller with a faster loop for blocks whose values are all finite passes
// steady(start, m, a_in, a_out, b_in, b_out, state_a, state_b): given the
// block's rows start .. start + m - 1 and their entering and leaving values,
// it either steps both states over them itself, doing emit's work, and
// answers true, or answers false and leaves them to the loop here.
template <typename StateA, typename StateB, typename SourceA, typename SourceB, typename Emit,
          typename Flush, typename Steady>
inline void roll_pair(const SourceA &a, const SourceB &b, size_t n, int64_t window, Emit &&emit,
                      Flush &&flush, Steady &&steady) {
    using namespace rolling_detail;
    RollingWindow<StateA> wa(window);
    RollingWindow<StateB> wb(window);
    const size_t head = wa.head_rows(n);
    const size_t w = (size_t)window;
    double a_in_buf[kBlock], a_out_buf[kBlock], b_in_buf[kBlock], b_out_buf[kBlock];
    const double *a_in, *a_out, *b_in, *b_out;
    for (size_t lo = 0; lo < n; lo += kBlock) {
        const size_t hi = std::min(n, lo + kBlock);
        size_t i = lo;
        for (; i < hi && i < head; ++i) {
            wa.fill(i, a(i));
            wb.fill(i, b(i));
            emit(i, wa.st, wb.st);
        }
        if (i < hi) {
            const size_t start = i, m = hi - start;
            gather(a, start, m, w, a_in_buf, a_out_buf, &a_in, &a_out);
            gather(b, start, m, w, b_in_buf, b_out_buf, &b_in, &b_out);
            if (all_finite(a_in, m) && all_finite(a_out, m) && all_finite(b_in, m) && all_finite(b_out, m)) {
                if (!steady(start, m, a_in, a_out, b_in, b_out, wa.st, wb.st)) {
                    for (size_t k = 0; k < m; ++k) {
                        wa.slide_finite(a_in[k], a_out[k]);
                        wb.slide_finite(b_in[k], b_out[k]);
                        emit(start + k, wa.st, wb.st);
                    }
                }
            } else {
                for (size_t k = 0; k < m; ++k) {
                    wa.slide(a_in[k], a_out[k]);
                    wb.slide(b_in[k], b_out[k]);
                    emit(start + k, wa.st, wb.st);
                }
            }
        }
        flush(lo, hi);
    }
}

template <typename StateA, typename StateB, typename SourceA, typename SourceB, typename Emit,
          typename Flush>
inline void roll_pair(const SourceA &a, const SourceB &b, size_t n, int64_t window, Emit &&emit,
                      Flush &&flush) {
    roll_pair<StateA, StateB>(a, b, n, window, std::forward<Emit>(emit), std::forward<Flush>(flush),
                              [](size_t, size_t, const double *, const double *, const double *,
                                 const double *, StateA &, StateB &) { return false; });
}
template <typename StateA, typename StateB, typename SourceA, typename SourceB, typename Emit>
inline void roll_pair(const SourceA &a, const SourceB &b, size_t n, int64_t window, Emit &&emit) {
    roll_pair<StateA, StateB>(a, b, n, window, std::forward<Emit>(emit), [](size_t, size_t) {});
}

// The rises (`Rises` true: the difference where positive, else 0.0) or the
// falls (the negated difference where negative, else -0.0) of a series, as
// a source; a missing difference counts as no move.  These are pandas'
// `delta.where(delta > 0, 0)` and `-delta.where(delta < 0, 0)`.
template <typename X, bool Rises>
struct MovesSource {
    const X &x;

    static double of(double d) { return Rises ? pick(d > 0, d, 0.0) : -pick(d < 0, d, 0.0); }
    double operator()(size_t j) const { return of(x.diff(j)); }
    void rows(size_t first, size_t count, double *dst) const {
        size_t k = 0;
        if (first == 0 && count > 0) dst[k++] = of(x.diff(0));
        // Over float64 data written as plain selects, so that the loop
        // vectorises; int64 data converts one value at a time anyway.
        for (; k < count; ++k) {
            const double d = x.step(first + k);
            if constexpr (X::is_int)
                dst[k] = of(d);
            else if constexpr (Rises)
                dst[k] = d > 0 ? d : 0.0;
            else
                dst[k] = -(d < 0 ? d : 0.0);
        }
    }
};

// The relative strength index over `window` rows of a series' moves:
// 100 - 100 / (1 + g / l), g and l the rolling means of the rises and of the
// falls (as MovesSource gives them), written to out[0..n).
//
// Blocks whose moves are all finite hold the same number of observations
// throughout, so the loop over them keeps that count constant and steps only
// what changes: the two chains of sums, the rises' run of identical values
// and the falls' run and count of -0.0 (a fall of nothing).  A rise is never
// negative, so no rise window is "all negative" and every one is "none
// negative".  The ratio and the index are taken per finished block, as one
// vectorised loop.
template <typename X>
inline void rolling_rsi(const X &x, size_t n, int64_t window, double *out) {
    using rolling_detail::SumState;
    const MovesSource<X, true> rises{x};
    const MovesSource<X, false> falls{x};
    // The average loss of a block's rows waits in a scratch row until the
    // block is done.
    double avg_loss[kRollBlock];
    roll_pair<SumState, SumState>(
        rises, falls, n, window,
        [&](size_t i, const SumState &g, const SumState &l) {
            out[i] = g.mean_value(window);
            avg_loss[i % kRollBlock] = l.mean_value(window);
        },
        [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) out[i] = 100.0 - 100.0 / (1.0 + out[i] / avg_loss[i - lo]);
        },
        [&](size_t start, size_t m, const double *g_in, const double *g_out, const double *l_in,
            const double *l_out, SumState &g, SumState &l) {
            if (g.nobs != l.nobs || g.nobs < window) return false;
            const int64_t nobs = g.nobs;
            const double d = (double)nobs;
            double *dg = out + start, *dl = avg_loss + start % kRollBlock;
            // Local copies, so that the loop keeps the states in registers.
            SumState gs = g, ls = l;
            for (size_t k = 0; k < m; ++k) {
                const double gi = g_in[k], go = g_out[k], li = l_in[k], lo = l_out[k];
                rolling_detail::compensated_add(gs.sum, gs.comp_remove, -go);
                rolling_detail::compensated_add(gs.sum, gs.comp_add, gi);
                rolling_detail::compensated_add(ls.sum, ls.comp_remove, -lo);
                rolling_detail::compensated_add(ls.sum, ls.comp_add, li);
                gs.same_run = rolling_detail::next_run(gs.same_run, gi == gs.prev);
                gs.prev = gi;
                ls.same_run = rolling_detail::next_run(ls.same_run, li == ls.prev);
                ls.prev = li;
                ls.neg_ct += (int64_t)std::signbit(li) - (int64_t)std::signbit(lo);
                // SumState::mean_value with the count fixed (and no rise
                // negative); both quotients from one two-lane division.
                using v2d = double __attribute__((vector_size(16)));
                const v2d qs = v2d{gs.sum, ls.sum} / d;
                const double gq = qs[0], lq = qs[1];
                dg[k] = gs.same_run >= nobs ? gi : (gq < 0 ? 0.0 : gq);
                double lr = (ls.neg_ct == nobs && lq > 0) ? 0.0 : lq;
                lr = (ls.neg_ct == 0 && lq < 0) ? 0.0 : lr;
                dl[k] = ls.same_run >= nobs ? li : lr;
            }
            g = gs;
            l = ls;
            return true;
        });
}

// Values are read through a source: any callable giving row j's value, so a
// kernel can window a derived series (gains, clipped volumes, products)
// without storing it, and int64 data is read as float64 on the fly.

// Rolling sum, emitted as emit(row, value); `window` >= 1, 0 <= `min_periods` <= `window`.
template <typename Source, typename Emit>
inline void rolling_sum_each(const Source &x, size_t n, int64_t window, int64_t min_periods, Emit &&emit) {
    roll<rolling_detail::SumState>(
        x, n, window, [&](size_t i, const rolling_detail::SumState &s) { emit(i, s.sum_value(min_periods)); });
}

// Rolling mean, emitted as emit(row, value).
template <typename Source, typename Emit>
inline void rolling_mean_each(const Source &x, size_t n, int64_t window, int64_t min_periods, Emit &&emit) {
    roll<rolling_detail::SumState>(
        x, n, window, [&](size_t i, const rolling_detail::SumState &s) { emit(i, s.mean_value(min_periods)); });
}

// Rolling variance with divisor (count - ddof), emitted as emit(row, value).
template <typename Source, typename Emit>
inline void rolling_var_each(const Source &x, size_t n, int64_t window, int64_t min_periods, int64_t ddof,
                             Emit &&emit) {
    if (min_periods < 1) min_periods = 1;
    roll<rolling_detail::VarState>(x, n, window, [&](size_t i, const rolling_detail::VarState &s) {
        emit(i, s.var_value(min_periods, ddof));
    });
}

// The standard deviation from a variance: a negative variance (round-off) is
// 0.  Written as the root of a bitwise select, which loops vectorise (a
// plain conditional may become a branch around the root).
inline double std_from_var(double var) {
    return std::sqrt(pick(var < 0, 0.0, var));
}

// Bollinger bands over `window` rows: mean[i], upper[i] = mean + k * sd and
// lower[i] = mean - k * sd, with sd the sample deviation, and sd[i] itself
// when `sd` is given.  Mean and variance run in one pass; the variance's
// division, the root and the bands per finished block of rows (upper and
// lower hold the division's parts until then).
template <typename Source>
inline void rolling_bands(const Source &x, size_t n, int64_t window, double k, double *mean, double *sd,
                          double *upper, double *lower) {
    using rolling_detail::SumState;
    using rolling_detail::VarState;
    roll_pair<SumState, VarState>(
        x, x, n, window,
        [&](size_t i, const SumState &s, const VarState &v) {
            mean[i] = s.mean_value(window);
            v.var_parts(window, 1, &upper[i], &lower[i]);
        },
        [&](size_t lo, size_t hi) {
            // One loop without branches, so that it vectorises; the
            // deviations go to sd afterwards, when it is wanted.
            double dev[kRollBlock];
            for (size_t i = lo; i < hi; ++i) {
                const double d = std_from_var(upper[i] / lower[i]);
                dev[i - lo] = d;
                const double width = k * d;
                upper[i] = mean[i] + width;
                lower[i] = mean[i] - width;
            }
            if (sd) std::memcpy(sd + lo, dev, (hi - lo) * sizeof(double));
        });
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
