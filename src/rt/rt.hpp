// Python-facing runtime shared by every talvex extension module.
//
// Header-only on purpose: each module is its own shared library exporting a
// single symbol, so everything here is inline and ends up local to the module.
// What lives here: argument checks with the package's fixed messages, the
// factories for records / classes / enums, call-time look-ups of module
// globals, logging through the interpreter, and small GIL helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <structmember.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <typeinfo>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::rt {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------- errors

// Raise the current Python error as a C++ exception (nanobind turns it back).
[[noreturn]] inline void throw_current() { throw nb::python_error(); }

// The text a user sees for a C++ failure: the library's own texts name C++
// types ("std::bad_cast"), which say nothing to a Python user, so those are
// told in words.
inline const char *cpp_error_text(const std::exception &e) {
    if (dynamic_cast<const std::bad_cast *>(&e)) return "a value could not be converted to the type needed here";
    if (dynamic_cast<const std::bad_alloc *>(&e)) return "out of memory";
    if (std::strstr(e.what(), "std::")) return "an internal operation failed";
    return e.what();
}

// The Python error of a C++ exception that reaches the interpreter: a failed
// conversion is a TypeError, memory exhaustion a MemoryError, other failures
// whose text names a C++ type a RuntimeError in words; anything else is left
// to the binding library's own mapping (rethrown).
inline void set_cpp_error(const std::exception_ptr &p, void * = nullptr) {
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, cpp_error_text(e));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (!std::strstr(e.what(), "std::")) throw;
        PyErr_SetString(PyExc_RuntimeError, cpp_error_text(e));
    }
}

// Registers set_cpp_error with the binding library once per interpreter (the
// modules share one registry); every module calls this when it loads, as
// whichever loads first must do it.
inline void install_error_texts() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return;
    static const char *kKey = "talvex.cpp_error_texts";
    PyObject *done = PyDict_GetItemString(state, kKey);
    if (done) return;
    nb::register_exception_translator(set_cpp_error);
    PyDict_SetItemString(state, kKey, Py_True);
}

// For raw C-API entry points (vectorcall slots): the object `body()` returns,
// or nullptr with a C++ error turned into the pending Python error.
template <typename F>
inline PyObject *call_body(F &&body) {
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        try {
            set_cpp_error(std::current_exception());
        } catch (const std::exception &other) {
            PyErr_SetString(PyExc_RuntimeError, other.what());
        }
    }
    return nullptr;
}

// While alive, `error` is the exception being handled (what sys.exc_info()
// answers, as inside an except block); the previous one comes back after.
// Python 3.10 keeps that state as a (type, value, traceback) triple.
class HandlingException {
  public:
    explicit HandlingException(nb::handle error) {
#if PY_VERSION_HEX >= 0x030B0000
        outer_ = PyErr_GetHandledException();
        PyErr_SetHandledException(error.ptr());
#else
        PyErr_GetExcInfo(&outer_type_, &outer_, &outer_tb_);
        PyObject *value = error.is_valid() && !error.is_none() ? error.ptr() : nullptr;
        PyObject *type = value ? (PyObject *)Py_TYPE(value) : nullptr;
        Py_XINCREF(type);
        Py_XINCREF(value);
        PyErr_SetExcInfo(type, value, value ? PyException_GetTraceback(value) : nullptr);
#endif
    }
    ~HandlingException() {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
#else
        PyErr_SetExcInfo(outer_type_, outer_, outer_tb_);
#endif
    }
    HandlingException(const HandlingException &) = delete;
    HandlingException &operator=(const HandlingException &) = delete;

  private:
    PyObject *outer_ = nullptr;
#if PY_VERSION_HEX < 0x030B0000
    PyObject *outer_type_ = nullptr;
    PyObject *outer_tb_ = nullptr;
#endif
};

// Raise `exc_type(message)`; when `cause` is given, chain it (`raise ... from cause`).
// The message is a Python text here, so it may hold what UTF-8 cannot carry.
[[noreturn]] inline void raise(nb::handle exc_type, nb::handle message, nb::handle cause = nb::handle()) {
    nb::object exc = nb::borrow(exc_type)(message);
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw_current();
}
[[noreturn]] inline void raise(nb::handle exc_type, const std::string &message,
                               nb::handle cause = nb::handle()) {
    raise(exc_type, nb::str(message.data(), message.size()), cause);
}

