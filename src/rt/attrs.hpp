// Attribute and item access with interned names, for per-tick and
// per-message paths that read the same few names millions of times.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

// An interned name, made once by the caller (deliberately leaked: it lives
// as long as the module that keeps it).
inline PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw_current();
    return o;
}

// A new reference from a C API call, or the raised error as an exception.
inline nb::object checked(PyObject *r) {
    if (!r) throw_current();
    return nb::steal(r);
}

// obj.<name> with an interned name.
inline nb::object getattr_interned(nb::handle obj, PyObject *name) { return checked(PyObject_GetAttr(obj.ptr(), name)); }

// mapping[key]: a plain dict read directly (KeyError as Python raises it),
// anything else through its own __getitem__.
inline nb::object item(nb::handle mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v) return nb::borrow(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw_current();
    }
    return checked(PyObject_GetItem(mapping.ptr(), key));
}

}  // namespace talvex::rt
