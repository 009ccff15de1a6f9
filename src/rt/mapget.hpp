// mapping.get(key, default) from C++: a plain dict is read directly, anything
// else through its own get(), so that a value that is not a mapping (a JSON
// list, a number) fails exactly as the Python call would.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

inline nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_current();
        return nb::borrow(v ? v : dflt.ptr());
    }
    return mapping.attr("get")(key, dflt);
}

inline nb::object mapping_get(nb::handle mapping, const char *key, nb::handle dflt) {
    return mapping_get(mapping, nb::str(key), dflt);
}

}  // namespace talvex::rt
