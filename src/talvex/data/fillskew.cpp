// Fill and mark prices of paper trading. A last-trade price gets a synthetic
// bid and ask 0.05 % around it (2 decimals); a quote dictionary is completed
// with that pair when its own bid or ask is unusable; a market-style fill
// takes the ask for a buy and the bid otherwise; a position is valued at the
// bid when long or flat and at the ask when short. Stateless; the only side
// effect is completing the caller's quote.
#include "core/fillmath.hpp"
#include "rt/ascii_text.hpp"
#include "rt/global_name.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::fillskew {
namespace fill = core::fill;
constexpr const char *kModule = "talvex.data.fillskew";
rt::Globals G;
static rt::GlobalName kSyntheticFn("synthetic_bid_ask_from_last"), kEnsureFn("ensure_bid_ask_on_quote");

// The module's own functions as first bound. The mark functions reach the
// completion and the synthetic pair through the module globals: while a
// global still holds its original the direct C++ path runs, and a replacement
// (a test's patch) is called instead.
struct Own {
    PyObject *synthetic = nullptr, *ensure = nullptr;
};
static Own own;  // deliberately leaked references: they live as long as the module

// Interned keys, deliberately leaked: they live as long as the process.
struct Keys {
    PyObject *price, *bid, *ask;
};
static const Keys &keys() {
    static const Keys k{PyUnicode_InternFromString("price"), PyUnicode_InternFromString("bid"),
                        PyUnicode_InternFromString("ask")};
    return k;
}

static double round_price(double x, int digits) { return rt::round_to(x, digits); }

static void check_quote(nb::handle quote) {
    if (!PyDict_Check(quote.ptr())) rt::raise_arg_type("quote", "dict", quote);
}

// float(quote.get(key) or 0): missing and false values read as 0.0, anything
// else converts like float() (numeric text included) or raises its error.
// A dict subclass is read through its own get().
static double read_value(nb::handle quote, PyObject *key) {
    nb::object v;
    if (PyDict_CheckExact(quote.ptr())) {
        PyObject *raw = PyDict_GetItemWithError(quote.ptr(), key);
        if (!raw) {
            if (PyErr_Occurred()) rt::throw_current();
            return 0.0;
        }
        if (PyFloat_CheckExact(raw)) return PyFloat_AS_DOUBLE(raw);
        // Own the value before its __bool__/__float__ run: they may change the quote.
        v = nb::borrow(raw);
    } else {
        v = quote.attr("get")(nb::handle(key));
    }
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) rt::throw_current();
    if (!truth) return 0.0;
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) rt::throw_current();
    return PyFloat_AS_DOUBLE(f.ptr());
}

static void store(nb::handle quote, PyObject *key, double value) {
    nb::object v = nb::steal(PyFloat_FromDouble(value));
    if (!v.is_valid() || PyObject_SetItem(quote.ptr(), key, v.ptr()) < 0) rt::throw_current();
}

// side.upper() == "BUY".
static bool is_buy(nb::handle side) {
    if (auto ascii = rt::ascii_equals_nocase(side, "buy")) return *ascii;
    return side.attr("upper")().equal(nb::str("BUY"));
}

static nb::tuple synthetic_bid_ask_from_last(nb::handle last) {
    double x = rt::arg_float("last", last);
    fill::BidAsk p = fill::synthetic_pair(x, round_price);
    return nb::make_tuple(p.bid, p.ask);
}

// synthetic_bid_ask_from_last(mid) through the module global, unpacked as
// exactly two numbers.
static fill::BidAsk synthetic(double mid) {
    nb::object fn = kSyntheticFn.get(G);
    if (fn.ptr() == own.synthetic) return fill::synthetic_pair(mid, round_price);
    nb::object pair = fn(mid);
    nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
    if (!items.is_valid()) rt::throw_current();
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                             : "too many values to unpack (expected 2)", n);
        rt::throw_current();
    }
    fill::BidAsk out{};
    out.bid = PyFloat_AsDouble(PyTuple_GET_ITEM(items.ptr(), 0));
    if (out.bid == -1.0 && PyErr_Occurred()) rt::throw_current();
    out.ask = PyFloat_AsDouble(PyTuple_GET_ITEM(items.ptr(), 1));
    if (out.ask == -1.0 && PyErr_Occurred()) rt::throw_current();
    return out;
}

struct Marks {
    double mid, bid, ask;
};

// Completes `quote` in place: with a positive "price" and an unusable bid or
// ask, both sides become the synthetic pair. Price, bid and ask are all read
// and converted before anything is written. Without a positive price the
// sides are read only when `read_sides` asks for them.
static Marks complete(nb::handle quote, bool read_sides) {
    const Keys &k = keys();
    Marks m{read_value(quote, k.price), 0.0, 0.0};
    if (m.mid <= 0.0 && !read_sides) return m;
    m.bid = read_value(quote, k.bid);
    m.ask = read_value(quote, k.ask);
    if (m.mid <= 0.0 || !fill::needs_pair(m.bid, m.ask)) return m;
    fill::BidAsk p = synthetic(m.mid);
    store(quote, k.bid, p.bid);
    store(quote, k.ask, p.ask);
    m.bid = p.bid;
    m.ask = p.ask;
    return m;
}

