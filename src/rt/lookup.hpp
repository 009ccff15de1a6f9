// Small look-up and error-filter helpers for code that mirrors Python's
// getattr(obj, name, default) and `except Exception`.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

// getattr(obj, name) where only AttributeError means "absent": an invalid
// object then; any other error of the look-up is raised.
inline nb::object getattr_opt(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return nb::object();
}

// getattr(obj, name, dflt)
inline nb::object getattr_or(nb::handle obj, const char *name, nb::handle dflt) {
    nb::object v = getattr_opt(obj, name);
    return v.is_valid() ? v : nb::borrow(dflt);
}

// An error `except Exception` would catch: interpreter-level interruptions
// (KeyboardInterrupt, SystemExit, GeneratorExit) are not ordinary.
inline bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

}  // namespace talvex::rt
