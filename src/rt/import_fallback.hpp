// Binding names of the engine strategy package at module load, wherever that
// package is importable from: first the package inside talvex, then a
// top-level `trader_core` package, and last a `trader_core` found beside the
// directory that holds the loading module (a source checkout that is run in
// place). That directory is appended to the module search path, never put in
// front of it, so it cannot shadow the standard library or installed packages.
#pragma once

#include <functional>

#include "rt/rt.hpp"

namespace talvex::rt {

// `from <module> import <name>`: a missing attribute is an ImportError, as
// the statement makes it.
inline nb::object import_name(const std::string &module, const char *name) {
    nb::object mod = import(module.c_str());
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" + module + "'");
}

// Run `bind(prefix)` with prefix "talvex.trader_core", then "trader_core",
// then "trader_core" again after making the checkout directory importable.
// Only an ImportError moves on to the next attempt; the error of the last
// attempt carries the earlier ones as its context, as nested `except
// ImportError:` blocks would.
inline void bind_trader_core(nb::handle module_file, const std::function<void(const std::string &)> &bind) {
    nb::object earlier;
    auto attempt = [&](const char *prefix) -> bool {
        try {
            bind(prefix);
            return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            if (earlier.is_valid()) PyException_SetContext(e.value().ptr(), earlier.release().ptr());
            earlier = nb::borrow(e.value());
            return false;
        }
    };
    if (attempt("talvex.trader_core") || attempt("trader_core")) return;
    nb::object path = import("os").attr("path");
    nb::object parent_dir = path.attr("dirname")(path.attr("dirname")(path.attr("abspath")(module_file)));
    nb::object sys_path = import("sys").attr("path");
    int present = PySequence_Contains(sys_path.ptr(), parent_dir.ptr());
    if (present < 0) throw_current();
    if (!present) sys_path.attr("append")(parent_dir);
    try {
        bind("trader_core");
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError)) PyException_SetContext(e.value().ptr(), earlier.release().ptr());
        throw;
    }
}

}  // namespace talvex::rt
