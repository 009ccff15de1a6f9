// The paper-trading engine: `TradingEngine` gathers a run's construction and
// state, its exchange-time bookkeeping, reporting and telemetry, signal
// evaluation and order execution, the stream and bar-close roads and the
// cycle scheduler; `EngineConfig` holds its settings and `SignalSnapshot` one
// sized signal. `TradeMetrics` is re-exported from the portfolio metrics
// module.
//
// Loading the module imports every name the engine uses as a module global
// (looked up at each use, so tests and embedders can replace them), creates
// the logger, the two module functions, the records and the class.
#include "engine.hpp"

#include "rt/plainmodule.hpp"

#include <algorithm>

namespace talvex::cyclomat {

rt::Globals G;

nb::object make_engine_config();
nb::object make_signal_snapshot();
void define_module_functions(nb::module_ &m);

namespace {

constexpr const char *kDoc =
    "Paper trading loop that simulates live trading using 15-minute data batches.\n\n"
    "BACKEND-ONLY: This engine is for backend internal use only.\n"
    "SDK client code should use Talvex client instead.";

// The members in the order the class defines them; each source file
// registers its own. Members registered but not listed follow in
// registration order.
constexpr const char *kMemberOrder[] = {
    "__init__",
    "_check_color_support",
    "_build_positions_snapshot",
    "_refresh_session_baseline",
    "_reset_metrics_snapshot",
    "_sync_portfolio_from_backend",
    "_colorize",
    "_validate_data_source",
    "start",
    "stop",
    "execute_immediate",  // the key keeps the place of its first definition
    "run_forever",
    "_initialize_history",
    "_on_backend_heartbeat_tick",
    "_on_websocket_bar_close",
    "_websocket_revaluation_loop",
    "_account_update_listener_loop",
    "_backend_is_source_of_truth",
    "_evaluate_strategy_with_seeded_data",
    "_execute_strategy_for_symbol",
    "_continuous_revaluation_loop",
    "_publish_revaluation_update",
    "_sync_positions_with_backend",
    "cycle_once",
    "_run_off_hours_scan",
    "_determine_cycle_end",
    "_process_cycle",
    "_floor_to_cycle",
    "_format_local_time",
    "_get_symbol_session_start",
    "_record_symbol_first_trade",
    "_to_utc_timestamp",
    "_log_daily_first_trades",
    "_load_symbol_history",
    "_summarize_empty_batch",
    "_summarize_batch",
    "_build_signal_snapshot",
    "_signals_equal",
    "_decide_execution",
    "_process_queued_signals",
    "_process_backend_queued_orders",
    "_execute_signal",
    "execute_order",
    "_position_size_for",
    "_get_recent_trades",
    "_log_metrics",
    "_print_hourly_summary",
    "_print_session_summary",
    "_sleep_until_next_cycle",
    "_next_cycle_ts",
    "_serialize_trade",
    "_current_trade_count",
    "_publish_cycle",
    "_determine_strategy_name",
    "_publish_snapshot",
    "_build_telemetry",
    "_build_backend_log_hook",
    "_log_system_event",
    "_restore_positions_from_account",
    "get_today_first_price",
    "get_today_first_trade_time",
    "_sync_initial_portfolio",
    "_load_queued_signals_from_storage",
    "_save_signal_to_queue",
};

// `from <module> import <names>` into the module's globals, with the
// interpreter's error for a missing name.
void from_import(nb::module_ &m, const char *module, std::initializer_list<std::pair<const char *, const char *>> names) {
    nb::object mod = rt::import(module);
    for (const auto &[name, as] : names) {
        nb::object v = rt::getattr_opt(mod, name);
        if (!v.is_valid())
            rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
        m.attr(as) = v;
    }
}
void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *n : names) from_import(m, module, {{n, n}});
}

