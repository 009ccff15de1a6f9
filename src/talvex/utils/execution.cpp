// Stand-alone simulation of a market order's fill from a quote dictionary:
// a price moved by slippage and spread, a random delay that is only reported
// (nothing waits), and a flat commission. Money values are rounded with the
// PKR helpers of talvex.utils.currency. Stateless; nothing is logged.
#include "core/fillmath.hpp"
#include "rt/ascii_text.hpp"
#include "rt/global_name.hpp"
#include "rt/mapget.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::execution {
constexpr const char *kModule = "talvex.utils.execution";
// A fraction, not a percentage. It is the default for both slippage and spread, so with both left
// alone a buy at base 100 is priced at 100 x 1.002 = 100.20.
constexpr double kDefaultFraction = 0.001;
rt::Globals G;
// Each name must match an attribute that the module init sets. Every use goes through get(G),
// which is how a rebound helper takes effect.
static rt::GlobalName kFormatPkr("format_pkr"), kFormatPrice("format_price"), kRandom("random"),
    kPriceFn("calculate_execution_price"), kDelayFn("simulate_execution_delay"),
    kCommissionFn("calculate_commission");

// The module's own helpers as first bound. execute_market_order calls them
// through the module globals; while a global still holds its original it takes
// the direct C++ path, and a replacement (a test's patch) is called instead.
struct Own {
    // Compared by address only, never called through. They are null until the end of the module
    // init fills them in.
    PyObject *price = nullptr, *delay = nullptr, *commission = nullptr;
};
static Own own;  // deliberately leaked references: they live as long as the module

// Runs before any use of the side's text: side_is and the %U in price_for's message both need a
// real str. Subclasses of str pass; whether the word is buy or sell is judged later, in price_for.
static void check_side(nb::handle side) {
    if (!PyUnicode_Check(side.ptr())) rt::raise_arg_type("side", "str", side);
}

// side.lower() == word.
static bool side_is(nb::handle side, const char *word) {
    // An empty optional means the quick comparison gave no answer, and Python's own lower() then
    // decides.
    if (auto ascii = rt::ascii_equals_nocase(side, word)) return *ascii;
    return side.attr("lower")().equal(nb::str(word));
}

// Rounds through whichever helper the module global holds now. A replacement must return something
// that casts to a double, otherwise the cast throws.
static double money(const rt::GlobalName &helper, double value) {
    return nb::cast<double>(helper.get(G)(value));
}

static double as_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legitimate value, so only a pending Python error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
    return v;
}

// Expects a side that check_side has passed. The two fractions are added before the price moves,
// so they do not compound: a sell at base 250 with 0.001 and 0.001 gives 250 x 0.998 = 249.50.
static double price_for(double base, nb::handle side, double slippage, double spread) {
    bool buy = side_is(side, "buy");
    if (!buy && !side_is(side, "sell")) {
        // The side as the caller wrote it, not lower-cased.
        nb::object msg = nb::steal(PyUnicode_FromFormat("Invalid side: %U. Must be 'buy' or 'sell'", side.ptr()));
        if (!msg.is_valid()) rt::throw_current();
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        rt::throw_current();
    }
    return money(kFormatPrice, core::fill::slipped_price(base, buy, slippage + spread));
}

static double calculate_execution_price(nb::handle base_price, nb::handle side, nb::handle slippage_pct,
                                        nb::handle spread_pct) {
    // Arguments are checked in signature order, so the first bad one decides the error. An unknown
    // side word is reported only after all four types have passed.
    double base = rt::arg_float("base_price", base_price);
    check_side(side);
    double slippage = rt::arg_float("slippage_pct", slippage_pct);
    double spread = rt::arg_float("spread_pct", spread_pct);
    return price_for(base, side, slippage, spread);
}

// random.randint(min_ms, max_ms) / 1000.0 from the process-wide generator,
// reached through the module's `random` global at each call. The bounds are
// Python ints of any size.
static double delay_seconds(nb::handle min_ms, nb::handle max_ms) {
    nb::object drawn = kRandom.get(G).attr("randint")(min_ms, max_ms);
    // Dividing by a float keeps fractions of a second: a draw of 250 gives 0.25. An int too large
    // for a double raises OverflowError here.
    nb::object seconds = nb::steal(PyNumber_TrueDivide(drawn.ptr(), nb::float_(1000.0).ptr()));
    if (!seconds.is_valid()) rt::throw_current();
    return as_double(seconds);
}

