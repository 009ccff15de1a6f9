// Exponentially weighted mean over float64 data, step for step as pandas'
// `Series.ewm(...).mean()` computes it, so results are bit-identical.
//
// The smoothing factor is derived the way pandas derives it: every
// parametrisation (alpha, span, com) is first turned into a centre of mass, and
// the factor used is 1 / (1 + com); the helpers below give that centre of mass.
// With `adjust` false each step is
//     y = ((1 - a) * y + a * x) / ((1 - a) + a)
// started at the first observation; NaN inputs (and infinite ones, which
// pandas turns into NaN first) are skipped (the last value is carried forward)
// and, unless `ignore_na`, still age the old weight.  A value equal to the
// running mean leaves it untouched, which keeps constant series exact.
//
// The running mean is a chain of dependent steps; the division by (1 - a) + a,
// the longest link, is skipped where that sum is exactly 1 (dividing by 1
// changes nothing), which it is for the factors periods give.  Long series run
// a block of rows at a time: once a mean is defined, a block of finite rows is
// nothing but that chain (a multiply and an add per row), and several means
// over the same rows (the three of MACD) step in one loop, so their chains
// overlap rather than follow one another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/vecops.hpp"

namespace talvex::core {

inline double ewm_com_from_alpha(double alpha) {
    return (1.0 - alpha) / alpha;
}
inline double ewm_com_from_span(double span) {
    return (span - 1.0) / 2.0;
}

// The running mean fed row by row: first(x(0)), then step(x(i)) for each
// later row; each returns the row's value.  `min_periods` counts observations
// (pandas raises it to at least 1).
class EwmMean {
  public:
    EwmMean(double com, bool adjust, bool ignore_na, int64_t min_periods)
        : adjust_(adjust), ignore_na_(ignore_na), min_periods_(min_periods < 1 ? 1 : min_periods) {
        const double alpha = 1.0 / (1.0 + com);
        factor_ = 1.0 - alpha;
        new_wt_ = adjust ? 1.0 : alpha;
        // The divisor after an observation that followed an observation.
        steady_denom_ = factor_ + new_wt_;
        unit_denom_ = steady_denom_ == 1.0;
    }

    double first(double raw) {
        weighted_ = nan_if_inf(raw);  // pandas windows read inf as missing
        nobs_ = weighted_ == weighted_ ? 1 : 0;
        old_wt_ = 1.0;
        return nobs_ >= min_periods_ ? weighted_ : kNaN;
    }

    [[gnu::always_inline]] double step(double raw) {
        // Steady state of the unadjusted mean: an observation after an
        // observation, where the old weight is 1 * factor.
        if (!adjust_ && old_wt_ == 1.0 && std::isfinite(raw) && weighted_ == weighted_) {
            ++nobs_;
            if (weighted_ != raw) {
                const double w = factor_ * weighted_ + new_wt_ * raw;
                weighted_ = unit_denom_ ? w : w / steady_denom_;
            }
            return nobs_ >= min_periods_ ? weighted_ : kNaN;
        }
        // The general step on a copy: the object itself never has its address
        // taken, so a loop keeps the running mean in a register.
        EwmMean next = *this;
        const double r = next.step_general(nan_if_inf(raw));
        *this = next;
        return r;
    }

    // Rows raw[0..m) stepped in turn, their values written to out[0..m).
    // Once the steady state holds (the mean defined, its old weight back at
    // 1), the rest of the rows run through the bare update, a loop of its own
    // (see chain), on the assumption that they are all finite.  The update
    // carries a value that is not finite forward to the end (NaN stays NaN,
    // an infinity stays infinite or turns NaN), so a mean that ends finite
    // proves the assumption; otherwise the rows are stepped again, one by one
    // from the state before them.  After such a block the next is checked
    // before the bare update, so data with many holes is not stepped twice.
    void steps(const double *raw, size_t m, double *out) {
        size_t k = 0;
        while (k < m && !steady_state()) {
            out[k] = step(raw[k]);
            ++k;
        }
        if (k == m) return;
        const size_t r = m - k;
        if (!recheck_ || all_finite(raw + k, r)) {
            const double w = chain(weighted_, raw + k, r, out + k);
            if (recheck_ || std::isfinite(w)) {
                weighted_ = w;
                nobs_ += (int64_t)r;
                recheck_ = false;
                return;
            }
            recheck_ = true;
        }
        for (; k < m; ++k) out[k] = step(raw[k]);
    }

