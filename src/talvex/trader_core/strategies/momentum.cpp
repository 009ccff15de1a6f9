// Momentum strategies of the engine: price against a simple moving average,
// fast against slow moving average, RSI leaving its oversold/overbought zone,
// and the MACD line crossing its signal line.
//
// Each strategy is a dataclass deriving from the host's BaseStrategy, so the
// engine's generate_signal/get_orders come from the base and Python subclasses
// override as usual.  generate_signals copies the frame, derives "close" from
// "price" when needed, adds the indicator columns and an int64 "signal" column
// (1 buy, -1 sell, 0 nothing).  For a numpy float64/int64 close and ordinary
// periods the indicators and marks come from native kernels that reproduce
// pandas' rolling/ewm arithmetic exactly; anything else runs the same steps
// through pandas, so its results and errors are pandas' own.  Building checks
// the settings: a period the marks cannot come from, or a threshold that is
// no number, is refused then, not on every bar.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ewm.hpp"
#include "core/rolling.hpp"
#include "core/signals.hpp"
#include "core/vecops.hpp"
#include "rt/frames.hpp"
#include "rt/rt.hpp"
#include "rt/strategy_class.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::momentum {

namespace pd = rt::pd;

constexpr const char *kModule = "talvex.trader_core.strategies.momentum";

// Named arrays rather than literals, because ensure_close takes its message as a template argument
// and a string literal is not allowed there.
constexpr char kMsgPrice[] = "DataFrame must have 'close' or 'price' column";
constexpr char kMsgRsi[] = "DataFrame must include 'close' column for RSI strategy";
constexpr char kMsgMacd[] = "DataFrame must include 'close' column for MACD strategy";

static nb::object py_int(long long v) {
    return nb::steal(PyLong_FromLongLong(v));
}

// A kernel sink writing each row's value into `out`.
static auto store(double *out) {
    // The pointer is captured by value and owns nothing. The array object it came from must stay
    // alive until the kernel has finished.
    return [out](size_t i, double v) { out[i] = v; };
}

static bool py_ge(nb::handle a, nb::handle b) {
    // The comparison can run Python code and fail, which is reported as -1. Treating that as true
    // would hide the real error behind a misleading one about the order of the settings.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) rt::throw_current();
    return r != 0;
}

static void set_attr(nb::handle self, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) rt::throw_current();
}

// The working frame: a copy of the history passed through the instance's _ensure_close.
static nb::object working_frame(nb::handle self, nb::handle historical_data) {
    // Columns are added to this frame later, so the copy keeps the caller's history unchanged.
    // _ensure_close is called through the instance so that a subclass's override takes effect.
    nb::object df = historical_data.attr("copy")();
    return self.attr("_ensure_close")(df);
}

static nb::object drop_column_if_present(nb::object df, const char *column) {
    // Dropping an absent label would raise in pandas, so the frame is returned as it is when the
    // column is not there.
    if (!pd::has_column(df, column)) return df;
    nb::list cols;
    cols.append(column);
    return df.attr("drop")("columns"_a = cols);
}

// Pandas steps of the moving-average members' marks: state from a vs b, 0
// where ref is missing, then keep only the rows where the state changed.
static nb::object pandas_state_change(nb::object df, const char *a, const char *b, const char *ref) {
    // Each row starts at state 0, and the two comparisons set 1 or -1. Rows where both sides are
    // equal match neither and stay 0.
    pd::set_column(df, "signal", py_int(0));
    nb::object ca = pd::get_column(df, a), cb = pd::get_column(df, b);
    pd::loc_set(df, pd::compare(ca, cb, Py_GT), "signal", py_int(1));
    pd::loc_set(df, pd::compare(ca, cb, Py_LT), "signal", py_int(-1));
    pd::loc_set(df, pd::get_column(df, ref).attr("isna")(), "signal", py_int(0));
    // States 0, 0, 1, 1, -1 give differences missing, 0, 1, 0, -2, and the fill turns the first
    // into 0. Clearing rows with difference 0 leaves marks 0, 0, 1, 0, -1. The first row can never
    // be marked, while the first row after the warm-up can, since it leaves state 0.
    nb::object change = pd::get_column(df, "signal").attr("diff")().attr("fillna")(0);
    pd::set_column(df, "signal_change", change);
    // The differences were taken before this line clears anything, which is why they sit in a
    // column of their own. Clearing while comparing would make a cleared row look like a new state
    // to the row after it.
    pd::loc_set(df, pd::compare(pd::get_column(df, "signal_change"), py_int(0), Py_EQ), "signal", py_int(0));
    return drop_column_if_present(df, "signal_change");
}

