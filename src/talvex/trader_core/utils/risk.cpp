// Risk figures for user programs: Sharpe and Sortino ratios, volatility,
// maximum drawdown and period returns over plain lists of numbers.
//
// The figures are computed with the interpreter's own arithmetic and the
// `statistics` module (exact mean, sample standard deviation), so ints,
// floats, Fractions and Decimals behave exactly as they would in Python code;
// ratios and the volatility are rounded with Python's round().  A figure that
// cannot be formed (too few values, zero deviation, a negative number of
// periods per year) is None rather than an error.
#include <vector>

#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::risk {

// statistics.mean / statistics.stdev and builtins.round, fetched once and
// deliberately leaked (they live as long as the interpreter).
struct Funcs {
    PyObject *mean = nullptr;
    PyObject *stdev = nullptr;
    PyObject *round = nullptr;
};
// Filled while the module is initialised, before the functions that use it are registered. The
// calls below use the pointers without testing them for null.
static Funcs g_funcs;

// Turns a C-API result into an owned object, or throws the pending Python error if it is null. It
// takes over the reference, so it may be given new references only; a borrowed one would be
// released once too often.
static nb::object check(PyObject *r) {
    if (!r) rt::throw_current();
    return nb::steal(r);
}
static nb::object call1(PyObject *fn, nb::handle arg) {
    return check(PyObject_CallOneArg(fn, arg.ptr()));
}
static nb::object sub(nb::handle a, nb::handle b) {
    return check(PyNumber_Subtract(a.ptr(), b.ptr()));
}
static nb::object mul(nb::handle a, nb::handle b) {
    return check(PyNumber_Multiply(a.ptr(), b.ptr()));
}
static nb::object div(nb::handle a, nb::handle b) {
    return check(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// A comparison can run Python code and fail, which the C API reports as -1; without the test an
// error would pass for true. With NaN on either side the order comparisons used here are false.
static bool cmp(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rt::throw_current();
    return r != 0;
}
static nb::object py_round(nb::handle x, int digits) {
    PyObject *args[2] = {x.ptr(), nb::int_(digits).ptr()};
    return check(PyObject_Vectorcall(g_funcs.round, args, 2, nullptr));
}
// float(x): ratios and the volatility are always floats.
static nb::object as_float(nb::handle x) {
    // Only an exact float is passed through; Fractions, Decimals and subclasses of float are
    // converted.
    if (PyFloat_CheckExact(x.ptr())) return nb::borrow(x);
    return check(PyNumber_Float(x.ptr()));
}

// An int 0 compares with ints, floats, Fractions and Decimals alike, so one shared object serves
// all the sign tests. The handle is borrowed and callers must not release it.
static nb::handle zero() {
    static PyObject *z = PyLong_FromLong(0);  // deliberately leaked
    return z;
}

// (annual mean - rf) / (deviation * ppy ** 0.5), rounded; None where undefined.
// A negative ppy has no real square root: no figure.
static nb::object annualised_ratio(nb::handle mean, nb::handle deviation, double risk_free_rate,
                                   nb::handle periods) {
    // Equal returns have no spread to divide by. Testing here also settles the case before the
    // number of periods is looked at.
    if (cmp(deviation, zero(), Py_EQ)) return nb::none();
    if (cmp(periods, zero(), Py_LT)) return nb::none();
    nb::object annual_return = mul(mean, periods);
    // Python's ** gives a complex number for a negative base and exponent 0.5, which is why
    // negative periods were turned away above. The root is a float, so a Decimal deviation raises
    // TypeError in the next product, as it would in Python.
    nb::object root = check(PyNumber_Power(periods.ptr(), nb::float_(0.5).ptr(), Py_None));
    nb::object annual_deviation = mul(deviation, root);
    // Catches periods of 0, where the root and so the product are 0.
    if (cmp(annual_deviation, zero(), Py_LE)) return nb::none();
    nb::object excess = sub(annual_return, nb::float_(risk_free_rate));
    // A mean of 0.001 and a deviation of 0.01 over 252 periods with a rate of 0 give 0.252 /
    // 0.158745, rounded to 1.5875.
    return as_float(py_round(div(excess, annual_deviation), 4));
}

static nb::object calculate_sharpe_ratio(nb::handle returns, nb::handle risk_free_rate,
                                         nb::handle periods_per_year) {
    // The three arguments are checked before the length, so a bad rate or period count raises even
    // when the list is too short for a figure.
    rt::check_list("returns", returns);
    double rf = rt::arg_float("risk_free_rate", risk_free_rate);
    nb::object ppy = rt::arg_int_object("periods_per_year", periods_per_year);
    // statistics.stdev raises with fewer than two values; returning here makes that case None.
    if (PyList_GET_SIZE(returns.ptr()) < 2) return nb::none();
    nb::object mean = call1(g_funcs.mean, returns);
    nb::object deviation = call1(g_funcs.stdev, returns);
    return annualised_ratio(mean, deviation, rf, ppy);
}

static nb::object calculate_sortino_ratio(nb::handle returns, nb::handle risk_free_rate,
                                          nb::handle periods_per_year) {
    rt::check_list("returns", returns);
    double rf = rt::arg_float("risk_free_rate", risk_free_rate);
    nb::object ppy = rt::arg_int_object("periods_per_year", periods_per_year);
    if (PyList_GET_SIZE(returns.ptr()) < 2) return nb::none();
    // Comparing items can run Python code that changes the list. The tuple fixes the items and
    // keeps them alive during the loop.
    nb::object items = check(PySequence_Tuple(returns.ptr()));
    nb::list downside;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        nb::handle r = PyTuple_GET_ITEM(items.ptr(), i);
        // Strictly below 0: a flat period is no loss and is left out, and so is NaN, for which the
        // comparison is false.
        if (cmp(r, zero(), Py_LT)) downside.append(r);
    }
    // Two returns in total are not enough; the deviation below is taken over the losses alone and
    // needs two of them.
    if (nb::len(downside) < 2) return nb::none();
    nb::object mean = call1(g_funcs.mean, returns);
    // The mean covers the whole list, the deviation only the losses, measured around their own
    // mean. For 0.02, -0.01 and -0.03 the deviation is that of -0.01 and -0.03, about 0.01414. Two
    // equal losses give 0 and so None.
    nb::object deviation = call1(g_funcs.stdev, downside);
    return annualised_ratio(mean, deviation, rf, ppy);
}

static nb::object calculate_volatility(nb::handle returns, nb::handle periods_per_year) {
    rt::check_list("returns", returns);
    nb::object ppy = rt::arg_int_object("periods_per_year", periods_per_year);
    if (PyList_GET_SIZE(returns.ptr()) < 2) return nb::none();
    // Computed before the sign of the periods is tested, so items that statistics refuses raise
    // even where the result would be None.
    nb::object deviation = call1(g_funcs.stdev, returns);
    if (cmp(ppy, zero(), Py_LT)) return nb::none();
    nb::object root = check(PyNumber_Power(ppy.ptr(), nb::float_(0.5).ptr(), Py_None));
    // A deviation of 0.01 over 252 periods gives 0.1587. Unlike the ratios, 0 periods give 0.0
    // here, as nothing is divided by the root.
    return as_float(py_round(mul(deviation, root), 4));
}

static nb::object calculate_max_drawdown(nb::handle portfolio_values) {
    rt::check_list("portfolio_values", portfolio_values);
    // A tuple again, because the comparisons and arithmetic below may run Python code while the
    // loop holds borrowed items.
    nb::object values = check(PySequence_Tuple(portfolio_values.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    nb::dict result;
    if (n < 2) {
        // A single value is its own peak and trough; an empty list reports 0.0 for both. The
        // indices are 0 in either case, so for an empty list they point at no item.
        nb::object v = n == 1 ? nb::borrow(PyTuple_GET_ITEM(values.ptr(), 0)) : nb::object(nb::float_(0.0));
        result["max_drawdown"] = 0.0;
        result["max_drawdown_pct"] = 0.0;
        result["peak_value"] = v;
        result["trough_value"] = v;
        result["peak_index"] = 0;
        result["trough_index"] = 0;
        return result;
    }
    nb::object peak = nb::borrow(PyTuple_GET_ITEM(values.ptr(), 0));
    // A series that does not fall keeps this start: 1, 2, 3 reports a trough of 1 at index 0 and a
    // drawdown of 0.0.
    nb::object trough = peak;
    Py_ssize_t peak_index = 0, trough_index = 0;
    nb::object max_dd = nb::float_(0.0), max_dd_pct = nb::float_(0.0);
    nb::object hundred = nb::int_(100);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle value = PyTuple_GET_ITEM(values.ptr(), i);
        // Strictly greater, so when a high is reached again the index stays at its first
        // occurrence.
        if (cmp(value, peak, Py_GT)) {
            peak = nb::borrow(value);
            peak_index = i;
        }
        // Taken after the peak has been updated, so a new high gives a fall of 0 and not a
        // negative one.
        nb::object dd = sub(peak, value);
        // The percentage is formed only over a positive peak; at 0 the division would fail, and
        // below 0 its sign would be reversed.
        nb::object dd_pct =
            cmp(peak, zero(), Py_GT) ? mul(div(dd, peak), hundred) : nb::object(nb::float_(0.0));
        // The largest fall is chosen by amount, and its percentage goes with it. For 100, 50,
        // 1000, 900 the falls are 50 (50 %) and 100 (10 %), so the result is 100 with 10 % and a
        // trough of 900 at index 3. Of equal falls the first stays.
        if (cmp(dd, max_dd, Py_GT)) {
            max_dd = dd;
            max_dd_pct = dd_pct;
            trough = nb::borrow(value);
            trough_index = i;
        }
    }
    result["max_drawdown"] = max_dd;
    // Rounded once at the end; the amount above is returned unrounded.
    result["max_drawdown_pct"] = py_round(max_dd_pct, 2);
    result["peak_value"] = peak;
    result["trough_value"] = trough;
    result["peak_index"] = peak_index;
    result["trough_index"] = trough_index;
    return result;
}

static nb::object calculate_returns(nb::handle portfolio_values) {
    rt::check_list("portfolio_values", portfolio_values);
    nb::object values = check(PySequence_Tuple(portfolio_values.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    nb::list out;
    // Starts at the second value, so an empty list or a single value gives an empty result.
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::handle prev = PyTuple_GET_ITEM(values.ptr(), i - 1);
        // A skipped step leaves no placeholder, so the result can be shorter than n - 1 and its
        // positions need not match the input. The values 100, 110, 0, 50 give 0.1 and -1.0; the
        // step from 0 to 50 is missing.
        if (!cmp(prev, zero(), Py_GT)) continue;  // no return from a zero or negative value
        out.append(div(sub(PyTuple_GET_ITEM(values.ptr(), i), prev), prev));
    }
    return out;
}

// A module-level function whose __doc__ is exactly `doc`, whose signature
// inspect can read (a bare nanobind function offers neither) and whose calls
// are bound as Python binds them (a missing, surplus, doubled or unknown
// argument raises TypeError in the interpreter's words). `names` are the
// parameters, the first one required; `defaults` the values of the others.
template <typename F, typename... Extra>
static nb::object function(const char *name, const char *doc, std::initializer_list<const char *> names,
                           nb::tuple defaults, F f, const Extra &...extra) {
    // `extra` holds nanobind's own argument annotations, whose defaults repeat those in
    // `defaults`. The two must be kept in step, or the signature shown and the value used could
    // differ.
    nb::object fn = nb::cpp_function(f, nb::name(name), extra...);
    return rt::wrap_method(rt::signed_function(fn, name, names, 1, std::move(defaults)),
                           "talvex.trader_core.utils.risk", name, doc);
}

}  // namespace talvex::risk

NB_MODULE(risk, m) {
    talvex::rt::install_error_texts();
    using namespace talvex::risk;
    namespace rt = talvex::rt;
    m.doc() = "Risk ratios over lists of returns or portfolio values: Sharpe, Sortino, drawdown, volatility.";
    nb::object statistics = rt::import("statistics");
    // release() gives up ownership without dropping the reference, so the pointer stays valid
    // after the temporary object is gone.
    g_funcs.mean = nb::object(statistics.attr("mean")).release().ptr();
    g_funcs.stdev = nb::object(statistics.attr("stdev")).release().ptr();
    g_funcs.round = nb::object(rt::import("builtins").attr("round")).release().ptr();

    // The names, the defaults and the annotations follow the parameter order of the C++ function.
    // .none() lets a None through the binding, so the function's own argument checks get to judge
    // it.
    m.attr("calculate_sharpe_ratio") = function(
        "calculate_sharpe_ratio",
        "Annualised Sharpe ratio of per-period fractional returns.\n\n"
        "(mean * periods_per_year - risk_free_rate) / (stdev * periods_per_year ** 0.5),\n"
        "with the sample standard deviation, rounded to 4 decimals. None with fewer\n"
        "than 2 returns, a zero deviation or a negative periods_per_year.",
        {"returns", "risk_free_rate", "periods_per_year"}, nb::make_tuple(0.0, 252), &calculate_sharpe_ratio,
        "returns"_a.none(), "risk_free_rate"_a.none() = 0.0, "periods_per_year"_a.none() = 252);
    m.attr("calculate_sortino_ratio") = function(
        "calculate_sortino_ratio",
        "Annualised Sortino ratio: like the Sharpe ratio, but divided by the sample\n"
        "standard deviation of the negative returns. None with fewer than 2 returns,\n"
        "fewer than 2 negative returns, a zero deviation or a negative periods_per_year.",
        {"returns", "risk_free_rate", "periods_per_year"}, nb::make_tuple(0.0, 252), &calculate_sortino_ratio,
        "returns"_a.none(), "risk_free_rate"_a.none() = 0.0, "periods_per_year"_a.none() = 252);
    // One required parameter, hence the empty tuple of defaults.
    m.attr("calculate_max_drawdown") =
        function("calculate_max_drawdown",
                 "Largest fall from a running peak of a value series.\n\n"
                 "Returns a dict with max_drawdown, max_drawdown_pct (rounded to 2 decimals),\n"
                 "peak_value, trough_value, peak_index and trough_index.",
                 {"portfolio_values"}, nb::tuple(), &calculate_max_drawdown, "portfolio_values"_a.none());
    // There is no risk-free rate here, so the single default belongs to periods_per_year.
    m.attr("calculate_volatility") =
        function("calculate_volatility",
                 "Annualised volatility: sample standard deviation * periods_per_year ** 0.5,\n"
                 "rounded to 4 decimals. None with fewer than 2 returns or a negative\n"
                 "periods_per_year.",
                 {"returns", "periods_per_year"}, nb::make_tuple(252), &calculate_volatility,
                 "returns"_a.none(), "periods_per_year"_a.none() = 252);
    m.attr("calculate_returns") =
        function("calculate_returns",
                 "Fractional period returns of a value series; steps from a value of 0 "
                 "or\nbelow are skipped.",
                 {"portfolio_values"}, nb::tuple(), &calculate_returns, "portfolio_values"_a.none());
    nb::list all;
    // Names are listed by hand; a function registered above but missing here is not picked up by a
    // star import.
    for (const char *name : {"calculate_sharpe_ratio", "calculate_sortino_ratio", "calculate_max_drawdown",
                             "calculate_volatility", "calculate_returns"})
        all.append(name);
    m.attr("__all__") = all;
}