void import_globals(nb::module_ &m) {
    for (const char *name : {"asyncio", "json", "logging", "time"}) m.attr(name) = rt::import(name);
    from_import(m, "collections", {"defaultdict"});
    from_import(m, "dataclasses", {"dataclass", "field"});
    from_import(m, "datetime", {{"datetime", "datetime"}, {"timedelta", "timedelta"}, {"timezone", "timezone"},
                                {"time", "dt_time"}});
    m.attr("requests") = rt::import("requests");
    from_import(m, "pathlib", {"Path"});
    from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "cast"});
    m.attr("pd") = rt::import("pandas");
    from_import(m, "talvex.data.velquinbridge", {"VelquinService"});
    from_import(m, "talvex.data.feedmux", {"WebSocketStreamProvider"});
    from_import(m, "talvex.data.candlesmith", {"AggregatedBar"});
    m.attr("sourcegate") = rt::import("talvex.data.sourcegate");
    from_import(m, "talvex.telemetry", {"TelemetryClient"});
    from_import(m, "talvex.trader_core.execution.telemetry",
                {"CallbackTelemetry", "CompositeTelemetry", "CycleReport", "FileTelemetry", "HttpTelemetry",
                 "NullTelemetry", "BackendRelayTelemetry", "SessionTelemetry"});
    from_import(m, "talvex.trader_core.execution.daybook", {"SessionManager"});
    from_import(m, "talvex.utils.logger", {"PaperTradingLogger"});
    from_import(m, "talvex.trader_core.utils", {"is_market_open", "log_line", "now_tz"});
    m.attr("sys") = rt::import("sys");
    m.attr("os") = rt::import("os");
    from_import(m, "talvex.trader_core.utils.statledger", {"MetricsCSVWriter"});
    from_import(m, "talvex.config", {"settings"});
    from_import(m, "zoneinfo", {"ZoneInfo"});
    from_import(m, "talvex.trader_core.portfolio.metrics", {"TradeMetrics", "compute_portfolio_metrics"});
    from_import(m, "talvex.trader_core.portfolio.service", {"PortfolioService", "PortfolioSummary"});
    from_import(m, "talvex.utils.exceptions", {"DataProviderError"});
    from_import(m, "talvex.utils.clockkit", {"next_market_open", "today_session_window"});
    from_import(m, "talvex.utils.bourseclock", {"PSXMarketHours"});
    from_import(m, "talvex.trader_core.execution.mockledger", {"PaperAccountManager"});
    from_import(m, "talvex.trader_core.execution.cuestack", {"SignalQueue"});
}

nb::object make_engine_class() {
    Members all;
    for (Registrar r : registrars()) r(all);
    std::vector<bool> placed(all.items.size(), false);
    nb::dict ns;
    ns["__module__"] = kModule;  // first, as in a class statement
    ns["__doc__"] = kDoc;
    for (const char *name : kMemberOrder)
        for (size_t i = 0; i < all.items.size(); ++i)
            if (!placed[i] && all.items[i].first == name) {
                ns[name] = all.items[i].second;
                placed[i] = true;
            }
    for (size_t i = 0; i < all.items.size(); ++i)
        if (!placed[i]) ns[all.items[i].first.c_str()] = all.items[i].second;
    return rt::make_class(kModule, kClass, nb::tuple(), ns);
}

}  // namespace

// Python's `a, b = value`: any iterable of exactly two items.
std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            rt::raise_type_error("cannot unpack non-iterable " + rt::py_type_name(value) + " object");
        }
        rt::throw_current();
    }
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[i].is_valid()) {
            if (PyErr_Occurred()) rt::throw_current();
            rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
    }
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) rt::raise_value_error("too many values to unpack (expected 2)");
    if (PyErr_Occurred()) rt::throw_current();
    return {items[0], items[1]};
}

}  // namespace talvex::cyclomat

// Load errors (a dependency that cannot be imported above all) reach the
// importer unchanged.
TALVEX_MODULE(cyclomat, m) {
    using namespace talvex;
    using namespace talvex::cyclomat;
    m.doc() =
        "Paper-trading engine: TradingEngine runs a strategy over PSX symbols on batch cycles or on the "
        "market stream's bar closes, fills its orders on paper and reports to the console, telemetry sinks "
        "and the backend; EngineConfig holds its settings and SignalSnapshot one sized signal.";
    G.bind(m);
    import_globals(m);
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    define_module_functions(m);
    m.attr("EngineConfig") = make_engine_config();
    m.attr("SignalSnapshot") = make_signal_snapshot();
    m.attr(kClass) = make_engine_class();
    nb::list all;
    for (const char *name : {"TradingEngine", "EngineConfig", "TradeMetrics", "SignalSnapshot"}) all.append(name);
    m.attr("__all__") = all;
}
