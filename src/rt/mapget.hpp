// mapping.get(key, default) from C++: a plain dict is read directly, anything
// else through its own get(), so that a value that is not a mapping (a JSON
// list, a number) fails exactly as the Python call would.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

inline nb::object mapping_get(nb::handle mapping, const char *key, nb::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
        if (!v && PyErr_Occurred()) throw_current();
        return nb::borrow(v ? v : dflt.ptr());
    }
    return mapping.attr("get")(key, dflt);
}

}  // namespace talvex::rt
