// Python's own argument-binding errors for native functions and methods.
//
// nanobind reports a call that does not fit a signature with its own text
// ("incompatible function arguments ..."). Callers of a Python API expect the
// interpreter's wording instead: "f() missing 1 required positional argument:
// 'x'", "f() got an unexpected keyword argument 'y'", "f() takes 2 positional
// arguments but 3 were given", "f() got multiple values for argument 'x'".
//
// `signed_function` wraps a callable in a small vectorcall object that checks
// the call's shape against a list of positional-or-keyword parameter names
// (the first `required` of them without default), raises those errors, and
// otherwise forwards the call unchanged. Parameters after the first
// `positional` ones are keyword-only; with a `varkw` name, keywords that name
// no parameter are passed on (a `**varkw` parameter). It is meant as the `func` of
// rt::wrap_method (methods count `self` as Python does) or as a module-level
// function. `inspect.signature` works on it through `__signature__`.
#pragma once

#include <string>
#include <vector>

#include "rt/rt.hpp"

namespace talvex::rt {

struct SignedFunction {
    PyObject_HEAD
    PyObject *func;
    PyObject *qualname;  // text shown before "()" in messages
    PyObject *names;     // tuple of parameter names
    PyObject *defaults;  // tuple of the defaults of the last parameters
    PyObject *name;
    PyObject *doc;
    PyObject *module;
    Py_ssize_t required;
    Py_ssize_t positional;  // how many parameters may be given by position
    PyObject *varkw;        // name of the **parameter, or null
    vectorcallfunc vectorcall;
};

namespace pyargs_detail {

inline std::string text(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    return p ? std::string(p, (size_t)n) : std::string();
}

inline PyObject *type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter lists them.
inline std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

inline PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (SignedFunction *)self;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->names);
    // Fast path, the usual call: positional only and the right count.
    if (!kwnames && nargs >= f->required && nargs <= f->positional)
        return PyObject_Vectorcall(f->func, args, nargsf, kwnames);
    // The texts below are built only when a call goes on to be checked in detail.
    std::string where = text(f->qualname) + "()";
    std::vector<char> filled((size_t)nparams, 0);
    for (Py_ssize_t i = 0; i < nargs && i < f->positional; ++i) filled[(size_t)i] = 1;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < nparams && at < 0; ++i) {
            int eq = PyUnicode_Compare(kw, PyTuple_GET_ITEM(f->names, i));
            if (eq == -1 && PyErr_Occurred()) return nullptr;
            if (eq == 0) at = i;
        }
        if (at < 0) {
            if (f->varkw) continue;
            return type_error(where + " got an unexpected keyword argument '" + text(kw) + "'");
        }
        if (filled[(size_t)at]) return type_error(where + " got multiple values for argument '" + text(kw) + "'");
        filled[(size_t)at] = 1;
    }
    if (nargs > f->positional) {
        Py_ssize_t most = f->positional;
        Py_ssize_t least = f->required < most ? f->required : most;
        std::string takes =
            least == most ? std::to_string(most) : "from " + std::to_string(least) + " to " + std::to_string(most);
        bool one = least == most && most == 1;
        return type_error(where + " takes " + takes + " positional argument" + (one ? "" : "s") + " but " +
                          std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    // Missing positional parameters are reported first, then keyword-only ones.
    for (bool keyword_only : {false, true}) {
        std::vector<std::string> missing;
        for (Py_ssize_t i = 0; i < f->required; ++i)
            if (!filled[(size_t)i] && (i >= f->positional) == keyword_only)
                missing.push_back(text(PyTuple_GET_ITEM(f->names, i)));
        if (!missing.empty())
            return type_error(where + " missing " + std::to_string(missing.size()) + " required " +
                              (keyword_only ? "keyword-only" : "positional") + " argument" +
                              (missing.size() == 1 ? "" : "s") + ": " + name_list(missing));
    }
    return PyObject_Vectorcall(f->func, args, nargsf, kwnames);
}

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (SignedFunction *)self;
    Py_VISIT(f->func);
    Py_VISIT(f->defaults);
    Py_VISIT(f->doc);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
inline int clear(PyObject *self) {
    auto *f = (SignedFunction *)self;
    Py_CLEAR(f->func);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->varkw);
    return 0;
}
inline void dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// inspect.Signature of the parameters (positional-or-keyword, then keyword-only).
inline PyObject *get_signature(PyObject *self, void *) {
    auto *f = (SignedFunction *)self;
    try {
        nb::object inspect = import("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::list params;
        Py_ssize_t nparams = PyTuple_GET_SIZE(f->names);
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            nb::object kind = parameter.attr(i < f->positional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY");
            nb::handle name = PyTuple_GET_ITEM(f->names, i);
            if (i < f->required)
                params.append(parameter(name, kind));
            else
                params.append(parameter(name, kind, "default"_a = nb::handle(PyTuple_GET_ITEM(
                                                        f->defaults, i - f->required))));
        }
        if (f->varkw) params.append(parameter(nb::handle(f->varkw), parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

inline PyObject *repr(PyObject *self) {
    return PyUnicode_FromFormat("<built-in function %U>", ((SignedFunction *)self)->qualname);
}

inline PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

}  // namespace pyargs_detail

inline PyTypeObject *signed_function_type() {
    static PyTypeObject *type = [] {
        static PyMemberDef members[] = {
            {"__qualname__", T_OBJECT, offsetof(SignedFunction, qualname), READONLY, nullptr},
            {"__name__", T_OBJECT, offsetof(SignedFunction, name), READONLY, nullptr},
            {"__doc__", T_OBJECT, offsetof(SignedFunction, doc), READONLY, nullptr},
            {"__module__", T_OBJECT, offsetof(SignedFunction, module), READONLY, nullptr},
            {"__wrapped__", T_OBJECT, offsetof(SignedFunction, func), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedFunction, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__signature__", pyargs_detail::get_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_call, (void *)PyVectorcall_Call},
                                      {Py_tp_descr_get, (void *)pyargs_detail::descr_get},
                                      {Py_tp_traverse, (void *)pyargs_detail::traverse},
                                      {Py_tp_clear, (void *)pyargs_detail::clear},
                                      {Py_tp_dealloc, (void *)pyargs_detail::dealloc},
                                      {Py_tp_repr, (void *)pyargs_detail::repr},
                                      {Py_tp_members, members},
                                      {Py_tp_getset, getset},
                                      {0, nullptr}};
        static PyType_Spec spec = {"talvex.signed_function", sizeof(SignedFunction), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                       Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   slots};
        auto *t = (PyTypeObject *)PyType_FromSpec(&spec);
        if (!t) throw_current();
        return t;  // deliberately leaked: outlives every function that uses it
    }();
    return type;
}

// Wrap `func` so that calls are checked against `names` (the first `required`
// without default; `defaults` are the values of the rest, shown by
// inspect.signature) with the interpreter's messages, `qualname` naming the
// callable in them ("LocalStore.get_orders"). With `positional` >= 0 only
// the first `positional` parameters may be given by position, the rest are
// keyword-only; with `varkw`, further keywords are passed on.
inline nb::object signed_function(nb::handle func, const std::string &qualname,
                                  std::initializer_list<const char *> names, size_t required,
                                  nb::tuple defaults = nb::tuple(), const char *module = nullptr,
                                  const char *doc = nullptr, Py_ssize_t positional = -1,
                                  const char *varkw = nullptr) {
    auto *f = PyObject_GC_New(SignedFunction, signed_function_type());
    if (!f) throw_current();
    f->func = f->qualname = f->names = f->defaults = f->name = f->doc = f->module = f->varkw = nullptr;
    nb::object owner = nb::steal((PyObject *)f);
    f->func = nb::borrow(func).release().ptr();
    f->qualname = PyUnicode_FromStringAndSize(qualname.data(), (Py_ssize_t)qualname.size());
    f->names = PyTuple_New((Py_ssize_t)names.size());
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(f->names, i++, PyUnicode_InternFromString(n));
    f->defaults = defaults.release().ptr();
    f->name = PyUnicode_FromString(qualname.substr(qualname.rfind('.') + 1).c_str());
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->module = module ? PyUnicode_FromString(module) : Py_NewRef(Py_None);
    f->required = (Py_ssize_t)required;
    f->positional = positional < 0 ? (Py_ssize_t)names.size() : positional;
    f->varkw = varkw ? PyUnicode_InternFromString(varkw) : nullptr;
    f->vectorcall = pyargs_detail::call;
    PyObject_GC_Track((PyObject *)f);
    return owner;
}

// A method descriptor (rt::wrap_method) whose calls are checked as above.
// `names` start with "self"; nanobind annotations in `extra` give the
// defaults the C++ function receives. The parameters after the first
// `positional` (counting "self") are keyword-only.
template <typename F, typename... Extra>
nb::object signed_method_kw(const char *module, const std::string &cls_qualname, const char *name,
                            const char *doc, std::initializer_list<const char *> names, size_t required,
                            size_t positional, nb::tuple defaults, F &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    std::string qualname = cls_qualname + "." + name;
    return wrap_method(signed_function(fn, qualname, names, required, std::move(defaults), nullptr, nullptr,
                                       (Py_ssize_t)positional),
                       module, qualname, doc);
}

// The same with every parameter positional-or-keyword.
template <typename F, typename... Extra>
nb::object signed_method(const char *module, const std::string &cls_qualname, const char *name,
                         const char *doc, std::initializer_list<const char *> names, size_t required,
                         nb::tuple defaults, F &&f, const Extra &...extra) {
    return signed_method_kw(module, cls_qualname, name, doc, names, required, names.size(), std::move(defaults),
                            std::forward<F>(f), extra...);
}

}  // namespace talvex::rt