[[noreturn]] inline void raise_type_error(const std::string &m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string &m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_runtime_error(const std::string &m) { raise(PyExc_RuntimeError, m); }

// The short type name Python itself prints in argument errors ("str", "NoneType").
inline std::string py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[noreturn]] inline void raise_arg_type(std::string_view name, std::string_view expected,
                                        nb::handle got) {
    std::string msg = "Argument '";
    msg += name.substr(0, 200);
    msg += "' has incorrect type (expected ";
    msg += expected.substr(0, 200);
    msg += ", got ";
    msg += py_type_name(got).substr(0, 200);
    msg += ")";
    raise_type_error(msg);
}

// ---------------------------------------------------------------- argument checks

// Exactly a text (subclasses refused).
inline std::string arg_str(const char *name, nb::handle h) {
    if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) throw_current();
    return std::string(s, (size_t)n);
}

// Exactly a text, or none.
inline std::optional<std::string> arg_opt_str(const char *name, nb::handle h) {
    if (h.is_none()) return std::nullopt;
    return arg_str(name, h);
}

// An integer; any other real number is truncated like int(x).
inline long long arg_int(const char *name, nb::handle h) {
    PyObject *o = h.ptr();
    if (PyLong_Check(o)) {
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw_current();
        return v;
    }
    if (PyFloat_Check(o) || (Py_TYPE(o)->tp_as_number &&
                             (Py_TYPE(o)->tp_as_number->nb_int || Py_TYPE(o)->tp_as_number->nb_index))) {
        nb::object i = nb::steal(PyNumber_Long(o));
        if (!i.is_valid()) throw_current();
        long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw_current();
        return v;
    }
    raise_arg_type(name, "int", h);
}

// Like arg_int, but kept as a Python int without the 64-bit limit: an int
// (subclasses become plain ints: True is 1), any other number truncated like
// int(x), anything else refused with the fixed message.
inline nb::object arg_int_object(const char *name, nb::handle h) {
    PyObject *o = h.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(h);
    auto *num = Py_TYPE(o)->tp_as_number;
    if (!PyLong_Check(o) && !PyFloat_Check(o) && !(num && (num->nb_int || num->nb_index)))
        raise_arg_type(name, "int", h);
    nb::object v = nb::steal(PyNumber_Long(o));
    if (!v.is_valid()) throw_current();
    return v;
}

// A real number converted to double (float(x) rules, text refused).
inline double arg_float(const char *name, nb::handle h) {
    PyObject *o = h.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o) || PyFloat_Check(o) ||
        (Py_TYPE(o)->tp_as_number &&
         (Py_TYPE(o)->tp_as_number->nb_float || Py_TYPE(o)->tp_as_number->nb_index))) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw_current();
        return v;
    }
    raise_arg_type(name, "float", h);
}