static nb::object ensure_bid_ask_on_quote(nb::handle quote) {
    check_quote(quote);
    complete(quote, false);
    return nb::borrow(quote);
}

// ensure_bid_ask_on_quote(quote) through the module global, then price, bid
// and ask of the completed quote.
static Marks completed(nb::handle quote) {
    nb::object fn = kEnsureFn.get(G);
    if (fn.ptr() == own.ensure) return complete(quote, true);
    fn(quote);
    const Keys &k = keys();
    Marks m{read_value(quote, k.price), 0.0, 0.0};
    m.bid = read_value(quote, k.bid);
    m.ask = read_value(quote, k.ask);
    return m;
}

static double pick(const Marks &m, bool want_ask) {
    return fill::pick_side(m.mid, m.bid, m.ask, want_ask, synthetic);
}

static double mark_execution_price(nb::handle quote, nb::handle side) {
    check_quote(quote);
    if (!PyUnicode_Check(side.ptr())) rt::raise_arg_type("side", "str", side);
    bool buy = is_buy(side);
    return pick(completed(quote), buy);
}

static double mark_to_market_price(nb::handle quote, nb::handle qty) {
    check_quote(quote);
    double q = rt::arg_float("qty", qty);
    return pick(completed(quote), q < 0.0);
}

// mark_to_market_price(quote, *, qty) bound by hand so that other call shapes
// fail with the interpreter's own wording.
[[noreturn]] static void call_error(const std::string &what) {
    rt::raise_type_error("mark_to_market_price() " + what);
}

static double mark_to_market_call(nb::args args, nb::kwargs kwargs) {
    size_t nargs = args.size();
    nb::handle quote = nargs ? nb::handle(args[0]) : nb::handle(), qty;
    for (auto [key, value] : kwargs) {
        if (nb::str("qty").equal(key)) {
            qty = value;
        } else if (nb::str("quote").equal(key)) {
            if (nargs) call_error("got multiple values for argument 'quote'");
            quote = value;
        } else {
            call_error("got an unexpected keyword argument '" + rt::str_of(key) + "'");
        }
    }
    if (nargs > 1) {
        std::string given = std::to_string(nargs);
        if (qty.is_valid()) given += " positional arguments (and 1 keyword-only argument)";
        call_error("takes 1 positional argument but " + given + (nargs == 1 ? " was" : " were") + " given");
    }
    if (!quote.is_valid()) call_error("missing 1 required positional argument: 'quote'");
    if (!qty.is_valid()) call_error("missing 1 required keyword-only argument: 'qty'");
    return mark_to_market_price(quote, qty);
}

}  // namespace talvex::fillskew

NB_MODULE(fillskew, m) {
    using namespace talvex;
    using namespace talvex::fillskew;
    m.doc() = "Fill and mark prices of paper trading: a synthetic bid/ask 0.05 % around the last price, "
              "quote completion, execution prices and mark-to-market prices.";
    G.bind(m);
    // Positional-or-keyword parameters get the interpreter's call errors.
    auto def = [&](const char *name, std::initializer_list<const char *> names, const char *doc, auto f,
                   const auto &...extra) {
        nb::object fn = nb::cpp_function(f, nb::name(name), extra...);
        m.attr(name) = rt::signed_function(fn, name, names, names.size(), nb::tuple(), kModule, doc);
    };
    def("synthetic_bid_ask_from_last", {"last"},
        "(bid, ask) = last x 0.9995 and last x 1.0005, each rounded to 2 decimals; (0.0, 0.0) for a\n"
        "last that is zero, negative or NaN.",
        &synthetic_bid_ask_from_last, "last"_a.none());
    def("ensure_bid_ask_on_quote", {"quote"},
        "Complete a quote dict in place: when it has a positive \"price\" and its \"bid\" or \"ask\" is\n"
        "missing or not positive, both are replaced by the synthetic pair. Returns the same dict.",
        &ensure_bid_ask_on_quote, "quote"_a.none());
    def("mark_execution_price", {"quote", "side"},
        "Fill price of a market-style order: the ask for side \"BUY\" (any letter case), the bid for\n"
        "any other side; 0.0 when the quote has no usable price. Completes the quote in place.",
        &mark_execution_price, "quote"_a.none(), "side"_a.none());
    // qty is keyword-only; the descriptor wrapper reports the signature.
    m.attr("mark_to_market_price") = rt::wrap_method(
        nb::cpp_function(&mark_to_market_call, nb::name("mark_to_market_price"),
                         nb::sig("def mark_to_market_price(quote, *, qty) -> float")),
        kModule, "mark_to_market_price",
        "Valuation price of a position: the bid when qty >= 0 (long or flat), the ask when qty < 0;\n"
        "0.0 when the quote has no usable price. Completes the quote in place.");
    own.synthetic = nb::object(m.attr("synthetic_bid_ask_from_last")).release().ptr();
    own.ensure = nb::object(m.attr("ensure_bid_ask_on_quote")).release().ptr();
    m.attr("__all__") = nb::make_tuple("synthetic_bid_ask_from_last", "ensure_bid_ask_on_quote",
                                       "mark_execution_price", "mark_to_market_price");
}