// df.loc[(prev <op> prev_ref) & (cur <op> cur_ref), "signal"] = mark: the row
// where a line crosses a level or another line.
static void pandas_cross_mark(nb::handle df, nb::handle prev, nb::handle prev_ref, int prev_op,
                              nb::handle cur, nb::handle cur_ref, int cur_op, long long mark) {
    // A comparison with a missing float is false, so a row whose previous or current value is
    // missing gets no mark. That covers the first row, whose shifted value is always missing.
    nb::object mask =
        pd::binop(pd::compare(prev, prev_ref, prev_op), pd::compare(cur, cur_ref, cur_op), PyNumber_And);
    pd::loc_set(df, mask, "signal", py_int(mark));
}

static nb::object pandas_rolling_mean(nb::handle series, nb::handle window) {
    // With min_periods equal to the window there is no average until the window is full: a window
    // of 20 gives its first value on the 20th row when no input is missing.
    return series.attr("rolling")("window"_a = window, "min_periods"_a = window).attr("mean")();
}

// ---------------------------------------------------------------- SMAMomentumStrategy

static void sma_post_init(nb::handle self) {
    // The period is checked before it is used to work out min_history_bars, so a bad setting is
    // reported as such and not as a failed calculation.
    rt::check_window_setting(self, "ma_period", 1);
    set_attr(self, "min_history_bars", rt::window_plus_two_at_least_two(nb::getattr(self, "ma_period")));
}

static nb::object sma_generate(nb::handle self, nb::handle historical_data) {
    nb::object df = working_frame(self, historical_data);
    nb::object period = nb::getattr(self, "ma_period");
    nb::object close = pd::get_column(df, "close");
    pd::Column c;
    int64_t w;
    // Both conditions must hold for the native path: the period has to fit a kernel window and the
    // close column has to bind. Otherwise the pandas steps at the end run on the same frame.
    if (pd::kernel_window(period, &w) && c.bind(close)) {
        const size_t n = c.size();
        double *ma;
        int64_t *sig;
        nb::object ma_arr = pd::new_f64(n, &ma);
        nb::object sig_arr = pd::new_i64(n, &sig);
        core::run_isa([&] {
            c.visit([&](const auto &x) {
                // The averages are written out in full before the marks read them. The array ma
                // then serves twice, as the line compared with close and as the reference whose
                // missing rows get state 0, just as the pandas call below names "ma" twice.
                core::rolling_mean_each(x, n, w, w, store(ma));
                core::state_change_marks(x, core::F64Source{ma}, core::F64Source{ma}, n, sig);
            });
        });
        df = pd::append_columns(df, {{"ma", ma_arr}, {"signal", sig_arr}});
        // The pandas steps use signal_change as a scratch column and remove it, so a column of
        // that name in the input disappears there. Dropping it here as well gives both paths the
        // same columns.
        return drop_column_if_present(df, "signal_change");
    }
    pd::set_column(df, "ma", pandas_rolling_mean(close, period));
    return pandas_state_change(df, "close", "ma", "ma");
}

// ---------------------------------------------------------------- DualSMAMomentumStrategy

static void dual_post_init(nb::handle self) {
    rt::check_window_setting(self, "fast_period", 1);
    rt::check_window_setting(self, "slow_period", 1);
    nb::object fast = nb::getattr(self, "fast_period"), slow = nb::getattr(self, "slow_period");
    // Equal periods are refused too, as two identical averages could never differ. The defaults 12
    // and 26 pass, 26 and 26 do not.
    if (py_ge(fast, slow)) rt::raise_value_error("fast_period must be < slow_period");
    // A slow_period of 26 gives 28 bars.
    set_attr(self, "min_history_bars", pd::binop(slow, py_int(2), PyNumber_Add));
}