// A flag: the truth value of whatever is given.
inline bool arg_bool(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

// Conversions the modules share: Python truth, UTF-8 text as a Python str,
// str(h) as UTF-8 text, and the text of a caught Python exception.
inline bool truthy(nb::handle h) { return arg_bool(h); }
inline nb::str text(const std::string &s) { return nb::str(s.data(), s.size()); }
// A Python text as UTF-8 for a log line, the console or an error message:
// lone surrogates (JSON "\ud800" escapes, undecodable file-name bytes), which
// UTF-8 cannot carry, are written as backslash escapes, as the host's
// log_line writes them. `s` must be a str (or a subclass).
inline std::string shown_text(nb::handle s) {
    Py_ssize_t n = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(utf8, (size_t)n);
    PyErr_Clear();
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!b) throw_current();
    std::string out(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}
inline std::string str_of(nb::handle h) {
    PyObject *s = PyObject_Str(h.ptr());
    if (!s) throw_current();
    nb::object owned = nb::steal(s);
    return shown_text(owned);
}
inline std::string error_text(const nb::python_error &e) { return str_of(e.value()); }

// Exactly a text (subclasses refused), without encoding it: any text passes,
// one holding lone surrogates (undecodable file-name bytes) included.
inline void check_str(const char *name, nb::handle h) {
    if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
}

// Exactly a list / dict (subclasses refused), for declared results and arguments.
inline void check_list(const char *name, nb::handle h) {
    if (!PyList_CheckExact(h.ptr())) raise_arg_type(name, "list", h);
}
inline void check_dict(const char *name, nb::handle h) {
    if (!PyDict_CheckExact(h.ptr())) raise_arg_type(name, "dict", h);
}
// Exactly a list whose items are all text (str or a subclass), e.g. symbols.
inline void check_str_list(const char *name, nb::handle h) {
    check_list(name, h);
    for (nb::handle s : h)
        if (!PyUnicode_Check(s.ptr())) raise_arg_type(name, "list[str]", s);
}
// A new list of the texts upper-cased, in order (repeats kept).
inline nb::list upper_each(nb::handle texts) {
    nb::list out;
    for (nb::handle s : texts) out.append(s.attr("upper")());
    return out;
}

// Ids that go into file paths (user, bot, session ids): refused with ValueError
// when they contain a path separator or NUL; when the id alone names a whole
// directory or file, also when it is empty, "." or "..".
inline void check_path_id(const char *what, const std::string &id, bool whole_segment) {
    bool bad = id.find('/') != std::string::npos ||
               id.find('\0') != std::string::npos;
    if (whole_segment) bad = bad || id.empty() || id == "." || id == "..";
    if (bad) {
        nb::object shown = nb::repr(nb::str(id.data(), id.size()));
        raise_value_error(std::string("Invalid ") + what + " " + str_of(shown) +
                          ": ids must not contain path separators or NUL" +
                          (whole_segment ? " and must not be empty, '.' or '..'" : ""));
    }
}

// The same rule on a Python text itself: a text holding lone surrogates
// (file-name bytes that did not decode) has no UTF-8 form, so it is searched
// for the separator and NUL directly.
inline bool path_id_ok(nb::handle id, bool whole_segment) {
    PyObject *s = id.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_FindChar(s, '/', 0, n, 1) != -1 || PyUnicode_FindChar(s, 0, 0, n, 1) != -1) return false;
    if (!whole_segment) return true;
    if (n == 0) return false;
    if (n > 2) return true;
    return PyUnicode_CompareWithASCIIString(s, ".") != 0 && PyUnicode_CompareWithASCIIString(s, "..") != 0;
}

// check_path_id for a Python text (the caller has checked that it is one).
inline void check_path_id(const char *what, nb::handle id, bool whole_segment) {
    Py_ssize_t n = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &n))
        return check_path_id(what, std::string(utf8, (size_t)n), whole_segment);
    PyErr_Clear();
    if (path_id_ok(id, whole_segment)) return;
    raise_value_error(std::string("Invalid ") + what + " " + str_of(nb::repr(id)) +
                      ": ids must not contain path separators or NUL");
}

// An id that has to be real text everywhere it goes (a configured user id,
// the engine's bot id): one holding a lone surrogate, which no file name,
// URL or log line can carry as it stands, is refused with ValueError.
inline void check_id_text(const char *what, nb::handle id) {
    Py_ssize_t n = 0;
    if (PyUnicode_AsUTF8AndSize(id.ptr(), &n)) return;
    PyErr_Clear();
    raise_value_error(std::string("Invalid ") + what + " " + str_of(nb::repr(id)) +
                      ": ids must not contain lone surrogates");
}

// ---------------------------------------------------------------- numbers

// round(x, 2) exactly as Python computes it: correctly rounded on the exact
// binary value, ties to even. Non-finite values pass through.
inline double round_to(double x, int digits) {
    if (!std::isfinite(x)) return x;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
    if (r.ec != std::errc()) return x;
    double out = 0.0;
    std::from_chars(buf, r.ptr, out);
    if (out == 0.0) out = std::copysign(0.0, x);
    return out;
}
inline double round2(double x) { return round_to(x, 2); }

// ---------------------------------------------------------------- imports and globals

inline nb::object import(const char *name) { return nb::module_::import_(name); }

// A module's globals, looked up in its own dict at each use so that callers
// (and tests) can rebind them with setattr.
class Globals {
  public:
    void bind(nb::handle module) {
        dict_ = PyModule_GetDict(module.ptr());
        Py_INCREF(dict_);
        install_error_texts();
    }
    nb::object get(const char *name) const {
        PyObject *v = PyDict_GetItemString(dict_, name);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw_current();
        }
        return nb::borrow(v);
    }
    nb::object get_or_none(const char *name) const {
        PyObject *v = PyDict_GetItemString(dict_, name);
        return v ? nb::borrow(v) : nb::none();
    }
    void set(const char *name, nb::handle value) const {
        if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw_current();
    }
    PyObject *dict() const { return dict_; }

  private:
    PyObject *dict_ = nullptr;  // deliberately leaked: lives as long as the module
};

