// Module constants read once at load from environment variables as int(text),
// so surrounding blanks and a sign are accepted and anything else makes the
// import fail with the interpreter's ValueError.
#pragma once

#include <initializer_list>

#include "rt/rt.hpp"

namespace talvex::rt {

struct EnvInt {
    const char *name;      // module attribute
    const char *variable;  // environment variable
    const char *fallback;  // text used when the variable is unset
};

inline void bind_env_ints(nb::module_ &m, std::initializer_list<EnvInt> table) {
    nb::object environ = import("os").attr("environ");
    nb::object int_type = nb::borrow((PyObject *)&PyLong_Type);
    for (const EnvInt &e : table) m.attr(e.name) = int_type(environ.attr("get")(e.variable, e.fallback));
}

}  // namespace talvex::rt
