// Mean-reversion strategies of the engine: Bollinger bands (buy at or below
// the lower band, sell at or above the upper band) and a rolling-VWAP
// deviation rule.  Unlike the momentum strategies they mark every row that
// lies at or beyond a band, not only the row where the price crosses into it.
//
// Both are dataclasses deriving from the host's BaseStrategy.  For a numpy
// float64/int64 history and ordinary parameters the columns and marks come
// from native kernels that reproduce pandas' rolling arithmetic exactly; any
// other input runs the same steps through pandas, so its results and errors
// are pandas' own.  Building checks the settings: a window the marks cannot
// come from, or a band width that is no number or below 0, is refused then.
#include "core/rolling.hpp"
#include "core/signals.hpp"
#include "rt/frames.hpp"
#include "rt/rt.hpp"
#include "rt/strategy_class.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::snapback {

namespace pd = rt::pd;

constexpr const char *kModule = "talvex.trader_core.strategies.snapback";

// The pandas route stores its marks as Python ints. The new reference passes straight to the
// returned object, so callers have nothing to release.
static nb::object py_int(long long v) {
    return nb::steal(PyLong_FromLongLong(v));
}

// min_history_bars = max(<window> + 2, 2), with Python's arithmetic and max().
static void set_min_history(nb::handle self, const char *window_field) {
    // A window of 20 gives 22 bars and one of 30 gives 32. The field is read back from self, so
    // this belongs after the window check: a value refused there raises before any bar count is
    // stored.
    nb::object bars = rt::window_plus_two_at_least_two(nb::getattr(self, window_field));
    if (PyObject_SetAttrString(self.ptr(), "min_history_bars", bars.ptr()) < 0) rt::throw_current();
}

// ---------------------------------------------------------------- BollingerMeanReversionStrategy

static void bollinger_post_init(nb::handle self) {
    // Both settings are read from self, so the fields must be set before this runs. An exception
    // from either check leaves min_history_bars unwritten.
    rt::check_window_setting(self, "period", 1);
    rt::check_real_setting(self, "std_dev", rt::RealRange::NonNegative);
    set_min_history(self, "period");
}

static nb::object bollinger_ensure_close(nb::handle df) {
    return pd::ensure_close(df, "DataFrame must have 'close' or 'price' column");
}

static nb::object bollinger_generate(nb::handle self, nb::handle historical_data) {
    // The columns are added to a copy, so the caller's frame does not gain them. _ensure_close is
    // looked up on the instance, which lets a subclass supply its own version.
    nb::object df = self.attr("_ensure_close")(historical_data.attr("copy")());
    nb::object period = nb::getattr(self, "period"), std_dev = nb::getattr(self, "std_dev");
    nb::object close = pd::get_column(df, "close");
    pd::Column c;
    int64_t w;
    double k;
    // The tests run left to right and stop at the first that fails; w, k and c are used only once
    // all three have passed. Otherwise control drops to the pandas steps below, which work from
    // the original Python objects.
    if (pd::kernel_window(period, &w) && pd::kernel_real(std_dev, &k) && c.bind(close)) {
        const size_t n = c.size();
        double *ma;
        int64_t *sig;
        // The four float columns share one block of 4 * n doubles, and ma points to its start.
        // With n = 100, sd starts at element 100, upper at 200 and lower at 300, so the row order
        // here must match the names bound below.
        const std::vector<nb::object> rows = pd::new_f64_rows(4, n, &ma);
        const nb::object &ma_arr = rows[0], &sd_arr = rows[1], &upper_arr = rows[2], &lower_arr = rows[3];
        double *sd = ma + n, *upper = ma + 2 * n, *lower = ma + 3 * n;
        nb::object sig_arr = pd::new_i64(n, &sig);
        core::run_isa([&] {
            // The lambda is generic because the column's element type is known only at run time; x
            // reads a row's close whichever type is stored.
            c.visit([&](const auto &x) {
                core::rolling_bands(x, n, w, k, ma, sd, upper, lower);
                // The marks read ma, upper and lower, so the bands must be filled for all n rows
                // first.
                core::band_marks(x, core::F64Source{lower}, core::F64Source{upper}, core::F64Source{ma}, n, sig);
            });
        });
        // The column order is the same as on the pandas route, so a caller sees one layout
        // whichever route ran.
        df = pd::append_columns(df, {{"ma", ma_arr},
                                     {"std", sd_arr},
                                     {"upper", upper_arr},
                                     {"lower", lower_arr},
                                     {"signal", sig_arr}});
        return df;
    }
    // With min_periods equal to the window, a row gets a value only once its window is full: a
    // period of 20 leaves the first 19 rows NaN.
    nb::object roll = close.attr("rolling")("window"_a = period, "min_periods"_a = period);
    pd::set_column(df, "ma", roll.attr("mean")());
    // This is the sample deviation, which divides by period - 1. With a period of 1 it is NaN, so
    // both bands are NaN too and no row is marked.
    pd::set_column(df, "std", roll.attr("std")());
    nb::object ma = pd::get_column(df, "ma");
    // With a mean of 100, a deviation of 2 and std_dev 2.0 the width is 4, so the bands lie at 104
    // and 96. A close of 96 is then marked 1 and a close of 104 is marked -1.
    nb::object width = pd::binop(std_dev, pd::get_column(df, "std"), PyNumber_Multiply);
    pd::set_column(df, "upper", pd::binop(ma, width, PyNumber_Add));
    width = pd::binop(std_dev, pd::get_column(df, "std"), PyNumber_Multiply);
    pd::set_column(df, "lower", pd::binop(pd::get_column(df, "ma"), width, PyNumber_Subtract));
    // Rows start at 0 and the three assignments below overwrite by mask, so their order decides
    // which mark stays.
    pd::set_column(df, "signal", py_int(0));
    nb::object cl = pd::get_column(df, "close");
    pd::loc_set(df, pd::compare(cl, pd::get_column(df, "lower"), Py_LE), "signal", py_int(1));
    // Set after the buy mark, so a sell wins where both bands meet the close, as with a std_dev of
    // 0 and a close equal to the mean.
    pd::loc_set(df, pd::compare(cl, pd::get_column(df, "upper"), Py_GE), "signal", py_int(-1));
    // This comes last so that a row without a mean ends at 0 whatever the comparisons gave.
    pd::loc_set(df, pd::get_column(df, "ma").attr("isna")(), "signal", py_int(0));
    return df;
}