// Attribute of an attribute: `attr(import("time"), "time")` etc. looked up now.
inline nb::object call_attr(nb::handle obj, const char *name) { return nb::getattr(obj, name)(); }

// ---------------------------------------------------------------- logging

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// logging.getLogger(name).log(level, message); the logger is fetched at each
// call so that logging configuration changes are honoured.
inline void log(const char *logger, Level level, const std::string &message) {
    nb::object lg = import("logging").attr("getLogger")(logger);
    if (arg_bool(lg.attr("isEnabledFor")((int)level)))
        lg.attr("log")((int)level, nb::str(message.data(), message.size()));
}
// Same, with %-style arguments passed to logging (lazy formatting).
template <typename... Args>
inline void logf(const char *logger, Level level, const char *fmt, Args &&...args) {
    nb::object lg = import("logging").attr("getLogger")(logger);
    if (arg_bool(lg.attr("isEnabledFor")((int)level)))
        lg.attr("log")((int)level, fmt, std::forward<Args>(args)...);
}

// warnings.warn from C++: stacklevel is one lower than the Python equivalent,
// since no Python frame of ours sits on the stack.
inline void warn(nb::handle category, const std::string &message, int python_stacklevel) {
    if (PyErr_WarnEx(category.ptr(), message.c_str(), python_stacklevel - 1) < 0) throw_current();
}

// ---------------------------------------------------------------- methods as descriptors

// A callable descriptor wrapping a nanobind function so that it can sit in a
// Python class dict as a method: it carries __name__, __qualname__, __doc__,
// __module__ and __isabstractmethod__ (nanobind functions take no attributes).
struct MethodObject {
    PyObject_HEAD
    PyObject *func;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *module;
    char abstract;
    vectorcallfunc vectorcall;
};

namespace detail {
inline PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    return PyObject_Vectorcall(((MethodObject *)self)->func, args, nargsf, kwnames);
}
inline PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = (MethodObject *)self;
    Py_VISIT(m->func);
    Py_VISIT(m->doc);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
inline int method_clear(PyObject *self) {
    auto *m = (MethodObject *)self;
    Py_CLEAR(m->func);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->module);
    return 0;
}
inline void method_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}
inline PyObject *method_repr(PyObject *self) {
    return PyUnicode_FromFormat("<method '%U' of talvex>", ((MethodObject *)self)->qualname);
}
inline PyObject *method_get_abstract(PyObject *self, void *) {
    return PyBool_FromLong(((MethodObject *)self)->abstract);
}
// Split a parameter list at top-level commas (annotations may hold brackets).
inline std::vector<std::string> split_params(std::string_view s) {
    std::vector<std::string> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        char c = i < s.size() ? s[i] : ',';
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            std::string_view p = s.substr(start, i - start);
            while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
            while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
            if (!p.empty()) out.emplace_back(p);
            start = i + 1;
        }
    }
    return out;
}

