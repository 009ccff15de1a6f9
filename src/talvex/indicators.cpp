// Technical indicators for strategies written against the SDK: SMA, EMA, VWAP,
// RSI, MACD and Bollinger bands as plain functions over pandas series.
//
// Each indicator is defined as a short chain of pandas operations (rolling
// means and deviations, exponential means, differences, running sums).  For
// the common input -- an exact pandas Series over a numpy float64 or int64
// buffer, with ordinary periods -- the chain runs in native kernels that
// reproduce pandas' algorithms bit for bit, and the result is wrapped as a
// Series with the index and name pandas would give.  Every other input (other
// dtypes, frames, odd periods) runs through pandas itself, so its results and
// errors are pandas' own.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/ewm.hpp"
#include "core/rolling.hpp"
#include "core/vecops.hpp"
#include "rt/frames.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::indicators {

namespace pd = rt::pd;

constexpr const char *kModule = "talvex.indicators";

// Module globals (MACD and BollingerBands call EMA and SMA by name, so a
// rebound name is honoured) and our own function objects, to know when the
// native path applies.
static rt::Globals g_globals;
static PyObject *g_sma = nullptr;
static PyObject *g_ema = nullptr;

static nb::object py_int(long long v) {
    return nb::steal(PyLong_FromLongLong(v));
}

// An integer parameter: the Python int (any size, as Python code would pass
// it on to pandas) and, when it fits, its 64-bit value for the kernels.
struct Period {
    nb::object obj;
    long long v = 0;
    bool fits = false;

    Period(const char *name, nb::handle h) : obj(rt::arg_int_object(name, h)) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) rt::throw_current();
        fits = overflow == 0;
    }
    bool at_least_one() const { return fits && v >= 1; }
};

// Windows the kernels cover; others (0, negative, absurdly large) go to pandas.
static bool kernel_window(const Period &w) {
    return w.fits && w.v >= 1 && w.v <= (1LL << 40);
}

// 2 / (period + 1) with Python's arithmetic (ZeroDivisionError for -1).
static double default_alpha(const Period &period) {
    nb::object denom = nb::steal(PyNumber_Add(period.obj.ptr(), py_int(1).ptr()));
    if (!denom.is_valid()) rt::throw_current();
    nb::object a = nb::steal(PyNumber_TrueDivide(py_int(2).ptr(), denom.ptr()));
    if (!a.is_valid()) rt::throw_current();
    return PyFloat_AsDouble(a.ptr());
}

static bool kernel_alpha(double a) {
    return a > 0.0 && a <= 1.0;
}

// A kernel sink writing each row's value into `out`.
static auto store(double *out) {
    return [out](size_t i, double v) { out[i] = v; };
}

using pd::binop;

// ---------------------------------------------------------------- SMA

static nb::object SMA(nb::handle data, nb::handle period_h) {
    const Period period("period", period_h);
    pd::Column c;
    if (kernel_window(period) && c.bind(data)) {
        const int64_t w = period.v;
        double *out;
        nb::object arr = pd::new_f64(c.size(), &out);
        pd::unlocked(c.size(), [&] {
            c.visit([&](const auto &x) { core::rolling_mean_each(x, c.size(), w, w, store(out)); });
        });
        return pd::make_series(arr, c.index(), c.name());
    }
    return data.attr("rolling")("window"_a = period.obj, "min_periods"_a = period.obj).attr("mean")();
}

// ---------------------------------------------------------------- EMA

static nb::object ema_impl(nb::handle data, double alpha) {
    pd::Column c;
    if (kernel_alpha(alpha) && c.bind(data)) {
        double *out;
        nb::object arr = pd::new_f64(c.size(), &out);
        const double com = core::ewm_com_from_alpha(alpha);
        pd::unlocked(c.size(), [&] {
            c.visit([&](const auto &x) { core::ewm_mean(x, c.size(), com, false, false, 0, out); });
        });
        return pd::make_series(arr, c.index(), c.name());
    }
    return data.attr("ewm")("alpha"_a = alpha, "adjust"_a = false).attr("mean")();
}

static nb::object EMA(nb::handle data, nb::handle period, nb::handle alpha) {
    const Period p("period", period);
    double a = alpha.is_none() ? 0.0 : rt::arg_float("alpha", alpha);
    if (alpha.is_none()) a = default_alpha(p);
    return ema_impl(data, a);
}

// ---------------------------------------------------------------- VWAP