static nb::object dual_generate(nb::handle self, nb::handle historical_data) {
    nb::object df = working_frame(self, historical_data);
    nb::object fast = nb::getattr(self, "fast_period"), slow = nb::getattr(self, "slow_period");
    nb::object close = pd::get_column(df, "close");
    pd::Column c;
    int64_t wf, ws;
    // Both windows have to suit the kernels; if only one does, both averages come from pandas.
    if (pd::kernel_window(fast, &wf) && pd::kernel_window(slow, &ws) && c.bind(close)) {
        const size_t n = c.size();
        double *fast_ma, *slow_ma;
        int64_t *sig;
        nb::object fast_arr = pd::new_f64(n, &fast_ma);
        nb::object slow_arr = pd::new_f64(n, &slow_ma);
        // Both averages are computed before any mark, because the marks compare one finished line
        // with the other and no longer need close.
        core::run_isa([&] {
            c.visit([&](const auto &x) {
                core::rolling_mean_each(x, n, wf, wf, store(fast_ma));
                core::rolling_mean_each(x, n, ws, ws, store(slow_ma));
            });
        });
        nb::object sig_arr = pd::new_i64(n, &sig);
        const core::F64Source slow_src{slow_ma};
        // The slow average is also the reference for missing rows. Its window contains the fast
        // one, so wherever the slow average exists the fast one does as well.
        core::state_change_marks(core::F64Source{fast_ma}, slow_src, slow_src, n, sig);
        df = pd::append_columns(df, {{"fast_ma", fast_arr}, {"slow_ma", slow_arr}, {"signal", sig_arr}});
        return drop_column_if_present(df, "signal_change");
    }
    // Same columns in the same order as the native path, with the slow average again as the
    // missing-row reference.
    pd::set_column(df, "fast_ma", pandas_rolling_mean(close, fast));
    pd::set_column(df, "slow_ma", pandas_rolling_mean(close, slow));
    return pandas_state_change(df, "fast_ma", "slow_ma", "slow_ma");
}

// ---------------------------------------------------------------- RSIMomentumStrategy

static void rsi_post_init(nb::handle self) {
    rt::check_real_setting(self, "period", rt::RealRange::Span);
    rt::check_real_setting(self, "lower_threshold", rt::RealRange::Finite);
    rt::check_real_setting(self, "upper_threshold", rt::RealRange::Finite);
    nb::object lower = nb::getattr(self, "lower_threshold"), upper = nb::getattr(self, "upper_threshold");
    // The marks depend on this order: a buy needs the previous RSI at or below lower and a sell
    // needs it at or above upper, so with lower < upper no row can qualify for both.
    if (py_ge(lower, upper)) rt::raise_value_error("lower_threshold must be < upper_threshold");
    // A period of 14 gives 16 bars.
    set_attr(self, "min_history_bars", pd::binop(nb::getattr(self, "period"), py_int(2), PyNumber_Add));
}

