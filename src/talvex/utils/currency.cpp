// PKR rounding helpers: amounts rounded to two decimals exactly as Python's
// round(x, 2) does (correct rounding on the binary value, ties to even), always
// returned as floats.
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

static double format_pkr(nb::handle amount) { return rt::round2(to_double(amount)); }
static double format_balance(nb::handle balance) { return rt::round2(to_double(balance)); }
static double format_price(nb::handle price) { return rt::round2(to_double(price)); }

}  // namespace talvex::currency

NB_MODULE(currency, m) {
    using namespace talvex::currency;
    m.doc() = "PKR rounding helpers: amounts rounded to 2 decimals (ties to even), returned as floats.";
    m.def("format_pkr", &format_pkr, "amount"_a.none(),
          "Round a PKR amount to 2 decimal places (Python's round(x, 2)); returns a float.");
    m.def("format_balance", &format_balance, "balance"_a.none(), "Same as format_pkr, for balances.");
    m.def("format_price", &format_price, "price"_a.none(), "Same as format_pkr, for prices.");
}
