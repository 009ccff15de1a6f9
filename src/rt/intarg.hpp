// Integer arguments kept as Python ints: int(x) of any real number, without
// the 64-bit limit of rt::arg_int (a huge value stays what Python makes of it).
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

// An int (subclasses become plain ints: True is 1); any other number is
// truncated like int(x); anything else is refused with the fixed message.
inline nb::object arg_int_object(const char *name, nb::handle h) {
    PyObject *o = h.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(h);
    auto *num = Py_TYPE(o)->tp_as_number;
    if (!PyLong_Check(o) && !PyFloat_Check(o) && !(num && (num->nb_int || num->nb_index)))
        raise_arg_type(name, "int", h);
    nb::object v = nb::steal(PyNumber_Long(o));
    if (!v.is_valid()) throw_current();
    return v;
}

}  // namespace talvex::rt