static nb::object rsi_generate(nb::handle self, nb::handle historical_data) {
    nb::object df = working_frame(self, historical_data);
    nb::object period = nb::getattr(self, "period");
    nb::object lower = nb::getattr(self, "lower_threshold"), upper = nb::getattr(self, "upper_threshold");
    nb::object close = pd::get_column(df, "close");
    pd::Column c;
    double lo, hi;
    // A threshold the kernels cannot take as a plain number sends the whole calculation to pandas,
    // even if the close column binds.
    if (c.bind(close) && pd::kernel_real(lower, &lo) && pd::kernel_real(upper, &hi)) {
        // Wilder smoothing: alpha = 1 / period, as Python divides.
        nb::object alpha = pd::binop(py_int(1), period, PyNumber_TrueDivide);
        // The division is done by Python, so a period of an unusual type may give something other
        // than a float. NAN stands for that case: it fails both comparisons below and the pandas
        // steps take over.
        double a = PyFloat_CheckExact(alpha.ptr()) ? PyFloat_AS_DOUBLE(alpha.ptr()) : NAN;
        if (a > 0.0 && a <= 1.0) {
            const size_t n = c.size();
            // The smoothing weight 1/14 corresponds to a com of 13, since alpha = 1 / (1 + com).
            const double com = core::ewm_com_from_alpha(a);
            double *rsi;
            int64_t *sig;
            nb::object rsi_arr = pd::new_f64(n, &rsi);
            c.visit([&](const auto &x) {
                // Smoothed rises (the difference clipped below at 0, NaN kept)
                // and smoothed falls, a block of rows at a time.
                auto value = [](double up_mean, double down_mean) {
                    // The falls are kept as negative numbers, so the sign is turned here. A mean
                    // rise of 2 and a mean fall of -1 give loss 1, rs 2 and an RSI of 100 - 100/3,
                    // about 66.67. With no falls rs is NAN and the result is 50, not 100.
                    const double loss = -down_mean;
                    const double rs = loss == 0.0 ? NAN : up_mean / loss;  // no loss: undefined, not infinite
                    const double v = 100.0 - 100.0 / (1.0 + rs);
                    return std::isnan(v) ? 50.0 : v;
                };
                // Leaves only the lambda. An empty history still gets its empty rsi and signal
                // columns, and the write to row 0 below is avoided.
                if (n == 0) return;
                core::EwmMean ups(com, false, false, 0), downs(com, false, false, 0);
                const double nan = std::numeric_limits<double>::quiet_NaN();
                // This also starts both running means, which the block loop then carries on from
                // row 1, so it must come before the loop. The NaN inputs make the first RSI 50.
                rsi[0] = value(ups.first(nan), downs.first(nan));  // no difference for the first row
                double up[core::kEwmBlock], down[core::kEwmBlock], up_mean[core::kEwmBlock],
                    down_mean[core::kEwmBlock];
                // This lo is a row offset and hides the threshold of the same name inside the
                // loop. The call to zone_exit_marks after the lambda sees the threshold again. The
                // last block may be shorter than kEwmBlock, so m limits every inner loop.
                for (size_t lo = 1; lo < n; lo += core::kEwmBlock) {
                    const size_t m = std::min(core::kEwmBlock, n - lo);
                    for (size_t k = 0; k < m; ++k) {
                        const double d = x.step(lo + k);
                        // A step of -3 gives up 0 and down -3, and a step of 3 gives up 3 and down
                        // 0. NaN fails both tests and so reaches both means.
                        up[k] = core::pick(d < 0, 0.0, d);
                        down[k] = core::pick(d > 0, 0.0, d);
                    }
                    // The two means keep their state from one block to the next, so the blocks
                    // have to be processed in row order.
                    core::EwmMean::steps2(ups, downs, up, down, m, up_mean, down_mean);
                    for (size_t k = 0; k < m; ++k) rsi[lo + k] = value(up_mean[k], down_mean[k]);
                }
            });
            nb::object sig_arr = pd::new_i64(n, &sig);
            // Runs once the whole rsi column is filled, since each mark looks at a row and the one
            // before it. With a lower threshold of 30, an RSI going from 28 to 31 is a buy, and a
            // further move from 31 to 35 is nothing new.
            core::zone_exit_marks(core::F64Source{rsi}, n, lo, hi, sig);
            df = pd::append_columns(df, {{"rsi", rsi_arr}, {"signal", sig_arr}});
            return df;
        }
    }
    // The pandas form of the same calculation. Rises are clipped below at 0 and falls above at 0,
    // so the smoothed falls are negative until they are negated.
    nb::object delta = close.attr("diff")();
    nb::object gain_in = delta.attr("clip")("lower"_a = 0);
    nb::object gain =
        gain_in.attr("ewm")("alpha"_a = pd::binop(py_int(1), period, PyNumber_TrueDivide), "adjust"_a = false)
            .attr("mean")();
    nb::object loss_in = delta.attr("clip")("upper"_a = 0);
    nb::object loss = pd::negate(
        loss_in.attr("ewm")("alpha"_a = pd::binop(py_int(1), period, PyNumber_TrueDivide), "adjust"_a = false)
            .attr("mean")());
    // A zero loss becomes missing before the division, which leaves the RSI missing instead of
    // infinite arithmetic deciding it.
    nb::object rs = pd::binop(gain, loss.attr("replace")(0, nb::float_(NAN)), PyNumber_TrueDivide);
    nb::object hundred = py_int(100);
    nb::object rsi =
        pd::binop(hundred, pd::binop(hundred, pd::binop(py_int(1), rs, PyNumber_Add), PyNumber_TrueDivide),
                  PyNumber_Subtract);
    pd::set_column(df, "rsi", rsi);
    // Rows without an RSI take the neutral 50. This has to happen before the shift below, so that
    // the following row compares itself with 50 and not with a gap.
    pd::set_column(df, "rsi", pd::get_column(df, "rsi").attr("fillna")(50.0));
    nb::object cur = pd::get_column(df, "rsi");
    nb::object prev = cur.attr("shift")(1);
    pd::set_column(df, "signal", py_int(0));
    // The previous value may sit exactly on the threshold but the current one must be strictly
    // past it. With lower at 30, a move from 30 to 30.5 counts, and a move from 29 to 30 does not
    // until the RSI rises further.
    pandas_cross_mark(df, prev, lower, Py_LE, cur, lower, Py_GT, 1);
    pandas_cross_mark(df, prev, upper, Py_GE, cur, upper, Py_LT, -1);
    return df;
}