// ---------------------------------------------------------------- VWAPReversionStrategy

static void vwap_post_init(nb::handle self) {
    // The window is checked before the threshold, so if both are bad the error is about lookback.
    rt::check_window_setting(self, "lookback", 1);
    rt::check_real_setting(self, "threshold_pct", rt::RealRange::NonNegative);
    set_min_history(self, "lookback");
}

static nb::object vwap_generate(nb::handle self, nb::handle historical_data) {
    // Tested on the caller's frame before the copy is made, so a frame lacking either column costs
    // no copy.
    if (!pd::has_column(historical_data, "close") || !pd::has_column(historical_data, "volume"))
        rt::raise_value_error("DataFrame must include 'close' and 'volume'");
    nb::object df = historical_data.attr("copy")();
    nb::object lookback = nb::getattr(self, "lookback"), threshold = nb::getattr(self, "threshold_pct");
    nb::object close = pd::get_column(df, "close"), volume = pd::get_column(df, "volume");
    pd::Column cp, cv;
    int64_t w;
    double th;
    // pandas lines two Series up by label, while the kernel pairs rows by position. The two agree
    // when both columns carry the very same index object, hence the identity test on top of the
    // equal sizes.
    if (pd::kernel_window(lookback, &w) && pd::kernel_real(threshold, &th) && cp.bind(close) &&
        cv.bind(volume) && cp.size() == cv.size() && cp.index().ptr() == cv.index().ptr()) {
        const size_t n = cp.size();
        double *vwap;
        int64_t *sig;
        nb::object vwap_arr = pd::new_f64(n, &vwap);
        nb::object sig_arr = pd::new_i64(n, &sig);
        core::run_isa([&] {
            cp.visit([&](const auto &price) {
                cv.visit([&](const auto &volume) {
                    // A NaN volume fails the v < 0 test and stays NaN, as it does under pandas'
                    // clip.
                    auto vol = [&volume](size_t j) {
                        const double v = volume(j);
                        return v < 0 ? 0.0 : v;  // a negative volume counts as none
                    };
                    // Uses the clipped volume, so a row with negative volume adds nothing to
                    // either sum.
                    auto price_vol = [&](size_t j) { return price(j) * vol(j); };
                    // Both sums in one pass; the division per finished block.
                    using core::rolling_detail::SumState;
                    double summed_vol[core::kRollBlock];
                    core::roll_pair<SumState, SumState>(
                        vol, price_vol, n, w,
                        [&](size_t i, const SumState &v, const SumState &pv) {
                            // The volume sum is needed only until its block is divided, so one
                            // block-sized buffer serves the whole column. vwap[i] holds the
                            // price-volume sum in the meantime.
                            summed_vol[i % core::kRollBlock] = v.sum_value(w);
                            vwap[i] = pv.sum_value(w);
                        },
                        [&](size_t lo, size_t hi) {
                            // Slot i - lo is the slot written as i % kRollBlock only because
                            // blocks start at multiples of kRollBlock. Prices 10 and 20 with
                            // volumes 1 and 3 and a lookback of 2 give 70 / 4 = 17.5. A window
                            // without volume gives 0 / 0, which is NaN.
                            for (size_t i = lo; i < hi; ++i) vwap[i] = vwap[i] / summed_vol[i - lo];
                        });
                    const double neg_th = -th;
                    for (size_t i = 0; i < n; ++i) {
                        // In percent, like the threshold: a price of 99 against a VWAP of 100
                        // gives -1.0, which is beyond -0.8 and marks a buy.
                        const double deviation = (price(i) - vwap[i]) / vwap[i] * 100.0;
                        int64_t mark = 0;
                        if (deviation <= neg_th) mark = 1;
                        // Tested second, so with a threshold of 0 a price equal to the VWAP ends
                        // as a sell.
                        if (deviation >= th) mark = -1;
                        // NaN is the one value unequal to itself; this is the counterpart of the
                        // isna step on the pandas route.
                        if (vwap[i] != vwap[i]) mark = 0;
                        sig[i] = mark;
                    }
                });
            });
        });
        df = pd::append_columns(df, {{"vwap", vwap_arr}, {"signal", sig_arr}});
        return df;
    }
    nb::object float_t = nb::borrow((PyObject *)&PyFloat_Type);
    // Converting to float first means that text which is no number raises here, before any column
    // is added.
    nb::object price = close.attr("astype")(float_t);
    nb::object vol = volume.attr("astype")(float_t).attr("clip")("lower"_a = 0);
    nb::object rolling_vol =
        vol.attr("rolling")("window"_a = lookback, "min_periods"_a = lookback).attr("sum")();
    nb::object rolling_pv = pd::binop(price, vol, PyNumber_Multiply)
                                .attr("rolling")("window"_a = lookback, "min_periods"_a = lookback)
                                .attr("sum")();
    // A window whose volumes sum to 0 divides 0 by 0 and gives NaN, which the last step turns into
    // mark 0.
    pd::set_column(df, "vwap", pd::binop(rolling_pv, rolling_vol, PyNumber_TrueDivide));
    nb::object vwap = pd::get_column(df, "vwap");
    nb::object deviation =
        pd::binop(pd::binop(pd::binop(price, vwap, PyNumber_Subtract), vwap, PyNumber_TrueDivide),
                  nb::float_(100.0), PyNumber_Multiply);
    pd::set_column(df, "signal", py_int(0));
    // Same order as in the kernel: buy, then sell, then the reset of rows without a VWAP.
    pd::loc_set(df, pd::compare(deviation, pd::negate(threshold), Py_LE), "signal", py_int(1));
    pd::loc_set(df, pd::compare(deviation, threshold, Py_GE), "signal", py_int(-1));
    pd::loc_set(df, pd::get_column(df, "vwap").attr("isna")(), "signal", py_int(0));
    return df;
}

}  // namespace talvex::snapback