static double simulate_execution_delay(nb::handle min_ms, nb::handle max_ms) {
    nb::object lo = rt::arg_int_object("min_ms", min_ms);
    nb::object hi = rt::arg_int_object("max_ms", max_ms);
    return delay_seconds(lo, hi);
}

static double calculate_commission(nb::handle order_value, nb::handle commission_per_trade) {
    // Converted only for its type check; the result is dropped because the fee does not depend on
    // the order's size.
    rt::arg_float("order_value", order_value);
    double fee = rt::arg_float("commission_per_trade", commission_per_trade);
    return money(kFormatPkr, fee);
}

static nb::object quote_get(nb::handle quote, const char *key) {
    // A missing key and a stored None look the same to the caller, and base_of treats both as no
    // price.
    return rt::mapping_get(quote, key, nb::none());  // a dict subclass through its own get()
}

// quote[key] when present and true, else quote.get("last_price"). The value
// is owned before its __bool__ runs, which may change the quote.
static nb::object base_of(nb::handle quote, const char *key) {
    // A zero price counts as absent: {"ask": 0, "last_price": 99.5} gives 99.5 for a buy. The
    // last_price fallback is returned untested, so a 0 there stands and only None means that no
    // price was found.
    nb::object v = quote_get(quote, key);
    if (!v.is_none() && rt::arg_bool(v)) return v;
    return quote_get(quote, "last_price");
}

// Checks the argument types first, then works out price, commission and delay in that order. An
// error in an earlier stage therefore hides one in a later stage, such as a delay tuple that is
// too short.
static nb::dict execute_market_order(nb::handle quote, nb::handle side, nb::handle qty, nb::handle slippage_pct,
                                     nb::handle commission_per_trade, nb::handle execution_delay_ms) {
    if (!PyDict_Check(quote.ptr())) rt::raise_arg_type("quote", "dict", quote);
    check_side(side);
    nb::object quantity = rt::arg_int_object("qty", qty);
    double slippage = rt::arg_float("slippage_pct", slippage_pct);
    double fee = rt::arg_float("commission_per_trade", commission_per_trade);
    if (!PyTuple_Check(execution_delay_ms.ptr())) rt::raise_arg_type("execution_delay_ms", "tuple", execution_delay_ms);

    // Any side other than buy reads the bid here; on the direct path price_for then rejects a word
    // that is not sell.
    bool buy = side_is(side, "buy");
    nb::object base_price = base_of(quote, buy ? "ask" : "bid");
    if (base_price.is_none()) rt::raise_value_error("Quote must contain 'last_price', 'bid', or 'ask'");

    // The spread is left at its default.
    nb::object price_fn = kPriceFn.get(G);
    // A replacement receives the caller's original objects and no spread argument, so its own
    // default spread applies. The direct path converts the base price itself.
    double execution_price =
        price_fn.ptr() == own.price
            ? price_for(rt::arg_float("base_price", base_price), side, slippage, kDefaultFraction)
            : as_double(price_fn(base_price, side, slippage_pct));
    // Uses the already rounded unit price but stays unrounded itself until the report is built.
    double order_value = execution_price * as_double(quantity);

    nb::object commission_fn = kCommissionFn.get(G);
    double commission = commission_fn.ptr() == own.commission
                            ? money(kFormatPkr, fee)
                            : as_double(commission_fn(order_value, commission_per_trade));
    // A buyer pays the commission on top, a seller has it taken from the proceeds. For 10 units at
    // base 100 with default fractions and a fee of 5, a buy gives 1002 + 5 = 1007 and a sell 998 -
    // 5 = 993.
    double total = buy ? order_value + commission : order_value - commission;

    nb::tuple bounds = nb::borrow<nb::tuple>(execution_delay_ms);
    // Only the first two items are read; a longer tuple is accepted and the rest ignored.
    if (bounds.size() < 2) rt::raise(PyExc_IndexError, "tuple index out of range");
    nb::object delay_fn = kDelayFn.get(G);
    double delay = delay_fn.ptr() == own.delay
                       ? delay_seconds(rt::arg_int_object("min_ms", bounds[0]), rt::arg_int_object("max_ms", bounds[1]))
                       : as_double(delay_fn(bounds[0], bounds[1]));

    nb::dict report;
    report["execution_price"] = execution_price;
    // The fraction that was passed in, such as 0.001, not an amount of money.
    report["slippage_applied"] = slippage;
    report["commission"] = commission;
    report["total_cost"] = money(kFormatPkr, total);
    report["execution_delay"] = delay;
    // The object taken from the quote, neither converted nor rounded.
    report["base_price"] = base_price;
    report["order_value"] = money(kFormatPkr, order_value);
    return report;
}

