// The strategy loader and the registry of built-in strategy templates.
//
// load_strategy turns whatever a caller names as its strategy into a strategy
// object: an object that already is one, a strategy class, a registered
// template name, the path of a strategy source file, or a dotted
// "package.module.Class" path. Two kinds of strategy are accepted: the SDK's
// Strategy, built with the run's symbols, and the engine strategy base
// BaseStrategy (bound here as InternalBaseStrategy), whose subclasses -- the
// built-in templates among them -- are built from keyword settings alone.
//
// A source file is loaded as the module "strategy_module" and registered in
// sys.modules under that name; a load that fails puts back whatever was
// registered there before.
#include "rt/import_fallback.hpp"
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::planfinder {

constexpr const char *kModule = "talvex.planfinder";
constexpr const char *kModuleKey = "strategy_module";
constexpr const char *kNotAStrategyClass = "Strategy class must inherit from Strategy or BaseStrategy";

// Registry entries in their initial order: name, class.
constexpr std::pair<const char *, const char *> kTemplates[] = {
    {"sma_momentum", "SMAMomentumStrategy"},
    {"dual_sma_momentum", "DualSMAMomentumStrategy"},
    {"rsi_momentum", "RSIMomentumStrategy"},
    {"macd_crossover", "MACDCrossoverStrategy"},
    {"bollinger_snapback", "BollingerMeanReversionStrategy"},
    {"vwap_reversion", "VWAPReversionStrategy"},
};

rt::Globals G;

// ---------------------------------------------------------------- helpers

static bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// issubclass(cls, base): a `cls` that is not a class raises TypeError.
static bool is_subclass(nb::handle cls, nb::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

static bool is_class(nb::handle obj) { return PyType_Check(obj.ptr()); }

static bool derives_from_either(nb::handle cls) {
    return is_subclass(cls, G.get("Strategy")) || is_subclass(cls, G.get("InternalBaseStrategy"));
}

static void check_symbols(nb::handle symbols) {
    if (!symbols.is_none()) rt::check_list("symbols", symbols);
}

// The symbols a Strategy subclass is built with: the caller's list when it
// has entries, else a new empty list.
static nb::object symbols_for_build(nb::handle symbols) {
    if (!symbols.is_none() && PyList_GET_SIZE(symbols.ptr()) > 0) return nb::borrow(symbols);
    return nb::list();
}

// cls(symbols=..., **kwargs) when `symbols` is valid, else cls(**kwargs).
static nb::object build(nb::handle cls, nb::handle symbols, nb::handle kwargs) {
    nb::dict kw;
    if (symbols.is_valid()) kw["symbols"] = symbols;
    if (PyDict_Update(kw.ptr(), kwargs.ptr()) < 0) rt::throw_current();
    nb::tuple no_args;
    PyObject *r = PyObject_Call(cls.ptr(), no_args.ptr(), kw.ptr());
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// A named class (file or module road): a Strategy subclass gets the symbols,
// anything else the settings alone; a non-class fails the derivation test.
static nb::object build_named(nb::handle cls, nb::handle symbols, nb::handle kwargs) {
    if (is_subclass(cls, G.get("Strategy"))) return build(cls, symbols_for_build(symbols), kwargs);
    return build(cls, nb::handle(), kwargs);
}

static nb::object resolved_path(nb::handle file_path) {
    return G.get("Path")(file_path).attr("resolve")();
}

// The class named by "package.module.Class".
static nb::object module_class(nb::handle module_path) {
    nb::object parts = module_path.attr("split")(".");
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    if (n < 2) rt::raise(PyExc_ValueError, rt::format_text("Invalid module path: %S", module_path.ptr()));
    nb::object class_name = parts[n - 1];
    nb::object module_name = nb::str(".").attr("join")(parts[nb::slice(nb::int_(0), nb::int_(n - 1), nb::none())]);
    nb::object module = G.get("importlib").attr("import_module")(module_name);
    return nb::getattr(module, class_name);
}

// ---------------------------------------------------------------- source files

// The one strategy class a loaded file defines or imports (other than the two
// bases), or the class it names.
static nb::object choose_class(nb::handle module, nb::handle class_name, nb::handle shown) {
    if (!class_name.is_none() && PyUnicode_GET_LENGTH(class_name.ptr()) > 0) {
        PyObject *cls = PyObject_GetAttr(module.ptr(), class_name.ptr());
        if (cls) return nb::steal(cls);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_current();
        PyErr_Clear();
        rt::raise(PyExc_ValueError,
                       rt::format_text("Class '%U' not found in %U", class_name.ptr(), shown.ptr()));
    }
    nb::object strategy = G.get("Strategy"), base = G.get("InternalBaseStrategy");
    nb::object found;
    nb::object names = nb::steal(PyObject_Dir(module.ptr()));
    if (!names.is_valid()) rt::throw_current();
    for (nb::handle name : names) {
        nb::object attr = nb::getattr(module, name);
        if (!is_class(attr) || attr.is(strategy) || attr.is(base)) continue;
        if (!is_subclass(attr, strategy) && !is_subclass(attr, base)) continue;
        if (found.is_valid())
            rt::raise(PyExc_ValueError,
                           rt::format_text("Multiple strategy classes found in %U. Specify class_name parameter.",
                                           shown.ptr()));
        found = attr;
    }
    if (!found.is_valid())
        rt::raise(PyExc_ValueError, rt::format_text("No strategy class found in %U. Define a class that "
                                                         "inherits from Strategy or BaseStrategy.",
                                                         shown.ptr()));
    return found;
}

// sys.modules["strategy_module"] as it was before a load, put back when the
// load fails.
class ModuleSlot {
  public:
    ModuleSlot() : modules_(rt::import("sys").attr("modules")) {
        PyObject *v = PyDict_GetItemString(modules_.ptr(), kModuleKey);
        if (v) previous_ = nb::borrow(v);
    }
    void set(nb::handle module) {
        if (PyDict_SetItemString(modules_.ptr(), kModuleKey, module.ptr()) < 0) rt::throw_current();
    }
    void restore() noexcept {
        // The failure being raised is the one the caller sees: keep it aside.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        int rc = previous_.is_valid() ? PyDict_SetItemString(modules_.ptr(), kModuleKey, previous_.ptr())
                                      : PyDict_DelItemString(modules_.ptr(), kModuleKey);
        if (rc < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

  private:
    nb::object modules_;
    nb::object previous_;
};

static nb::object load_strategy_from_file(nb::handle file_path, nb::handle symbols, nb::handle class_name,
                                          nb::kwargs kwargs) {
    check_symbols(symbols);
    if (!class_name.is_none()) rt::check_str("class_name", class_name);
    nb::object path = resolved_path(file_path);
    nb::object shown = nb::str(path);
    if (!rt::arg_bool(path.attr("exists")()))
        rt::raise(PyExc_FileNotFoundError, rt::format_text("Strategy file not found: %U", shown.ptr()));
    nb::object util = G.get("importlib").attr("util");
    nb::object spec = util.attr("spec_from_file_location")(kModuleKey, shown);
    if (spec.is_none() || nb::getattr(spec, "loader").is_none())
        rt::raise(PyExc_ValueError, rt::format_text("Could not load strategy from %U", shown.ptr()));
    nb::object module = util.attr("module_from_spec")(spec);
    ModuleSlot slot;
    slot.set(module);
    try {
        spec.attr("loader").attr("exec_module")(module);
        nb::object cls = choose_class(module, class_name, shown);
        return build_named(cls, symbols, kwargs);
    } catch (nb::python_error &e) {
        e.restore();
        slot.restore();
        rt::throw_current();
    }
}

// ---------------------------------------------------------------- dotted paths

static nb::object load_strategy_from_module(nb::handle module_path, nb::handle symbols, nb::kwargs kwargs) {
    rt::check_str("module_path", module_path);
    check_symbols(symbols);
    return build_named(module_class(module_path), symbols, kwargs);
}

// ---------------------------------------------------------------- resolution

[[noreturn]] static void raise_not_found(nb::handle spec) {
    nb::object names = rt::to_list(G.get("BUILTIN_STRATEGIES"));
    rt::raise(PyExc_ValueError,
                   rt::format_text("Strategy '%S' not found. Available built-in strategies: %R", spec.ptr(),
                                   names.ptr()));
}

static nb::object load_text(nb::handle spec, nb::handle symbols, nb::kwargs kwargs) {
    nb::object registry = G.get("BUILTIN_STRATEGIES");
    nb::object lowered = spec.attr("lower")();
    int known = PySequence_Contains(registry.ptr(), lowered.ptr());
    if (known < 0) rt::throw_current();
    if (known) return build(nb::object(registry[lowered]), nb::handle(), kwargs);

    nb::object path = G.get("Path")(spec);
    bool exists = rt::arg_bool(path.attr("exists")());
    // Compared as text: a suffix with undecodable bytes is simply not ".py".
    bool source_file = rt::equal(path.attr("suffix"), nb::str(".py"));
    if (exists && source_file) {
        nb::object class_name = kwargs.attr("pop")("class_name", nb::none());
        return G.get("load_strategy_from_file")(spec, symbols, "class_name"_a = class_name, **kwargs);
    }
    if (source_file) {
        // A ".py" text that names no file: the caller meant a file, so a failed
        // module look-up reports the missing file (with the look-up's error as
        // its cause) rather than a module or attribute that was never meant.
        nb::object cls;
        try {
            cls = module_class(spec);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            rt::raise(PyExc_FileNotFoundError,
                           rt::format_text("Strategy file not found: %S", resolved_path(spec).ptr()), e.value());
        }
        return build_named(cls, symbols, kwargs);
    }
    if (PyUnicode_FindChar(spec.ptr(), '.', 0, PyUnicode_GET_LENGTH(spec.ptr()), 1) >= 0)
        return G.get("load_strategy_from_module")(spec, symbols, **kwargs);
    raise_not_found(spec);
}

static nb::object load_strategy(nb::handle spec, nb::handle symbols, nb::kwargs kwargs) {
    check_symbols(symbols);
    nb::object strategy = G.get("Strategy"), base = G.get("InternalBaseStrategy");
    if (is_instance(spec, strategy) || is_instance(spec, base)) return nb::borrow(spec);
    if (is_class(spec)) {
        if (is_subclass(spec, strategy)) return build(spec, symbols_for_build(symbols), kwargs);
        if (is_subclass(spec, base)) return build(spec, nb::handle(), kwargs);
        rt::raise_value_error(kNotAStrategyClass);
    }
    if (PyUnicode_Check(spec.ptr())) return load_text(spec, symbols, kwargs);
    rt::raise(PyExc_ValueError,
                   rt::format_text("Invalid strategy specification: %S", (PyObject *)Py_TYPE(spec.ptr())));
}

// ---------------------------------------------------------------- registry

static void register_strategy(nb::handle name, nb::handle strategy_class) {
    rt::check_str("name", name);
    if (!is_class(strategy_class)) rt::raise_value_error("strategy_class must be a class");
    if (!derives_from_either(strategy_class))
        rt::raise_value_error("strategy_class must inherit from Strategy or BaseStrategy");
    nb::object registry = G.get("BUILTIN_STRATEGIES");
    registry[name.attr("lower")()] = strategy_class;
}

static nb::object list_strategies() {
    return rt::to_list(G.get("BUILTIN_STRATEGIES"));
}

}  // namespace talvex::planfinder

TALVEX_MODULE(planfinder, m) {
    using namespace talvex;
    using namespace talvex::planfinder;
    m.doc() = "Strategy loader (objects, classes, template names, source files, dotted paths) and the "
              "registry of built-in strategy templates.";
    G.bind(m);

    m.attr("importlib") = rt::import("importlib");
    rt::import("importlib.util");
    m.attr("sys") = rt::import("sys");
    m.attr("Path") = rt::import("pathlib").attr("Path");

    rt::bind_trader_core(m.attr("__file__"), [&](const std::string &prefix) {
        std::vector<nb::object> classes;
        for (const auto &[key, cls] : kTemplates) classes.push_back(rt::import_name(prefix + ".strategies", cls));
        nb::object base = rt::import_name(prefix + ".strategies.base", "BaseStrategy");
        for (size_t i = 0; i < classes.size(); ++i) m.attr(kTemplates[i].second) = classes[i];
        m.attr("InternalBaseStrategy") = base;
    });
    m.attr("Strategy") = rt::import("talvex.strategy").attr("Strategy");

    nb::dict registry;
    for (const auto &[key, cls] : kTemplates) registry[key] = m.attr(cls);
    m.attr("BUILTIN_STRATEGIES") = registry;

    auto def = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, bool var_keywords, auto fn, auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        m.attr(name) = rt::signed_function(f, name, names, required, std::move(defaults), kModule, doc, -1,
                                           var_keywords ? "kwargs" : nullptr);
    };
    def("load_strategy",
        "Return the strategy `strategy_spec` names: a Strategy or BaseStrategy instance unchanged; a class built "
        "(a Strategy subclass with symbols=, any class with **kwargs); a registered template name (any case) "
        "built from **kwargs; an existing .py file; or a dotted 'package.module.Class' path.",
        {"strategy_spec", "symbols"}, 1, nb::make_tuple(nb::none()), true, load_strategy,
        nb::arg("strategy_spec").none(), nb::arg("symbols").none() = nb::none(), nb::arg("kwargs"));
    def("load_strategy_from_file",
        "Load a strategy source file as the module 'strategy_module' and build its one strategy class (or the "
        "class `class_name` names): a Strategy subclass with symbols=, any other with **kwargs.",
        {"file_path", "symbols", "class_name"}, 1, nb::make_tuple(nb::none(), nb::none()), true,
        load_strategy_from_file, nb::arg("file_path").none(), nb::arg("symbols").none() = nb::none(),
        nb::arg("class_name").none() = nb::none(), nb::arg("kwargs"));
    def("load_strategy_from_module",
        "Import 'package.module' of a dotted 'package.module.Class' path and build its Class: a Strategy "
        "subclass with symbols=, any other with **kwargs.",
        {"module_path", "symbols"}, 1, nb::make_tuple(nb::none()), true, load_strategy_from_module,
        nb::arg("module_path").none(), nb::arg("symbols").none() = nb::none(), nb::arg("kwargs"));
    def("register_strategy",
        "Register a Strategy or BaseStrategy subclass under the lower-cased `name` (replacing an entry in place).",
        {"name", "strategy_class"}, 2, nb::tuple(), false, register_strategy, nb::arg("name").none(),
        nb::arg("strategy_class").none());
    def("list_strategies", "A new list of the registered template names, in registry order.", {}, 0, nb::tuple(),
        false, list_strategies);

    nb::list all;
    for (const char *name : {"load_strategy", "load_strategy_from_file", "load_strategy_from_module",
                             "register_strategy", "list_strategies", "BUILTIN_STRATEGIES"})
        all.append(name);
    m.attr("__all__") = all;
}
