// Key builder of the market-data caches: the kind, then each further part as
// text in lower case (none as "none"), joined by "::". The velquin adapter and
// the PSX Terminal client both hold it, so their keys agree.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

inline nb::object build_cache_key(nb::handle kind, nb::handle parts) {
    if (!PyUnicode_CheckExact(kind.ptr())) raise_arg_type("kind", "str", kind);
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    nb::object pieces = nb::steal(PyList_New(n + 1));
    if (!pieces.is_valid()) throw_current();
    PyList_SET_ITEM(pieces.ptr(), 0, nb::borrow(kind).release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *part = PyTuple_GET_ITEM(parts.ptr(), i);
        nb::object text = part == Py_None ? nb::object(nb::str("none"))
                                          : nb::steal(PyObject_Str(part));
        if (!text.is_valid()) throw_current();
        nb::object lowered = text.attr("lower")();
        PyList_SET_ITEM(pieces.ptr(), i + 1, lowered.release().ptr());
    }
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("::").ptr(), pieces.ptr()));
    if (!joined.is_valid()) throw_current();
    return joined;
}

}  // namespace talvex::rt
