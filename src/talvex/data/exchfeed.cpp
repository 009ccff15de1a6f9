// Random-walk mock of the market-data provider for paper trading: each quote
// moves the symbol's last price by a small random step (never below 1.0), a
// history is 100 bars scattered around the current price. Randomness comes
// from the interpreter's shared `random` generator, so random.seed() makes
// runs repeatable.
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::exchfeed {
constexpr const char *kModule = "talvex.data.exchfeed";
constexpr const char *kCls = "PSXDataProvider";
// Starting price for a symbol that last_prices does not hold. The lookup does not change case, so
// "ogdc" starts here at 100.0 although "OGDC" is known.
constexpr double kUnknownPrice = 100.0;
constexpr double kFloor = 1.0;

// Looks up the module's attributes by name at each call. NB_MODULE binds it first, because the
// functions below depend on it.
rt::Globals G;

// The time carries the UTC zone, so get_quote's isoformat() text ends in +00:00 and get_history's
// date() is the UTC day, not the local one.
static nb::object now_utc() { return G.get("datetime").attr("now")(G.get("timezone").attr("utc")); }

// When the result is not a number this returns -1.0 and leaves the Python error pending, so
// callers check PyErr_Occurred() right after the call.
static double uniform(double a, double b) {
    return PyFloat_AsDouble(G.get("random").attr("uniform")(a, b).ptr());
}

// The symbol's last price, or 100.0 for a symbol not seen yet.
static double last_price(nb::handle self, nb::handle symbol) {
    nb::object prices = self.attr("last_prices");
    nb::object v = prices.attr("get")(symbol, kUnknownPrice);
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is PyFloat_AsDouble's error mark but could also be a stored value, so only a pending
    // error makes it a failure.
    if (d == -1.0 && PyErr_Occurred()) rt::throw_current();
    return d;
}

// Every instance gets its own dict, so two providers keep separate prices even though they draw
// from the same generator.
static void init(nb::handle self) {
    nb::dict prices;
    prices["OGDC"] = 95.5;
    nb::setattr(self, "last_prices", prices);
}

static nb::dict get_quote(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    double last = last_price(self, symbol);
    double change = uniform(-0.5, 0.5);
    if (PyErr_Occurred()) rt::throw_current();
    // The floor applies after the step: a last price of 1.2 with a step of -0.4 gives 0.8, which
    // becomes 1.0.
    double price = std::max(last + change, kFloor);
    // Storing the floored price is what makes this a walk, since the next quote starts from it.
    self.attr("last_prices")[symbol] = price;
    // Bid and ask lie half a spread, 0.05 %, either side of the price: at 95.8 the spread is
    // 0.0958, so bid is 95.7521 and ask 95.8479.
    double spread = price * 0.001;
    nb::dict q;
    q["symbol"] = symbol;
    q["last_price"] = price;
    q["bid"] = price - spread / 2;
    q["ask"] = price + spread / 2;
    q["timestamp"] = now_utc().attr("isoformat")();
    return q;
}

// Reads last_prices but never writes it, so asking for a history does not move the next quote. It
// does draw from the shared generator, which shifts later random values in a seeded run.
static nb::list get_history(nb::handle self, nb::handle symbol, nb::handle start_date, nb::handle end_date) {
    rt::arg_str("symbol", symbol);
    double base = last_price(self, symbol);
    nb::list rows;
    for (int i = 0; i < 100; ++i) {
        double u = uniform(-0.02, 0.02);
        if (PyErr_Occurred()) rt::throw_current();
        // Each bar is drawn from the same base and not from the bar before. With base 95.5 and u =
        // 0.02 the price is 97.41, high 98.3841 and low 96.4359.
        double price = base * (1 + u);
        nb::dict row;
        row["date"] = now_utc().attr("date")();
        row["open"] = price;
        row["high"] = price * 1.01;
        row["low"] = price * 0.99;
        row["close"] = price;
        // randint includes both ends. Each bar draws its price first and its volume second;
        // swapping the two changes what a given seed produces.
        row["volume"] = G.get("random").attr("randint")(100000, 1000000);
        rows.append(row);
    }
    return rows;
}

// Arguments are still checked, so a wrong type can be reported even though the answer is None.
static nb::object get_bars(nb::handle self, nb::handle symbol, nb::handle timeframe, nb::handle limit) {
    rt::arg_str("symbol", symbol);
    rt::arg_str("timeframe", timeframe);
    rt::arg_int_object("limit", limit);  // any size, as int() takes it
    return nb::none();
}
}  // namespace talvex::exchfeed

NB_MODULE(exchfeed, m) {
    using namespace talvex;
    using namespace talvex::exchfeed;
    m.doc() = "Random-walk mock market-data provider (PSXDataProvider) for paper trading.";
    G.bind(m);
    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    // These attribute names are the ones G.get() asks for, so renaming one here breaks the
    // functions above.
    m.attr("random") = rt::import("random");
    nb::object base = rt::import("talvex.data.provider").attr("BaseDataProvider");
    m.attr("BaseDataProvider") = base;

    nb::dict ns;
    ns["__doc__"] = "Mock provider inventing prices in memory: quotes walk randomly from the last price "
                    "(OGDC starts at 95.5, unknown symbols at 100.0, never below 1.0).";
    nb::object none = nb::none();
    ns["__init__"] = rt::signed_method(kModule, kCls, "__init__", "Start with last_prices {'OGDC': 95.5}.", {"self"},
                                       1, nb::tuple(), init, "self"_a);
    ns["get_quote"] = rt::signed_method(kModule, kCls, "get_quote",
                                        "Next random quote of `symbol`: symbol, last_price, bid, ask, timestamp "
                                        "(UTC ISO 8601); updates last_prices.",
                                        {"self", "symbol"}, 2, nb::tuple(), get_quote, "self"_a, "symbol"_a.none());
    // The 2 counts the parameters without a default, and the tuple after it holds the defaults of
    // the rest. The annotations at the end repeat those defaults, so change both together.
    ns["get_history"] = rt::signed_method(
        kModule, kCls, "get_history",
        "100 bars around the symbol's current price, each with date (today, UTC), open, high, low, close, "
        "volume; the dates are ignored and last_prices is not changed.",
        {"self", "symbol", "start_date", "end_date"}, 2, nb::make_tuple(none, none), get_history, "self"_a,
        "symbol"_a.none(), "start_date"_a.none() = none, "end_date"_a.none() = none);
    ns["get_bars"] = rt::signed_method(kModule, kCls, "get_bars", "Not provided by the mock: returns None.",
                                       {"self", "symbol", "timeframe", "limit"}, 2, nb::make_tuple("1min", 100),
                                       get_bars, "self"_a, "symbol"_a.none(), "timeframe"_a.none() = "1min",
                                       "limit"_a.none() = 100);
    // The last argument is the base's own metaclass. Python refuses a subclass whose metaclass
    // does not derive from that of its base.
    m.attr(kCls) = rt::make_class(kModule, kCls, nb::make_tuple(base), ns, nb::handle((PyObject *)Py_TYPE(base.ptr())));
    m.attr("__all__") = nb::make_tuple(kCls);
}
