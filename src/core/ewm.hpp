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
// changes nothing), which it is for the factors periods give.
#pragma once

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
    // When the steady state holds throughout (every value finite, the mean
    // already defined), the loop is just the update, its state in registers.
    void steps(const double *raw, size_t m, double *out) {
        if (steady_for(raw, m)) {
            double w = weighted_;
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
            weighted_ = w;
            nobs_ += (int64_t)m;
            return;
        }
        for (size_t k = 0; k < m; ++k) out[k] = step(raw[k]);
    }

    // Two means over the same rows, their chains interleaved.
    static void steps2(EwmMean &p, EwmMean &q, const double *raw, size_t m, double *out_p, double *out_q) {
        if (p.unit_denom_ && q.unit_denom_ && p.steady_for(raw, m) && q.steady_for(raw, 0)) {
            double wp = p.weighted_, wq = q.weighted_;
            const double fp = p.factor_, ap = p.new_wt_, fq = q.factor_, aq = q.new_wt_;
            for (size_t k = 0; k < m; ++k) {
                const double x = raw[k];
                if (wp != x) wp = fp * wp + ap * x;
                if (wq != x) wq = fq * wq + aq * x;
                out_p[k] = wp;
                out_q[k] = wq;
            }
            p.weighted_ = wp;
            q.weighted_ = wq;
            p.nobs_ += (int64_t)m;
            q.nobs_ += (int64_t)m;
            return;
        }
        p.steps(raw, m, out_p);
        q.steps(raw, m, out_q);
    }

  private:
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // Each of raw[0..m) would take the steady branch of step(), and every
    // value returned would be defined.
    bool steady_for(const double *raw, size_t m) const {
        return !adjust_ && old_wt_ == 1.0 && weighted_ == weighted_ && nobs_ + 1 >= min_periods_ &&
               all_finite(raw, m);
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
    double weighted_ = 0.0, old_wt_ = 1.0;
    int64_t nobs_ = 0;
};

// Emitted as emit(row, value) from the source x (x(j) is row j's value).
template <typename Source, typename Emit>
inline void ewm_mean_each(const Source &src, size_t n, double com, bool adjust, bool ignore_na,
                          int64_t min_periods, Emit &&emit) {
    if (n == 0) return;
    EwmMean m(com, adjust, ignore_na, min_periods);
    emit(0, m.first(src(0)));
    for (size_t i = 1; i < n; ++i) emit(i, m.step(src(i)));
}

// Rows per block for loops that step several means a block at a time.
inline constexpr size_t kEwmBlock = 256;

inline void ewm_mean(const double *x, size_t n, double com, bool adjust, bool ignore_na, int64_t min_periods,
                     double *out) {
    ewm_mean_each([x](size_t j) { return x[j]; }, n, com, adjust, ignore_na, min_periods,
                  [out](size_t i, double v) { out[i] = v; });
}

}  // namespace talvex::core
