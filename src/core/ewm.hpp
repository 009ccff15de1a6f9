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

// Emitted as emit(row, value) from the source x (x(j) is row j's value).
// `min_periods` counts observations (pandas raises it to at least 1).
template <typename Source, typename Emit>
inline void ewm_mean_each(const Source &src, size_t n, double com, bool adjust, bool ignore_na,
                          int64_t min_periods, Emit &&emit) {
    if (n == 0) return;
    if (min_periods < 1) min_periods = 1;
    const double alpha = 1.0 / (1.0 + com);
    const double old_wt_factor = 1.0 - alpha;
    const double new_wt = adjust ? 1.0 : alpha;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto x = [&src](size_t j) { return nan_if_inf(src(j)); };  // pandas windows read inf as missing

    double weighted = x(0);
    int64_t nobs = weighted == weighted ? 1 : 0;
    emit(0, nobs >= min_periods ? weighted : nan);
    double old_wt = 1.0;
    for (size_t i = 1; i < n; ++i) {
        const double cur = x(i);
        const bool is_obs = cur == cur;
        nobs += is_obs;
        if (weighted == weighted) {
            if (is_obs || !ignore_na) {
                old_wt *= old_wt_factor;
                if (is_obs) {
                    if (weighted != cur) {
                        weighted = old_wt * weighted + new_wt * cur;
                        weighted /= (old_wt + new_wt);
                    }
                    if (adjust)
                        old_wt += new_wt;
                    else
                        old_wt = 1.0;
                }
            }
        } else if (is_obs) {
            weighted = cur;
        }
        emit(i, nobs >= min_periods ? weighted : nan);
    }
}

inline void ewm_mean(const double *x, size_t n, double com, bool adjust, bool ignore_na, int64_t min_periods,
                     double *out) {
    ewm_mean_each([x](size_t j) { return x[j]; }, n, com, adjust, ignore_na, min_periods,
                  [out](size_t i, double v) { out[i] = v; });
}

}  // namespace talvex::core
