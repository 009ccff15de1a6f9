// The engine's two records: `EngineConfig`, the 35 settings of a run, and
// `SignalSnapshot`, one sized trading signal. Both are real dataclasses
// (keyword and positional construction, field-wise equality, repr, replace,
// mutation); a snapshot also takes attributes beyond its fields (the signal
// queue's `signal_id`).
#include "engine.hpp"

namespace talvex::cyclomat {

namespace {

// Static type objects are never handed over here: the cast only changes the pointer type and
// `borrow` takes a reference of its own, so the result can be stored as a field annotation like
// any Python object.
nb::object builtin(PyTypeObject *t) { return nb::borrow((PyObject *)t); }
// Subscripts `typing.Optional` at run time, which gives the same object as the annotation
// `Optional[float]` in Python source.
nb::object optional(nb::handle t) { return rt::import("typing").attr("Optional")[t]; }

// The dataclass repr with the API token shown as "***": a configuration is
// printed and logged freely, its token never.
nb::object config_repr(nb::handle self) {
    // The name is read from the runtime type, so an instance of a subclass prints under the
    // subclass's own name.
    std::string out = rt::str_of(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__qualname__")) + "(";
    bool first = true;
    // `dataclasses.fields` yields the fields in declaration order, so the text follows the
    // constructor's positional order. A field declared with repr switched off is left out.
    for (nb::handle f : rt::import("dataclasses").attr("fields")(self)) {
        if (!rt::truthy(f.attr("repr"))) continue;
        nb::object name = f.attr("name");
        nb::object value = nb::getattr(self, name);
        // Only the local `value` is replaced; the attribute on the record keeps the real token. A
        // token of None still prints as None, so a log shows whether one was set, while an empty
        // string is masked like any other text.
        if (rt::str_of(name) == "api_token" && !value.is_none()) value = nb::str("***");
        out += (first ? "" : ", ") + rt::str_of(name) + "=" + rt::str_of(nb::repr(value));
        first = false;
    }
    return rt::text(out + ")");
}

}  // namespace

nb::object make_engine_config() {
    nb::object int_t = builtin(&PyLong_Type), float_t = builtin(&PyFloat_Type), bool_t = builtin(&PyBool_Type),
               str_t = builtin(&PyUnicode_Type);
    nb::object path_t = rt::import("pathlib").attr("Path");
    nb::object opt_float = optional(float_t), opt_str = optional(str_t), opt_path = optional(path_t);
    nb::object none = nb::none();
    // Takes the default as a required argument, so a setting cannot be added to this list without
    // one. That keeps `EngineConfig()` with no arguments valid.
    auto f = [](const char *name, nb::handle type, nb::object dflt) { return rt::field(name, type, dflt); };
    // The order of the entries is the order of positional arguments, so a new setting belongs at
    // the end: inserted in the middle it would shift the callers that pass values by position.
    // Each default is built once, here, and handed over as a ready object; all of them are
    // immutable (numbers, text, None, a Path), so records can share them.
    std::vector<rt::Field> fields = {
        f("cycle_minutes", int_t, nb::int_(15)),
        f("lookback_days", int_t, nb::int_(2)),
        f("position_notional", float_t, nb::float_(100000.0)),
        f("capital_allocation", opt_float, none),
        f("min_lot", int_t, nb::int_(1)),
        f("initial_cash", opt_float, none),
        f("log_dir", path_t, path_t("logs")),
        f("backend_url", opt_str, none),
        f("backend_endpoint", str_t, nb::str("/live/metrics")),
        f("api_token", opt_str, none),
        f("account_id", opt_str, none),
        f("use_jwt_auth", bool_t, nb::bool_(false)),
        f("require_token", bool_t, nb::bool_(false)),
        f("bias_threshold_pct", float_t, nb::float_(0.1)),
        f("use_cache", bool_t, nb::bool_(false)),
        f("verbose_warm_start", bool_t, nb::bool_(false)),
        f("record_warm_start_trades", bool_t, nb::bool_(true)),
        f("fast_sleep_seconds", opt_float, none),
        f("slippage_bps", float_t, nb::float_(0.0)),
        f("commission_per_share", float_t, nb::float_(0.0)),
        f("commission_pct_notional", float_t, nb::float_(0.0015)),
        f("warm_start", bool_t, nb::bool_(false)),
        f("reset_account", bool_t, nb::bool_(false)),
        f("user_id", str_t, nb::str("default")),
        f("allow_short", bool_t, nb::bool_(false)),
        f("detailed_logs", bool_t, nb::bool_(false)),
        f("verbose", bool_t, nb::bool_(false)),
        f("metrics_path", opt_path, none),
        f("trades_path", opt_path, none),
        f("price_log_threshold_pct", float_t, nb::float_(0.25)),
        f("unrealized_log_threshold", float_t, nb::float_(250.0)),
        f("reset_session_metrics_on_warm_start", bool_t, nb::bool_(true)),
        f("local_mode", bool_t, nb::bool_(false)),
        f("revaluation_interval", int_t, nb::int_(30)),
        f("allow_immediate_execution", bool_t, nb::bool_(true)),
    };
    nb::dict ns;
    ns["__doc__"] =
        "Settings of one engine run (35 fields, each with a default; nothing is validated).\n\n"
        "backend_endpoint, record_warm_start_trades, reset_account and allow_immediate_execution are "
        "accepted and kept but change nothing. Construction of a TradingEngine sets detailed_logs to True "
        "in this record when verbose is set.";
    // The method is placed in the class namespace before the dataclass is made. The dataclass
    // machinery keeps a `__repr__` the class already defines, so the masking version is the one in
    // force.
    ns["__repr__"] = rt::method(kModule, "EngineConfig", "__repr__", config_repr, "self"_a);
    return rt::make_dataclass(kModule, "EngineConfig", fields, ns);
}

nb::object make_signal_snapshot() {
    nb::object float_t = builtin(&PyFloat_Type), str_t = builtin(&PyUnicode_Type), int_t = builtin(&PyLong_Type);
    nb::object datetime_t = rt::import("datetime").attr("datetime");
    nb::object opt_str = optional(str_t), opt_dt = optional(datetime_t);
    // Dataclasses reject a field without a default after one that has it, so the eight required
    // fields stand first. `side` may be None but still has no default: the caller has to pass it
    // explicitly. The last four describe later or optional facts and can be left out, for example
    // `executed_at`, which starts as None.
    std::vector<rt::Field> fields = {
        rt::field("symbol", str_t),
        rt::field("side", opt_str),
        rt::field("strategy_signal", str_t),
        rt::field("bias", str_t),
        rt::field("generated_at", datetime_t),
        rt::field("signal_price", float_t),
        rt::field("vwap", float_t),
        rt::field("target_qty", int_t),
        rt::field("note", str_t, nb::str("")),
        rt::field("delta_pct", float_t, nb::float_(0.0)),
        rt::field("executed_at", opt_dt, nb::none()),
        rt::field("batch_label", opt_str, nb::none()),
    };
    nb::dict ns;
    ns["__doc__"] =
        "One sized trading signal of a symbol: the side to execute (\"BUY\", \"SELL\" or None), the "
        "strategy's own answer, the batch bias, prices and the sized quantity; executed_at is set when "
        "the signal is filled.";
    return rt::make_dataclass(kModule, "SignalSnapshot", fields, ns);
}

}  // namespace talvex::cyclomat
