// PKR rounding helpers: amounts rounded to two decimals exactly as Python's
// round(x, 2) does (correct rounding on the binary value, ties to even), always
// returned as floats.
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::currency {

// float(x) semantics: ints and anything with __float__/__index__; text and
// None fail with the interpreter's own TypeError.
static double to_double(nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
    return v;
}

rt::Globals G;
PyObject *own_format_pkr = nullptr;  // the module's own format_pkr

static double format_pkr(nb::handle amount) { return rt::round2(to_double(amount)); }

// format_balance and format_price hand the converted value on to the module's
// format_pkr, looked up at each call (a replaced format_pkr is honoured).
static nb::object via_format_pkr(nb::handle value) {
    double v = to_double(value);
    nb::object fn = G.get("format_pkr");
    if (fn.ptr() == own_format_pkr) return nb::float_(rt::round2(v));
    return fn(nb::float_(v));
}
static nb::object format_balance(nb::handle balance) { return via_format_pkr(balance); }
static nb::object format_price(nb::handle price) { return via_format_pkr(price); }

}  // namespace talvex::currency

NB_MODULE(currency, m) {
    using namespace talvex;
    using namespace talvex::currency;
    m.doc() = "PKR rounding helpers: amounts rounded to 2 decimals (ties to even), returned as floats.";
    // One argument, by position or keyword; other call shapes fail with the
    // interpreter's own wording.
    G.bind(m);
    auto def = [&](const char *name, const char *param, auto fn, const char *doc) {
        m.attr(name) = rt::signed_function(nb::cpp_function(fn, nb::name(name), nb::arg(param).none()), name,
                                           {param}, 1, nb::tuple(), "talvex.utils.currency", doc);
    };
    def("format_pkr", "amount", &format_pkr,
        "Round a PKR amount to 2 decimal places as round(float(amount), 2) does; returns a float.");
    own_format_pkr = nb::object(m.attr("format_pkr")).release().ptr();  // deliberately leaked reference
    def("format_balance", "balance", &format_balance, "format_pkr of a balance.");
    def("format_price", "price", &format_price, "format_pkr of a price.");
}