// A module function with the interpreter's call errors and a signature that
// inspect can read.
template <typename F, typename... Extra>
static nb::object function(const char *name, std::initializer_list<const char *> names, size_t required,
                           nb::tuple defaults, const char *doc, F f, const Extra &...extra) {
    // Defaults are given twice, in the `defaults` tuple and in the nanobind arguments, and the two
    // must agree. `required` counts the leading names without a default: four names with 2
    // required need a tuple of two.
    nb::object fn = nb::cpp_function(f, nb::name(name), extra...);
    return rt::signed_function(fn, name, names, required, std::move(defaults), kModule, doc);
}

}  // namespace talvex::execution

NB_MODULE(execution, m) {
    using namespace talvex;
    using namespace talvex::execution;
    m.doc() = "Simulated market-order execution: slippage and spread, a random reported delay and a flat "
              "commission, rounded to 2 decimals in PKR.";
    G.bind(m);
    nb::object currency = rt::import("talvex.utils.currency");
    // These become this module's own globals: rebinding format_pkr or format_price here changes
    // the rounding, while rebinding the attribute in the currency module later does not replace
    // the object held here.
    m.attr("format_pkr") = currency.attr("format_pkr");
    m.attr("format_price") = currency.attr("format_price");
    m.attr("random") = rt::import("random");

    m.attr("calculate_execution_price") = function(
        "calculate_execution_price", {"base_price", "side", "slippage_pct", "spread_pct"}, 2,
        nb::make_tuple(kDefaultFraction, kDefaultFraction),
        "Execution price: base_price x (1 + slippage_pct + spread_pct) for a buy, x (1 - ...) for a sell\n"
        "(side compared in lower case), rounded to 2 decimals. Raises ValueError for another side.",
        &calculate_execution_price, "base_price"_a.none(), "side"_a.none(), "slippage_pct"_a.none() = kDefaultFraction,
        "spread_pct"_a.none() = kDefaultFraction);
    m.attr("simulate_execution_delay") = function(
        "simulate_execution_delay", {"min_ms", "max_ms"}, 0, nb::make_tuple(100, 500),
        "A random delay of min_ms..max_ms milliseconds (both included), returned in seconds; nothing waits.",
        &simulate_execution_delay, "min_ms"_a.none() = 100, "max_ms"_a.none() = 500);
    m.attr("calculate_commission") = function(
        "calculate_commission", {"order_value", "commission_per_trade"}, 1, nb::make_tuple(0.0),
        "The flat commission of one order, rounded to 2 decimals; the order value does not enter it.",
        &calculate_commission, "order_value"_a.none(), "commission_per_trade"_a.none() = 0.0);
    m.attr("execute_market_order") = function(
        "execute_market_order",
        {"quote", "side", "qty", "slippage_pct", "commission_per_trade", "execution_delay_ms"}, 3,
        nb::make_tuple(kDefaultFraction, 0.0, nb::make_tuple(100, 500)),
        "Simulate a market order against a quote: a buy is based on \"ask\", any other side on \"bid\",\n"
        "each falling back to \"last_price\". Returns a dict with execution_price, slippage_applied,\n"
        "commission, total_cost, execution_delay, base_price and order_value.",
        &execute_market_order, "quote"_a.none(), "side"_a.none(), "qty"_a.none(),
        "slippage_pct"_a.none() = kDefaultFraction, "commission_per_trade"_a.none() = 0.0,
        "execution_delay_ms"_a.none() = nb::make_tuple(100, 500));
    // Taken after the attributes are set, so the pointers match what a lookup returns. The extra
    // reference keeps each original alive after its global is rebound; without it, a new object
    // could reuse the address and be mistaken for the original.
    own.price = nb::object(m.attr("calculate_execution_price")).release().ptr();
    own.delay = nb::object(m.attr("simulate_execution_delay")).release().ptr();
    own.commission = nb::object(m.attr("calculate_commission")).release().ptr();
    m.attr("__all__") = nb::make_tuple("calculate_execution_price", "simulate_execution_delay",
                                       "calculate_commission", "execute_market_order");
}