    // Two means over their own rows (raw_p for p, raw_q for q), their chains
    // interleaved in one loop so that each waits on its own latency only;
    // otherwise as steps().
    static void steps2(EwmMean &p, EwmMean &q, const double *raw_p, const double *raw_q, size_t m,
                       double *out_p, double *out_q) {
        size_t k = 0;
        while (k < m && !(p.steady_state() && q.steady_state())) {
            out_p[k] = p.step(raw_p[k]);
            out_q[k] = q.step(raw_q[k]);
            ++k;
        }
        if (k == m) return;
        const size_t r = m - k;
        const bool recheck = p.recheck_ || q.recheck_;
        if (p.unit_denom_ && q.unit_denom_ &&
            (!recheck || (all_finite(raw_p + k, r) && all_finite(raw_q + k, r)))) {
            double wp = p.weighted_, wq = q.weighted_;
            chain2(wp, wq, p, q, raw_p + k, raw_q + k, r, out_p + k, out_q + k);
            if (recheck || (std::isfinite(wp) && std::isfinite(wq))) {
                p.take(wp, r);
                q.take(wq, r);
                return;
            }
            p.recheck_ = q.recheck_ = true;
        }
        p.steps(raw_p + k, r, out_p + k);
        q.steps(raw_q + k, r, out_q + k);
    }

    // The MACD lines over rows raw[0..m): the fast and slow means of the
    // rows (into f and s), their difference (macd), the signal mean of that
    // difference (sig) and the histogram macd - signal (hist).  The three
    // chains step in one loop, so the signal line does not wait for a block
    // of differences; otherwise as steps(), the rows stepped again in general
    // when a mean ends the block not finite (a row, or a difference of the
    // two means, that is not finite).  Every row pointer is valid; the loop
    // stores the means and the histogram only where the caller keeps them
    // (keep_means, keep_hist), as stores are most of its work beside the
    // chains.
    static void steps_macd(EwmMean &fast, EwmMean &slow, EwmMean &signal, const double *raw, size_t m,
                           double *f, double *s, double *macd, double *sig, double *hist, bool keep_means,
                           bool keep_hist) {
        if (m == 0) return;
        if (fast.unit_denom_ && slow.unit_denom_ && signal.unit_denom_ && fast.steady_state() &&
            slow.steady_state() && signal.steady_state() && (!fast.recheck_ || all_finite(raw, m))) {
            double wf = fast.weighted_, ws = slow.weighted_, wg = signal.weighted_;
            using Chain = void (*)(double &, double &, double &, const EwmMean &, const EwmMean &,
                                   const EwmMean &, const double *, size_t, double *, double *, double *,
                                   double *, double *);
            static constexpr Chain kChains[2][2] = {{chain_macd<false, false>, chain_macd<false, true>},
                                                    {chain_macd<true, false>, chain_macd<true, true>}};
            kChains[keep_means][keep_hist](wf, ws, wg, fast, slow, signal, raw, m, f, s, macd, sig, hist);
            if (std::isfinite(wf) && std::isfinite(ws) && std::isfinite(wg)) {
                fast.take(wf, m);
                slow.take(ws, m);
                signal.take(wg, m);
                return;
            }
            fast.recheck_ = true;
        }
        fast.steps(raw, m, f);
        slow.steps(raw, m, s);
        for (size_t k = 0; k < m; ++k) macd[k] = f[k] - s[k];
        signal.steps(macd, m, sig);
        for (size_t k = 0; k < m; ++k) hist[k] = macd[k] - sig[k];
    }

  private:
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // The next finite row would take the steady branch of step(), and its
    // value would be defined.
    bool steady_state() const {
        return !adjust_ && old_wt_ == 1.0 && weighted_ == weighted_ && nobs_ + 1 >= min_periods_;
    }

    // The mean w after r more rows in the steady state, proven finite.
    void take(double w, size_t r) {
        weighted_ = w;
        nobs_ += (int64_t)r;
        recheck_ = false;
    }

    // The bare updates over rows raw[0..m) from the mean w, returning the
    // last mean; the object's state is left as it was.  The loops are kept
    // out of line: inlined beside the general step (a call) the compiler
    // keeps the factors on the stack, and each row then waits for a load on
    // top of the multiply and the add that make up the chain.
    [[gnu::noinline]] double chain(double w, const double *raw, size_t m, double *out) const {
        const double f = factor_, a = new_wt_, d = steady_denom_;
        if (unit_denom_) {
            for (size_t k = 0; k < m; ++k) {
                if (w != raw[k]) w = f * w + a * raw[k];
                out[k] = w;
            }
        } else {
            for (size_t k = 0; k < m; ++k) {
                if (w != raw[k]) w = (f * w + a * raw[k]) / d;
                out[k] = w;
            }
        }
        return w;
    }

    [[gnu::noinline]] static void chain2(double &wp_io, double &wq_io, const EwmMean &p, const EwmMean &q,
                                         const double *raw_p, const double *raw_q, size_t m, double *out_p,
                                         double *out_q) {
        double wp = wp_io, wq = wq_io;
        const double fp = p.factor_, ap = p.new_wt_, fq = q.factor_, aq = q.new_wt_;
        for (size_t k = 0; k < m; ++k) {
            const double xp = raw_p[k], xq = raw_q[k];
            if (wp != xp) wp = fp * wp + ap * xp;
            if (wq != xq) wq = fq * wq + aq * xq;
            out_p[k] = wp;
            out_q[k] = wq;
        }
        wp_io = wp;
        wq_io = wq;
    }

