// Declared argument kinds of the SDK entry layer, checked on entry: exactly a
// text (or none), a real number kept as a Python float (or none), an integer
// kept as a Python int (or none). A mismatch raises the package's argument
// type error naming the argument.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

inline void check_text(const char *name, nb::handle h) {
    if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
}
inline void check_opt_text(const char *name, nb::handle h) {
    if (!h.is_none() && !PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "Optional[str]", h);
}
inline nb::object opt_float(const char *name, nb::handle h) {
    return h.is_none() ? nb::none() : nb::object(nb::float_(arg_float(name, h)));
}
inline nb::object opt_int(const char *name, nb::handle h) {
    return h.is_none() ? nb::none() : arg_int_object(name, h);
}
// A text that is not empty.
inline bool nonempty_text(nb::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

}  // namespace talvex::rt
