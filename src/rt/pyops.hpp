// Python's object protocol in the spelling modules use most: attribute,
// item and membership operations that raise the interpreter's own errors,
// with attribute names interned once by the caller.
#pragma once

#include "rt/attrs.hpp"
#include "rt/rt.hpp"

namespace talvex::rt {

// getattr(obj, name) / setattr(obj, name, value)
inline nb::object get_attr(nb::handle obj, PyObject *name) { return getattr_interned(obj, name); }
inline void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw_current();
}

// obj.name() / obj.name(arg)
inline nb::object call_method(nb::handle obj, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw_current();
    return nb::steal(r);
}
inline nb::object call_method(nb::handle obj, PyObject *name, nb::handle arg) {
    PyObject *r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    if (!r) throw_current();
    return nb::steal(r);
}

// container[key] / container[key] = value / key in container / len(obj) / a == b
inline nb::object get_item(nb::handle container, nb::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (!v) throw_current();
    return nb::steal(v);
}
inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r == 1;
}
inline Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_current();
    return n;
}
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r == 1;
}

// list(iterable)
inline nb::object to_list(nb::handle iterable) {
    PyObject *l = PySequence_List(iterable.ptr());
    if (!l) throw_current();
    return nb::steal(l);
}

// float(x), with float()'s rules and errors.
inline nb::object to_float(nb::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw_current();
    return nb::steal(f);
}

// PyUnicode_FromFormat as an object: texts built from Python values (%S is
// str(), %R is repr(), %U a text object, %s UTF-8 bytes) stay Python texts
// throughout, so values that have no UTF-8 form (file names holding undecoded
// bytes) still make a message.
template <typename... Args>
inline nb::object format_text(const char *fmt, Args... args) {
    PyObject *s = PyUnicode_FromFormat(fmt, args...);
    if (!s) throw_current();
    return nb::steal(s);
}

}  // namespace talvex::rt
