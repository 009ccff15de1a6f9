// Declared result kinds, enforced like declared argument kinds: exactly the
// named builtin kind (subclasses refused), none only where the declaration
// allows it. The message is the one a typed Python function raises for a
// result of the wrong kind: "Expected dict, got list".
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

enum class Kind { Dict, List, Str };

inline const char *kind_name(Kind k) {
    switch (k) {
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        default: return "str";
    }
}

inline bool is_exact(Kind k, nb::handle value) {
    switch (k) {
        case Kind::Dict: return PyDict_CheckExact(value.ptr());
        case Kind::List: return PyList_CheckExact(value.ptr());
        default: return PyUnicode_CheckExact(value.ptr());
    }
}

// The value itself when it has the declared kind; TypeError otherwise.
inline nb::object expect_result(nb::object value, Kind kind, bool allow_none = false) {
    if (allow_none && value.is_none()) return value;
    if (!is_exact(kind, value))
        raise_type_error(std::string("Expected ") + kind_name(kind) + ", got " + py_type_name(value));
    return value;
}

}  // namespace talvex::rt