// ---------------------------------------------------------------- MACDCrossoverStrategy

static void macd_post_init(nb::handle self) {
    for (const char *span : {"fast_period", "slow_period", "signal_period"})
        rt::check_real_setting(self, span, rt::RealRange::Span);
    // The fast average has to be the quicker one, because macd is fast minus slow. Swapped spans
    // would turn its sign and with it the meaning of buy and sell.
    nb::object fast = nb::getattr(self, "fast_period"), slow = nb::getattr(self, "slow_period");
    if (py_ge(fast, slow)) rt::raise_value_error("fast_period must be < slow_period");
    // The defaults 26 and 9 give 35 bars.
    set_attr(self, "min_history_bars", pd::binop(slow, nb::getattr(self, "signal_period"), PyNumber_Add));
}

// A span the kernels take as pandas does: exact int or finite float, at least 1.
static bool kernel_span(nb::handle h, double *span) {
    double v;
    // The output is written only on success, so a caller must not read it after a false return.
    // NaN and infinity are turned away by isfinite.
    if (!pd::kernel_real(h, &v) || !std::isfinite(v) || v < 1.0) return false;
    *span = v;
    return true;
}

static nb::object pandas_ewm_span(nb::handle series, nb::handle span) {
    // With adjust off, each value is the previous one moved towards the new input by alpha = 2 /
    // (span + 1). A span of 9 gives 0.2. The first value is the first input itself, so there is no
    // warm-up gap.
    return series.attr("ewm")("span"_a = span, "adjust"_a = false).attr("mean")();
}

static nb::object macd_generate(nb::handle self, nb::handle historical_data) {
    nb::object df = working_frame(self, historical_data);
    nb::object fast = nb::getattr(self, "fast_period"), slow = nb::getattr(self, "slow_period");
    nb::object signal = nb::getattr(self, "signal_period");
    nb::object close = pd::get_column(df, "close");
    pd::Column c;
    double sf, ss, sg;
    // The tests run left to right, so the column is bound only after all three spans have been
    // accepted.
    if (kernel_span(fast, &sf) && kernel_span(slow, &ss) && kernel_span(signal, &sg) && c.bind(close)) {
        const size_t n = c.size();
        double *ema_fast;
        int64_t *sig;
        // The four columns lie one after another in a single block of 4 * n doubles, and ema_fast
        // points to its start. The offsets below must follow the order of rows: with n = 100, macd
        // begins at element 200. The objects in rows keep that memory alive while the raw pointers
        // are in use.
        const std::vector<nb::object> rows = pd::new_f64_rows(4, n, &ema_fast);
        const nb::object &fast_arr = rows[0], &slow_arr = rows[1], &macd_arr = rows[2], &signal_arr = rows[3];
        double *ema_slow = ema_fast + n, *macd = ema_fast + 2 * n, *macd_signal = ema_fast + 3 * n;
        const core::MacdRows out{ema_fast, ema_slow, macd, macd_signal, nullptr};
        c.visit([&](const auto &x) {
            core::ewm_macd(x, n, core::ewm_com_from_span(sf), core::ewm_com_from_span(ss),
                           core::ewm_com_from_span(sg), out);
        });
        nb::object sig_arr = pd::new_i64(n, &sig);
        // Needs both lines complete, as a crossing is judged from the current row and the one
        // before it.
        core::crossover_marks(core::F64Source{macd}, core::F64Source{macd_signal}, n, sig);
        df = pd::append_columns(df, {{"ema_fast", fast_arr},
                                     {"ema_slow", slow_arr},
                                     {"macd", macd_arr},
                                     {"macd_signal", signal_arr},
                                     {"signal", sig_arr}});
        return df;
    }
    // The macd column must exist before its own average is taken, and both lines must exist before
    // they are shifted, so these steps cannot be reordered.
    pd::set_column(df, "ema_fast", pandas_ewm_span(close, fast));
    pd::set_column(df, "ema_slow", pandas_ewm_span(close, slow));
    pd::set_column(
        df, "macd",
        pd::binop(pd::get_column(df, "ema_fast"), pd::get_column(df, "ema_slow"), PyNumber_Subtract));
    pd::set_column(df, "macd_signal", pandas_ewm_span(pd::get_column(df, "macd"), signal));
    nb::object line = pd::get_column(df, "macd"), ref = pd::get_column(df, "macd_signal");
    nb::object line_prev = line.attr("shift")(1), ref_prev = ref.attr("shift")(1);
    pd::set_column(df, "signal", py_int(0));
    // Equality on the previous row counts as not yet crossed. On the first row both averages equal
    // the close, so macd and its signal line are both 0. If the close then rises, with the default
    // periods, macd moves above its slower signal line and the second row is already a buy.
    pandas_cross_mark(df, line_prev, ref_prev, Py_LE, line, ref, Py_GT, 1);
    pandas_cross_mark(df, line_prev, ref_prev, Py_GE, line, ref, Py_LT, -1);
    return df;
}

