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

// `_build_cache_key(kind, *parts)` called with Python's own argument binding:
// `kind` by position or by name, the remaining positionals as parts, and the
// interpreter's messages for a missing, doubled or unknown argument.
inline nb::object build_cache_key_call(nb::args args, nb::kwargs kwargs) {
    nb::object kind;
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n > 0) kind = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "kind") == 0) {
            if (n > 0) raise_type_error("_build_cache_key() got multiple values for argument 'kind'");
            kind = nb::borrow(value);
            continue;
        }
        PyErr_Format(PyExc_TypeError, "_build_cache_key() got an unexpected keyword argument '%S'", key);
        throw_current();
    }
    if (!kind.is_valid()) raise_type_error("_build_cache_key() missing 1 required positional argument: 'kind'");
    nb::object parts = nb::steal(PyTuple_GetSlice(args.ptr(), n > 0 ? 1 : 0, n));
    if (!parts.is_valid()) throw_current();
    return build_cache_key(kind, parts);
}

}  // namespace talvex::rt