static nb::object VWAP(nb::handle df, nb::handle price_col, nb::handle volume_col) {
    std::string pc = rt::arg_str("price_col", price_col);
    std::string vc = rt::arg_str("volume_col", volume_col);
    if (!pd::has_column(df, price_col) || !pd::has_column(df, volume_col))
        rt::raise_value_error("DataFrame must have '" + pc + "' and '" + vc + "' columns");
    nb::object typical_price = df[price_col];
    nb::object volume = df[volume_col];

    pd::Column p, v;
    if (p.bind(typical_price) && v.bind(volume) && p.size() == v.size()) {
        nb::object index_p = p.index(), index_v = v.index();
        if (index_p.ptr() == index_v.ptr()) {
            const size_t n = p.size();
            double *out;
            nb::object arr = pd::new_f64(n, &out);
            pd::unlocked(n, [&] {
                if (p.is_int() && v.is_int()) {
                    // int64 throughout: wrapping products and sums, one float division.
                    const int64_t *pi = p.i64(), *vi = v.i64();
                    int64_t tpv = 0, vol = 0;
                    for (size_t i = 0; i < n; ++i) {
                        tpv = core::wrap_add(tpv, core::wrap_mul(pi[i], vi[i]));
                        vol = core::wrap_add(vol, vi[i]);
                        out[i] = (double)tpv / (double)vol;
                    }
                } else {
                    // float64 products and running sums that skip NaN (a NaN row
                    // stays NaN, and adds 0.0) the way numpy accumulates: the
                    // first row is taken as it is; an int64 volume sums as int64.
                    p.visit([&](const auto &px) {
                        v.visit([&](const auto &vx) {
                            constexpr double nan = std::numeric_limits<double>::quiet_NaN();
                            double tpv = 0.0, vol = 0.0;
                            int64_t vol_int = 0;
                            for (size_t i = 0; i < n; ++i) {
                                const double t = px(i) * vx(i);
                                tpv = i == 0 ? (t == t ? t : 0.0) : tpv + (t == t ? t : 0.0);
                                const double cum_tpv = t == t ? tpv : nan;
                                double cum_vol;
                                if constexpr (std::decay_t<decltype(vx)>::is_int) {
                                    vol_int = core::wrap_add(vol_int, vx.raw(i));
                                    cum_vol = (double)vol_int;
                                } else {
                                    const double vi = vx(i);
                                    vol = i == 0 ? (vi == vi ? vi : 0.0) : vol + (vi == vi ? vi : 0.0);
                                    cum_vol = vi == vi ? vol : nan;
                                }
                                out[i] = cum_tpv / cum_vol;
                            }
                        });
                    });
                }
            });
            // pandas' arithmetic carries the price column's attrs and flags
            // (taken from the frame) into the result; the name is the operands'
            // common one (finalising copies the price column's).
            nb::object result = pd::make_series(arr, index_p, nb::none()).attr("__finalize__")(typical_price);
            nb::setattr(result, "name", pd::match_name(p.name(), v.name()));
            return result;
        }
    }
    nb::object cumulative_tpv = binop(typical_price, volume, PyNumber_Multiply).attr("cumsum")();
    nb::object cumulative_volume = volume.attr("cumsum")();
    return binop(cumulative_tpv, cumulative_volume, PyNumber_TrueDivide);
}

// ---------------------------------------------------------------- RSI

static nb::object RSI(nb::handle data, nb::handle period_h) {
    const Period period("period", period_h);
    pd::Column c;
    if (kernel_window(period) && c.bind(data)) {
        const int64_t w = period.v;
        const size_t n = c.size();
        double *out;
        nb::object arr = pd::new_f64(n, &out);
        pd::unlocked(n, [&] { c.visit([&](const auto &x) { core::rolling_rsi(x, n, w, out); }); });
        return pd::make_series(arr, c.index(), c.name());
    }
    nb::object delta = data.attr("diff")();
    nb::object zero = py_int(0);
    nb::object gain = delta.attr("where")(pd::compare(delta, zero, Py_GT), zero);
    nb::object loss = pd::negate(delta.attr("where")(pd::compare(delta, zero, Py_LT), zero));
    nb::object avg_gain = gain.attr("rolling")("window"_a = period.obj).attr("mean")();
    nb::object avg_loss = loss.attr("rolling")("window"_a = period.obj).attr("mean")();
    nb::object rs = binop(avg_gain, avg_loss, PyNumber_TrueDivide);
    nb::object hundred = py_int(100);
    nb::object denom = binop(py_int(1), rs, PyNumber_Add);
    return binop(hundred, binop(hundred, denom, PyNumber_TrueDivide), PyNumber_Subtract);
}