    template <bool kMeans, bool kHist>
    [[gnu::noinline]] static void chain_macd(double &wf_io, double &ws_io, double &wg_io, const EwmMean &fast,
                                             const EwmMean &slow, const EwmMean &signal, const double *raw,
                                             size_t m, double *f, double *s, double *macd, double *sig,
                                             double *hist) {
        double wf = wf_io, ws = ws_io, wg = wg_io;
        const double ff = fast.factor_, af = fast.new_wt_, fs = slow.factor_, as = slow.new_wt_;
        const double fg = signal.factor_, ag = signal.new_wt_;
        for (size_t k = 0; k < m; ++k) {
            const double x = raw[k];
            if (wf != x) wf = ff * wf + af * x;
            if (ws != x) ws = fs * ws + as * x;
            const double d = wf - ws;
            if (wg != d) wg = fg * wg + ag * d;
            if constexpr (kMeans) {
                f[k] = wf;
                s[k] = ws;
            }
            macd[k] = d;
            sig[k] = wg;
            if constexpr (kHist) hist[k] = d - wg;
        }
        wf_io = wf;
        ws_io = ws;
        wg_io = wg;
    }

    // Kept out of line, so that step() stays small enough to be inlined into
    // the caller's loop.
    [[gnu::noinline]] double step_general(double cur) {
        const bool is_obs = cur == cur;
        nobs_ += is_obs;
        if (weighted_ == weighted_) {
            if (is_obs || !ignore_na_) {
                old_wt_ *= factor_;
                if (is_obs) {
                    if (weighted_ != cur) {
                        weighted_ = old_wt_ * weighted_ + new_wt_ * cur;
                        weighted_ /= (old_wt_ + new_wt_);
                    }
                    if (adjust_)
                        old_wt_ += new_wt_;
                    else
                        old_wt_ = 1.0;
                }
            }
        } else if (is_obs) {
            weighted_ = cur;
        }
        return nobs_ >= min_periods_ ? weighted_ : kNaN;
    }

    bool adjust_, ignore_na_;
    int64_t min_periods_;
    double factor_ = 0.0, new_wt_ = 0.0, steady_denom_ = 1.0;
    bool unit_denom_ = true;
    bool recheck_ = false;  // the last block held a row that is not finite
    double weighted_ = 0.0, old_wt_ = 1.0;
    int64_t nobs_ = 0;
};

// Rows per block for the loops that step means a block at a time: small
// enough for the block's rows and values to stay in the L1 cache.
inline constexpr size_t kEwmBlock = 256;

// The mean of the rows of `x` (x(j) is row j's value) into out[0..n).
template <typename Source>
inline void ewm_mean(const Source &x, size_t n, double com, bool adjust, bool ignore_na, int64_t min_periods,
                     double *out) {
    if (n == 0) return;
    EwmMean mean(com, adjust, ignore_na, min_periods);
    out[0] = mean.first(x(0));
    double buf[kEwmBlock];
    for (size_t lo = 1; lo < n; lo += kEwmBlock) {
        const size_t m = std::min(kEwmBlock, n - lo);
        mean.steps(source_rows(x, lo, m, buf), m, out + lo);
    }
}

// Where the MACD kernel writes its rows; the means and the histogram may be
// left null when the caller does not keep them.
struct MacdRows {
    double *fast = nullptr, *slow = nullptr, *macd = nullptr, *signal = nullptr, *hist = nullptr;
};

// The MACD lines of the rows of `x` with pandas' unadjusted means of the given
// centres of mass: fast, slow, macd = fast - slow, the signal mean of macd and
// hist = macd - signal, into the rows of `out`.
template <typename Source>
inline void ewm_macd(const Source &x, size_t n, double com_fast, double com_slow, double com_signal,
                     const MacdRows &out) {
    if (n == 0) return;
    EwmMean fast(com_fast, false, false, 0), slow(com_slow, false, false, 0);
    EwmMean signal(com_signal, false, false, 0);
    const double x0 = x(0), f0 = fast.first(x0), s0 = slow.first(x0);
    out.macd[0] = f0 - s0;
    out.signal[0] = signal.first(out.macd[0]);
    if (out.fast) out.fast[0] = f0;
    if (out.slow) out.slow[0] = s0;
    if (out.hist) out.hist[0] = out.macd[0] - out.signal[0];
    double buf[kEwmBlock], f[kEwmBlock], s[kEwmBlock], h[kEwmBlock];
    for (size_t lo = 1; lo < n; lo += kEwmBlock) {
        const size_t m = std::min(kEwmBlock, n - lo);
        EwmMean::steps_macd(fast, slow, signal, source_rows(x, lo, m, buf), m, out.fast ? out.fast + lo : f,
                            out.slow ? out.slow + lo : s, out.macd + lo, out.signal + lo,
                            out.hist ? out.hist + lo : h, out.fast || out.slow, out.hist);
    }
}

}  // namespace talvex::core