// _ensure_close of each class, with the class's own message.
template <const char *Message>
static nb::object ensure_close(nb::handle df) {
    // The message is fixed per class at compile time, which leaves a function with the plain
    // one-argument form that the class builder is given for each strategy.
    return pd::ensure_close(df, Message);
}

}  // namespace talvex::momentum

NB_MODULE(momentum, m) {
    talvex::rt::install_error_texts();
    using namespace talvex::momentum;
    namespace rt = talvex::rt;
    m.doc() =
        "Momentum strategies: SMA momentum, dual SMA crossover, RSI zone exits and MACD "
        "signal-line crossovers.";
    // The base class has to be available before the four strategies are built, since each one is
    // given it as its parent.
    nb::object base = rt::import_base_strategy();
    m.attr("BaseStrategy") = base;

    // The three functions are passed in a fixed order: the settings check run after construction,
    // the signal calculation, and the close-column helper that working_frame calls.
    m.attr("SMAMomentumStrategy") =
        rt::make_strategy_class(kModule, "SMAMomentumStrategy", "Simple moving-average momentum strategy.",
                                {rt::int_field("ma_period", 20), rt::symbol_field()},
                                {sma_post_init, sma_generate, ensure_close<kMsgPrice>}, base);
    // The defaults satisfy the order check in dual_post_init. New defaults must do the same, or
    // building the strategy without arguments would raise.
    m.attr("DualSMAMomentumStrategy") = rt::make_strategy_class(
        kModule, "DualSMAMomentumStrategy", "Dual moving-average crossover strategy.",
        {rt::int_field("fast_period", 12), rt::int_field("slow_period", 26), rt::symbol_field()},
        {dual_post_init, dual_generate, ensure_close<kMsgPrice>}, base);
    // Unlike the two moving-average classes, this one and the MACD class below declare no symbol
    // field here.
    m.attr("RSIMomentumStrategy") =
        rt::make_strategy_class(kModule, "RSIMomentumStrategy", "Momentum strategy using RSI thresholds.",
                                {rt::int_field("period", 14), rt::float_field("lower_threshold", 30.0),
                                 rt::float_field("upper_threshold", 70.0)},
                                {rsi_post_init, rsi_generate, ensure_close<kMsgRsi>}, base);
    m.attr("MACDCrossoverStrategy") = rt::make_strategy_class(
        kModule, "MACDCrossoverStrategy", "Classic MACD signal-line crossover strategy.",
        {rt::int_field("fast_period", 12), rt::int_field("slow_period", 26),
         rt::int_field("signal_period", 9)},
        {macd_post_init, macd_generate, ensure_close<kMsgMacd>}, base);

    nb::list all;
    for (const char *name :
         {"SMAMomentumStrategy", "DualSMAMomentumStrategy", "RSIMomentumStrategy", "MACDCrossoverStrategy"})
        all.append(name);
    // BaseStrategy is an attribute of the module but is not listed, so a star import brings in
    // just the four strategies.
    m.attr("__all__") = all;
}