// ---------------------------------------------------------------- MACD

static nb::object MACD(nb::handle data, nb::handle fast_h, nb::handle slow_h, nb::handle signal_h) {
    const Period fast("fast_period", fast_h);
    const Period slow("slow_period", slow_h);
    const Period signal("signal_period", signal_h);
    nb::object ema = g_globals.get("EMA");
    pd::Column c;
    if (ema.ptr() == g_ema && fast.at_least_one() && slow.at_least_one() && signal.at_least_one() &&
        c.bind(data)) {
        const double af = default_alpha(fast), as = default_alpha(slow), asig = default_alpha(signal);
        const size_t n = c.size();
        double *macd;
        const std::vector<nb::object> rows = pd::new_f64_rows(3, n, &macd);
        const nb::object &macd_arr = rows[0], &sig_arr = rows[1], &hist_arr = rows[2];
        double *sig = macd + n, *hist = macd + 2 * n;
        const core::MacdRows out{nullptr, nullptr, macd, sig, hist};
        pd::unlocked(n, [&] {
            c.visit([&](const auto &x) {
                core::ewm_macd(x, n, core::ewm_com_from_alpha(af), core::ewm_com_from_alpha(as),
                               core::ewm_com_from_alpha(asig), out);
            });
        });
        nb::object index = c.index(), name = c.name();
        return nb::make_tuple(pd::make_series(macd_arr, index, name), pd::make_series(sig_arr, index, name),
                              pd::make_series(hist_arr, index, name));
    }
    nb::object ema_fast = ema(data, fast.obj);
    nb::object ema_slow = ema(data, slow.obj);
    nb::object macd_line = binop(ema_fast, ema_slow, PyNumber_Subtract);
    nb::object signal_line = ema(macd_line, signal.obj);
    nb::object histogram = binop(macd_line, signal_line, PyNumber_Subtract);
    return nb::make_tuple(macd_line, signal_line, histogram);
}

// ---------------------------------------------------------------- Bollinger bands

static nb::object BollingerBands(nb::handle data, nb::handle period_h, nb::handle std_dev_h) {
    const Period period("period", period_h);
    double k = rt::arg_float("std_dev", std_dev_h);
    nb::object sma = g_globals.get("SMA");
    pd::Column c;
    if (sma.ptr() == g_sma && kernel_window(period) && c.bind(data)) {
        const int64_t w = period.v;
        const size_t n = c.size();
        double *upper;
        const std::vector<nb::object> rows = pd::new_f64_rows(3, n, &upper);
        const nb::object &upper_arr = rows[0], &middle_arr = rows[1], &lower_arr = rows[2];
        double *middle = upper + n, *lower = upper + 2 * n;
        pd::unlocked(n, [&] {
            c.visit([&](const auto &x) { core::rolling_bands(x, n, w, k, middle, nullptr, upper, lower); });
        });
        nb::object index = c.index(), name = c.name();
        return nb::make_tuple(pd::make_series(upper_arr, index, name),
                              pd::make_series(middle_arr, index, name),
                              pd::make_series(lower_arr, index, name));
    }
    nb::object middle = sma(data, period.obj);
    nb::object sd = data.attr("rolling")("window"_a = period.obj).attr("std")();
    nb::object width = binop(sd, nb::float_(k), PyNumber_Multiply);
    nb::object upper = binop(middle, width, PyNumber_Add);
    nb::object lower = binop(middle, width, PyNumber_Subtract);
    return nb::make_tuple(upper, middle, lower);
}

// ---------------------------------------------------------------- documentation

constexpr const char *kSmaDoc =
    "Simple Moving Average.\n\n"
    "Args:\n"
    "    data: price series (pandas Series).\n"
    "    period: window length, an integer (other numbers are truncated).\n\n"
    "Returns:\n"
    "    Series of the rolling mean over `period` values; the first `period` - 1\n"
    "    positions, and every window holding a missing value, are NaN.\n";
constexpr const char *kEmaDoc =
    "Exponential Moving Average.\n\n"
    "Args:\n"
    "    data: price series (pandas Series).\n"
    "    period: span of the average, an integer; gives alpha = 2 / (period + 1).\n"
    "    alpha: smoothing factor (default None: derived from `period`); when given,\n"
    "        `period` is not used.\n\n"
    "Returns:\n"
    "    Series of the exponentially weighted mean (adjust=False), starting at the\n"
    "    first value.\n";
