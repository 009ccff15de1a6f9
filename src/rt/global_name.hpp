// A module global read at call time through a prepared key.
//
// Same look-up as rt::Globals::get (the module's own dict at each use, so
// monkeypatch.setattr(module, name, ...) is honoured, NameError when absent),
// but the key text is built and interned once instead of at every call: this
// matters on per-tick and per-order paths that read several globals.
//
//     static rt::GlobalName kRandom("random");
//     nb::object random = kRandom.get(G);
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

class GlobalName {
  public:
    explicit constexpr GlobalName(const char *name) : name_(name) {}

    nb::object get(const Globals &globals) const {
        if (!key_) {
            key_ = PyUnicode_InternFromString(name_);  // deliberately leaked, like the module dict
            if (!key_) throw_current();
        }
        PyObject *v = PyDict_GetItemWithError(globals.dict(), key_);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name_);
            throw_current();
        }
        return nb::borrow(v);
    }

  private:
    const char *name_;
    mutable PyObject *key_ = nullptr;
};

}  // namespace talvex::rt