NB_MODULE(snapback, m) {
    talvex::rt::install_error_texts();
    using namespace talvex::snapback;
    namespace rt = talvex::rt;
    m.doc() = "Mean-reversion strategies: Bollinger-band reversion and rolling-VWAP reversion.";
    nb::object base = rt::import_base_strategy();
    m.attr("BaseStrategy") = base;

    // The fields are listed in the order period, std_dev, symbol. The third hook is the one
    // bollinger_generate calls as _ensure_close.
    m.attr("BollingerMeanReversionStrategy") = rt::make_strategy_class(
        kModule, "BollingerMeanReversionStrategy", "Classic Bollinger-band revert-to-mean strategy.",
        {rt::int_field("period", 20), rt::float_field("std_dev", 2.0), rt::symbol_field()},
        {bollinger_post_init, bollinger_generate, bollinger_ensure_close}, base);
    // No close hook is passed, since vwap_generate tests for its columns itself.
    m.attr("VWAPReversionStrategy") = rt::make_strategy_class(
        kModule, "VWAPReversionStrategy", "Intraday VWAP reversion with simple bias.",
        {rt::int_field("lookback", 30), rt::float_field("threshold_pct", 0.8), rt::symbol_field()},
        {vwap_post_init, vwap_generate}, base);

    // BaseStrategy is an attribute of the module but is left out here, so a star import does not
    // bring it in.
    nb::list all;
    all.append("BollingerMeanReversionStrategy");
    all.append("VWAPReversionStrategy");
    m.attr("__all__") = all;
}