constexpr const char *kVwapDoc =
    "Volume Weighted Average Price.\n\n"
    "Args:\n"
    "    df: DataFrame holding a price column and a volume column.\n"
    "    price_col: name of the price column (default \"price\").\n"
    "    volume_col: name of the volume column (default \"volume\").\n\n"
    "Returns:\n"
    "    Series of the running volume-weighted average price from the first row.\n\n"
    "Raises:\n"
    "    ValueError: when either column is missing.\n";
constexpr const char *kRsiDoc =
    "Relative Strength Index.\n\n"
    "Args:\n"
    "    data: price series (pandas Series).\n"
    "    period: window of the simple rolling means of gains and losses (default 14).\n\n"
    "Returns:\n"
    "    Series of RSI values from 0 to 100; NaN where the window is not yet full.\n";
constexpr const char *kMacdDoc =
    "Moving Average Convergence Divergence.\n\n"
    "Args:\n"
    "    data: price series (pandas Series).\n"
    "    fast_period: span of the fast EMA (default 12).\n"
    "    slow_period: span of the slow EMA (default 26).\n"
    "    signal_period: span of the signal line's EMA (default 9).\n\n"
    "Returns:\n"
    "    Tuple (macd_line, signal_line, histogram) of Series.\n";
constexpr const char *kBollingerDoc =
    "Bollinger Bands.\n\n"
    "Args:\n"
    "    data: price series (pandas Series).\n"
    "    period: window of the moving average and deviation (default 20).\n"
    "    std_dev: width of the bands in sample standard deviations (default 2.0).\n\n"
    "Returns:\n"
    "    Tuple (upper, middle, lower) of Series.\n";

// A module-level function whose __doc__ is exactly `doc` (nanobind would put
// its own signature line first) and whose calls are bound as Python binds
// them: a missing, surplus, doubled or unknown argument raises TypeError in
// the interpreter's words. `names` are the parameters, the first `required`
// of them without default; `defaults` the values of the others.
template <typename F, typename... Extra>
static nb::object function(const char *name, const char *doc, std::initializer_list<const char *> names,
                           size_t required, nb::tuple defaults, F f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(f, nb::name(name), extra...);
    return rt::wrap_method(rt::signed_function(fn, name, names, required, std::move(defaults)), kModule, name,
                           doc);
}

}  // namespace talvex::indicators

NB_MODULE(indicators, m) {
    using namespace talvex::indicators;
    m.doc() = "Technical indicators over pandas series: SMA, EMA, VWAP, RSI, MACD, BollingerBands.";
    g_globals.bind(m);

    nb::object sma = function("SMA", kSmaDoc, {"data", "period"}, 2, nb::tuple(), &SMA, "data"_a.none(),
                              "period"_a.none());
    nb::object ema = function("EMA", kEmaDoc, {"data", "period", "alpha"}, 2, nb::make_tuple(nb::none()),
                              &EMA, "data"_a.none(), "period"_a.none(), "alpha"_a.none() = nb::none());
    nb::object vwap =
        function("VWAP", kVwapDoc, {"df", "price_col", "volume_col"}, 1, nb::make_tuple("price", "volume"),
                 &VWAP, "df"_a.none(), "price_col"_a.none() = "price", "volume_col"_a.none() = "volume");
    nb::object rsi = function("RSI", kRsiDoc, {"data", "period"}, 1, nb::make_tuple(14), &RSI,
                              "data"_a.none(), "period"_a.none() = 14);
    nb::object macd = function("MACD", kMacdDoc, {"data", "fast_period", "slow_period", "signal_period"}, 1,
                               nb::make_tuple(12, 26, 9), &MACD, "data"_a.none(), "fast_period"_a.none() = 12,
                               "slow_period"_a.none() = 26, "signal_period"_a.none() = 9);
    nb::object bb =
        function("BollingerBands", kBollingerDoc, {"data", "period", "std_dev"}, 1, nb::make_tuple(20, 2.0),
                 &BollingerBands, "data"_a.none(), "period"_a.none() = 20, "std_dev"_a.none() = 2.0);
    g_sma = sma.inc_ref().ptr();  // deliberately leaked: identity tests only
    g_ema = ema.inc_ref().ptr();
    m.attr("SMA") = sma;
    m.attr("EMA") = ema;
    m.attr("VWAP") = vwap;
    m.attr("RSI") = rsi;
    m.attr("MACD") = macd;
    m.attr("BollingerBands") = bb;
    nb::list all;
    for (const char *name : {"SMA", "EMA", "VWAP", "RSI", "MACD", "BollingerBands"}) all.append(name);
    m.attr("__all__") = all;
}
