// Calls with keyword arguments whose names are built and interned once.
//
// nanobind's `f("name"_a = value, ...)` makes a new text object for every
// keyword at every call, and the callee then matches the names by content;
// on per-fill paths that pass a dozen keywords this costs more than the work
// around the call. A KwNames holds the names as one interned tuple (built at
// first use of the call site, deliberately leaked like the module itself) and
// calls through the vectorcall protocol, as the interpreter calls a function
// written with keyword arguments:
//
//     static const rt::KwNames kTrade{"ts", "symbol"};
//     nb::object trade = kTrade.call(record_trade, {ts, symbol});
#pragma once

#include <initializer_list>
#include <vector>

#include "rt/rt.hpp"

namespace talvex::rt {

class KwNames {
  public:
    KwNames(std::initializer_list<const char *> names) {
        PyObject *tuple = PyTuple_New((Py_ssize_t)names.size());
        if (!tuple) throw_current();
        Py_ssize_t i = 0;
        for (const char *name : names) {
            PyObject *key = PyUnicode_InternFromString(name);
            if (!key) {
                Py_DECREF(tuple);
                throw_current();
            }
            PyTuple_SET_ITEM(tuple, i++, key);
        }
        names_ = tuple;
    }
    KwNames(const KwNames &) = delete;
    KwNames &operator=(const KwNames &) = delete;

    size_t size() const { return (size_t)PyTuple_GET_SIZE(names_); }

    // fn(*positional, **dict(zip(names, values)))
    nb::object call(nb::handle fn, std::initializer_list<nb::handle> positional,
                    std::initializer_list<nb::handle> values) const {
        if (values.size() != size()) raise(PyExc_SystemError, "keyword call with a wrong number of values");
        std::vector<PyObject *> args;
        args.reserve(1 + positional.size() + values.size());
        args.push_back(nullptr);  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use
        for (nb::handle h : positional) args.push_back(h.ptr());
        for (nb::handle h : values) args.push_back(h.ptr());
        PyObject *r = PyObject_Vectorcall(fn.ptr(), args.data() + 1,
                                          positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names_);
        if (!r) throw_current();
        return nb::steal(r);
    }
    nb::object call(nb::handle fn, std::initializer_list<nb::handle> values) const { return call(fn, {}, values); }

  private:
    PyObject *names_ = nullptr;  // deliberately leaked: outlives every call site
};

}  // namespace talvex::rt