// inspect.Signature built from the wrapped nanobind function's own signature
// text, so that inspect.signature() and help() show the parameters. Falls back
// to None (inspect then reports no signature) for overloaded functions.
inline nb::object signature_of(nb::handle func) {
    nb::object own = nb::getattr(func, "__signature__", nb::none());
    if (!own.is_none()) return own;
    nb::object sigs = nb::getattr(func, "__nb_signature__", nb::none());
    if (sigs.is_none() || nb::len(sigs) != 1) return nb::none();
    nb::handle entry = sigs[0];
    std::string text = nb::cast<std::string>(entry[0]);
    nb::object defaults = nb::borrow(entry[2]);
    size_t open = text.find('(');
    if (open == std::string::npos) return nb::none();
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(' || text[i] == '[' || text[i] == '{') ++depth;
        else if ((text[i] == ')' || text[i] == ']' || text[i] == '}') && --depth == 0) { close = i; break; }
    }
    if (close == std::string::npos) return nb::none();
    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::list params;
    const char *kind = "POSITIONAL_OR_KEYWORD";
    for (const std::string &p : split_params(std::string_view(text).substr(open + 1, close - open - 1))) {
        if (p == "/") {
            nb::list positional;
            for (nb::handle q : params) positional.append(q.attr("replace")("kind"_a = Parameter.attr("POSITIONAL_ONLY")));
            params = positional;
            continue;
        }
        if (p == "*") { kind = "KEYWORD_ONLY"; continue; }
        std::string name = p.substr(0, std::min(p.find(':'), p.find(" = ")));
        const char *this_kind = kind;
        if (name.rfind("**", 0) == 0) { this_kind = "VAR_KEYWORD"; name = name.substr(2); }
        else if (name.rfind("*", 0) == 0) { this_kind = "VAR_POSITIONAL"; name = name.substr(1); kind = "KEYWORD_ONLY"; }
        nb::object dflt = empty;
        size_t eq = p.find(" = \\");
        if (eq != std::string::npos && !defaults.is_none())
            dflt = nb::borrow(defaults[std::stoi(p.substr(eq + 4))]);
        params.append(Parameter(nb::str(name.c_str()), Parameter.attr(this_kind), "default"_a = dflt));
    }
    return inspect.attr("Signature")(params);
}

inline PyObject *method_get_signature(PyObject *self, void *) {
    try {
        return signature_of(((MethodObject *)self)->func).release().ptr();
    } catch (nb::python_error &) {
        // no usable signature: report none rather than fail attribute access
    } catch (std::exception &) {
    }
    Py_RETURN_NONE;
}
}  // namespace detail

// Pickled and copied by reference, like a Python function: the qualified
// name is looked up in the defining module again.
inline PyObject *method_reduce(PyObject *self, PyObject *) { return Py_NewRef(((MethodObject *)self)->qualname); }

inline PyTypeObject *method_type() {
    static PyTypeObject *type = [] {
        static PyMemberDef members[] = {
            {"__name__", T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
            {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), READONLY, nullptr},
            {"__doc__", T_OBJECT, offsetof(MethodObject, doc), READONLY, nullptr},
            {"__module__", T_OBJECT, offsetof(MethodObject, module), READONLY, nullptr},
            {"__wrapped__", T_OBJECT, offsetof(MethodObject, func), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__isabstractmethod__", detail::method_get_abstract, nullptr, nullptr, nullptr},
            {"__signature__", detail::method_get_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMethodDef methods[] = {
            {"__reduce__", (PyCFunction)method_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_call, (void *)PyVectorcall_Call},
            {Py_tp_descr_get, (void *)detail::method_descr_get},
            {Py_tp_traverse, (void *)detail::method_traverse},
            {Py_tp_clear, (void *)detail::method_clear},
            {Py_tp_dealloc, (void *)detail::method_dealloc},
            {Py_tp_repr, (void *)detail::method_repr},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {0, nullptr}};
        static PyType_Spec spec = {"talvex.method", sizeof(MethodObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                       Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   slots};
        auto *t = (PyTypeObject *)PyType_FromSpec(&spec);
        if (!t) throw_current();
        return t;  // deliberately leaked: outlives every class that uses it
    }();
    return type;
}

// Wrap a callable as a method descriptor with the given names.
inline nb::object wrap_method(nb::handle func, const char *module, const std::string &qualname,
                              const char *doc = nullptr, bool abstract = false) {
    auto *m = PyObject_GC_New(MethodObject, method_type());
    if (!m) throw_current();
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    m->func = nb::borrow(func).release().ptr();
    m->name = PyUnicode_FromString(name.c_str());
    m->qualname = PyUnicode_FromString(qualname.c_str());
    m->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    m->module = PyUnicode_FromString(module);
    m->abstract = abstract;
    m->vectorcall = detail::method_vectorcall;
    PyObject_GC_Track((PyObject *)m);
    return nb::steal((PyObject *)m);
}

// Build a method from a C++ callable whose first parameter is `self`.
// `extra` are nanobind annotations (nb::arg(...), defaults); nb::arg("self")
// must come first when any are given.
template <typename F, typename... Extra>
nb::object method(const char *module, const std::string &cls_qualname, const char *name, F &&f,
                  const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return wrap_method(fn, module, cls_qualname + "." + name, nullptr);
}

// Same with a docstring.
template <typename F, typename... Extra>
nb::object method_doc(const char *module, const std::string &cls_qualname, const char *name,
                      const char *doc, F &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return wrap_method(fn, module, cls_qualname + "." + name, doc);
}

inline nb::object classmethod(nb::handle m) { return nb::module_::import_("builtins").attr("classmethod")(m); }
inline nb::object staticmethod(nb::handle m) { return nb::module_::import_("builtins").attr("staticmethod")(m); }
inline nb::object property(nb::handle getter, nb::handle setter = nb::none()) {
    return nb::module_::import_("builtins").attr("property")(getter, setter);
}

// ---------------------------------------------------------------- class factories

// A Python class `metaclass(name, bases, ns)` with __module__/__qualname__ set
// explicitly (otherwise taken from whatever Python frame is importing us).
inline nb::object make_class(const char *module, const char *qualname, nb::handle bases, nb::dict ns,
                             nb::handle metaclass = nb::handle()) {
    std::string q = qualname;
    std::string name = q.substr(q.rfind('.') + 1);
    ns["__module__"] = module;
    ns["__qualname__"] = qualname;
    nb::handle meta = metaclass.is_valid() ? metaclass : nb::handle((PyObject *)&PyType_Type);
    nb::object cls = nb::borrow(meta)(nb::str(name.c_str()), bases, ns);
    return cls;
}

// One dataclass field: name, annotation and optional default / default factory.
struct Field {
    std::string name;
    nb::object type;
    nb::object default_value = nb::object();    // invalid: no default
    nb::object default_factory = nb::object();  // invalid: none
};

inline Field field(const char *name, nb::handle type) { return Field{name, nb::borrow(type)}; }
inline Field field(const char *name, nb::handle type, nb::handle dflt) {
    return Field{name, nb::borrow(type), nb::borrow(dflt)};
}
inline Field field_factory(const char *name, nb::handle type, nb::handle factory) {
    return Field{name, nb::borrow(type), nb::object(), nb::borrow(factory)};
}

// A real dataclass built by dataclasses.make_dataclass; `ns` carries methods.
// `options` are keyword arguments of make_dataclass (frozen, eq, order ...).
inline nb::object make_dataclass(const char *module, const char *qualname, const std::vector<Field> &fields,
                                 nb::dict ns = nb::dict(), nb::tuple bases = nb::tuple(),
                                 nb::dict options = nb::dict()) {
    nb::object dc = import("dataclasses");
    nb::object field_fn = dc.attr("field");
    nb::list spec;
    for (const auto &f : fields) {
        if (f.default_factory.is_valid())
            spec.append(nb::make_tuple(f.name, f.type, field_fn("default_factory"_a = f.default_factory)));
        else if (f.default_value.is_valid())
            spec.append(nb::make_tuple(f.name, f.type, field_fn("default"_a = f.default_value)));
        else
            spec.append(nb::make_tuple(f.name, f.type));
    }
    std::string q = qualname;
    std::string name = q.substr(q.rfind('.') + 1);
    ns["__module__"] = module;
    ns["__qualname__"] = qualname;
    options["bases"] = bases;
    options["namespace"] = ns;
    nb::object cls = dc.attr("make_dataclass")(nb::str(name.c_str()), spec, **options);
    nb::setattr(cls, "__module__", nb::str(module));
    nb::setattr(cls, "__qualname__", nb::str(qualname));
    return cls;
}

// A real enum.Enum (functional API); `mixin` e.g. str for text-valued members
// that compare equal to their values.
inline nb::object make_enum(const char *module, const char *qualname,
                            std::initializer_list<std::pair<const char *, nb::object>> members,
                            nb::handle mixin = nb::handle(), const char *base = "Enum") {
    nb::object enum_mod = import("enum");
    nb::list items;
    for (const auto &[k, v] : members) items.append(nb::make_tuple(k, v));
    std::string q = qualname;
    std::string name = q.substr(q.rfind('.') + 1);
    nb::dict kw;
    kw["module"] = module;
    kw["qualname"] = qualname;
    if (mixin.is_valid()) kw["type"] = mixin;
    return enum_mod.attr(base)(nb::str(name.c_str()), items, **kw);
}

// ---------------------------------------------------------------- GIL

// Run `f` without the GIL (blocking I/O, sleeps, SQLite). `f` must not touch
// Python objects.
template <typename F>
auto without_gil(F &&f) -> decltype(f()) {
    nb::gil_scoped_release release;
    return f();
}

}  // namespace talvex::rt
