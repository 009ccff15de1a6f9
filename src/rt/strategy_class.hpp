// Engine strategy classes built from C++: dataclasses deriving from the host's
// BaseStrategy (talvex.trader_core.strategies.base), with a __post_init__ that
// validates and sets min_history_bars, generate_signals and, where the class
// has one, the static _ensure_close.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"

namespace talvex::rt {

struct StrategyMethods {
    void (*post_init)(nb::handle self);
    nb::object (*generate_signals)(nb::handle self, nb::handle historical_data);
    nb::object (*ensure_close)(nb::handle df) = nullptr;  // none: the class has no _ensure_close
};

inline nb::object import_base_strategy() {
    return import("talvex.trader_core.strategies.base").attr("BaseStrategy");
}

// Declared fields of the strategy records (declarations only: values are stored as given).
inline Field int_field(const char *name, long long dflt) {
    return field(name, (PyObject *)&PyLong_Type, nb::int_(dflt));
}
inline Field float_field(const char *name, double dflt) {
    return field(name, (PyObject *)&PyFloat_Type, nb::float_(dflt));
}
// symbol: Optional[str] = None
inline Field symbol_field() {
    nb::object opt_str = import("typing").attr("Optional")[nb::borrow((PyObject *)&PyUnicode_Type)];
    return field("symbol", opt_str, nb::none());
}

// ---- settings checks, run by __post_init__ before anything is derived
//
// A setting value a strategy cannot compute with (a negative or fractional
// window, a text, a non-finite width) would otherwise fail on every bar, deep
// inside the frame library. It is refused when the strategy is built, with a
// ValueError naming the setting and what it takes. Values are checked, never
// converted: the instance keeps what it was given.

// Windows and spans above this many bars exceed every history and, near
// 2**63, the frame library's own integer range.
constexpr long long kMaxWindow = 1000000;

// The setting `name` of `self` is a whole number (an int or any integer type,
// but not a truth value) from `minimum` to kMaxWindow.
inline void check_window_setting(nb::handle self, const char *name, long long minimum) {
    nb::object value = nb::getattr(self, name);
    bool ok = !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr());
    if (ok) {
        nb::object whole = nb::steal(PyNumber_Index(value.ptr()));
        if (!whole.is_valid()) throw_current();
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw_current();
        ok = overflow == 0 && n >= minimum && n <= kMaxWindow;
    }
    if (!ok)
        raise(PyExc_ValueError, format_text("%s must be a whole number from %lld to %lld, got %R", name, minimum,
                                            kMaxWindow, value.ptr()));
}

// What a real-valued setting takes: any finite number; a finite number of at
// least 0 (a band width); a number from 1 to kMaxWindow (the span or period of
// a weighted mean, whose smoothing factor must lie in (0, 1]).
enum class RealRange { Finite, NonNegative, Span };

// The setting `name` of `self` is a real number (an int or a float, not a
// truth value) within `range`.
inline void check_real_setting(nb::handle self, const char *name, RealRange range) {
    nb::object value = nb::getattr(self, name);
    bool ok = !PyBool_Check(value.ptr()) && (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()));
    if (ok) {
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_current();
            PyErr_Clear();  // an integer beyond any float is no finite number either
            v = NAN;
        }
        ok = std::isfinite(v) && (range != RealRange::NonNegative || v >= 0.0) &&
             (range != RealRange::Span || (v >= 1.0 && v <= (double)kMaxWindow));
    }
    if (ok) return;
    if (range == RealRange::Span)
        raise(PyExc_ValueError,
              format_text("%s must be a number from 1 to %lld, got %R", name, kMaxWindow, value.ptr()));
    raise(PyExc_ValueError, format_text(range == RealRange::NonNegative ? "%s must be a finite number of at least 0, got %R"
                                                                        : "%s must be a finite number, got %R",
                                        name, value.ptr()));
}

// Python's max(window + 2, 2), the history a windowed strategy needs.
inline nb::object window_plus_two_at_least_two(nb::handle window) {
    nb::object two = nb::int_(2);
    nb::object plus2 = nb::steal(PyNumber_Add(window.ptr(), two.ptr()));
    if (!plus2.is_valid()) throw_current();
    int gt = PyObject_RichCompareBool(two.ptr(), plus2.ptr(), Py_GT);
    if (gt < 0) throw_current();
    return gt ? two : plus2;
}

inline nb::object make_strategy_class(const char *module, const char *name, const char *doc,
                                      const std::vector<Field> &fields, const StrategyMethods &methods,
                                      nb::handle base) {
    static constexpr const char *kGenerateDoc =
        "Return a copy of `historical_data` with the indicator columns and an int\n"
        "\"signal\" column (1 buy, -1 sell, 0 nothing). The caller's frame is not changed.";
    static constexpr const char *kEnsureCloseDoc =
        "Return `df` when it has a \"close\" column; else a copy with \"close\" equal to\n"
        "\"price\"; else raise ValueError.";
    nb::dict ns;
    ns["__doc__"] = doc;
    ns["__post_init__"] = method(module, name, "__post_init__", methods.post_init, nb::arg("self"));
    // Calls are bound as Python binds them, with the interpreter's TypeError texts.
    ns["generate_signals"] = signed_method(
        module, name, "generate_signals", kGenerateDoc, {"self", "historical_data"}, 2, nb::tuple(),
        methods.generate_signals, nb::arg("self"), nb::arg("historical_data").none());
    if (methods.ensure_close) {
        const std::string qualname = std::string(name) + "._ensure_close";
        nb::object fn =
            nb::cpp_function(methods.ensure_close, nb::name("_ensure_close"), nb::arg("df").none());
        ns["_ensure_close"] = staticmethod(
            wrap_method(signed_function(fn, qualname, {"df"}, 1), module, qualname, kEnsureCloseDoc));
    }
    return make_dataclass(module, name, fields, ns, nb::make_tuple(base));
}

}  // namespace talvex::rt
