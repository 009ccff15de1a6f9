// Template entry points: run a registered strategy template by name, as a
// backtest (run_backtest) or as a blocking paper run (start_dryrun).
//
// Each cleans the symbol list, builds the template from BUILTIN_STRATEGIES
// with a configuration map as its keyword settings, builds a Trader whose bot
// id is derived from the template name, and hands the rest to the facade's
// run.
#include "rt/argkinds.hpp"
#include "rt/import_fallback.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::sdk {

// Module name that def passes to signed_function for the functions registered below; it matches
// the import path shown in the module's usage text.
constexpr const char *kModule = "talvex.sdk";

// Access by name to the module's own attributes. It is bound in the module init block, which also
// sets Path, BUILTIN_STRATEGIES, Trader and the underscore helpers that the entry points ask for
// through G.get. The strings given to G.get must stay equal to the names set there; a mismatch is
// not seen by the compiler and shows up when an entry point runs.
rt::Globals G;


// ---------------------------------------------------------------- shared steps

static nb::object normalise_symbols(nb::handle symbols) {
    // A bare text is one symbol list too many letters long: refused rather than split.
    if (PyUnicode_Check(symbols.ptr()) || PyBytes_Check(symbols.ptr()) || !PySequence_Check(symbols.ptr()))
        rt::raise_arg_type("symbols", "Sequence[str]", symbols);
    // A new list is built, so the caller's sequence stays as it was. Order and repeats are kept:
    // [" ogdc ", None, "", "HUBC"] becomes ["OGDC", "HUBC"], and a symbol named twice stays in
    // twice.
    nb::list out;
    for (nb::handle s : symbols) {
        // None entries are dropped silently, while another non-text entry, such as the number 5,
        // refuses the whole call.
        if (s.is_none()) continue;
        if (!PyUnicode_Check(s.ptr())) rt::raise_arg_type("symbols", "Sequence[str]", s);
        nb::object cleaned = s.attr("upper")().attr("strip")();
        // The length is taken after strip, so an entry made of blanks alone is dropped like an
        // empty one.
        if (rt::length(cleaned) > 0) out.append(cleaned);
    }
    // Tested on the cleaned list, not on the input: [None, "  "] is refused just as [] is. The
    // trader is therefore built with at least one symbol.
    if (rt::length(out) == 0) rt::raise_value_error("At least one symbol must be provided.");
    return out;
}

// None means no settings. Keys and values are not looked at here; they are first tried when
// resolve_strategy calls the template with them.
static void check_config(nb::handle config) {
    if (!config.is_none()) rt::check_dict("config", config);
}

// Checks kinds, not content: the length and the items of date_range are left to
// resolve_date_range. A list is accepted as well as a tuple. A backtest passes here twice, on
// entry and again in the resolver, because the resolver is also registered as a module function of
// its own.
static void check_dates(nb::handle date_range, nb::handle start, nb::handle end) {
    if (!date_range.is_none() && !PyTuple_Check(date_range.ptr()) && !PyList_Check(date_range.ptr()))
        rt::raise_arg_type("date_range", "Optional[Tuple[str, Optional[str]]]", date_range);
    rt::check_opt_text("start", start);
    rt::check_opt_text("end", end);
}

// A file-system path (text or path object) or none.
static void check_opt_path(const char *name, nb::handle path) {
    // An object with __fspath__ is one that os.fspath can turn into a path, which start_dryrun
    // later does with log_dir. Bytes have no such attribute and are refused.
    if (!path.is_none() && !PyUnicode_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        rt::raise_arg_type(name, "Union[str, os.PathLike, None]", path);
}

// Turns a template name into a new strategy object: check the kinds, normalise the name, find the
// class in the registry, call it with the settings. Both entry points use it, and Python can call
// it as _resolve_strategy, so it repeats the kind checks rather than relying on its caller.
static nb::object resolve_strategy(nb::handle strategy_name, nb::handle config) {
    rt::check_text("strategy_name", strategy_name);
    check_config(config);
    // The lookup ignores case and outer blanks: " SMA_Momentum " is searched as "sma_momentum".
    // Registry keys must therefore be lower case without outer blanks to be found. strategy_name
    // itself stays as typed for the error texts.
    nb::object key = strategy_name.attr("lower")().attr("strip")();
    nb::object registry = G.get("BUILTIN_STRATEGIES");
    if (!rt::contains(registry, key)) {
        // Sorting a mapping walks its keys, so the message lists the template names in a stable
        // order. %U in the format below needs a real text object, which check_text has ensured for
        // the name and join yields for the list.
        nb::object names = nb::str(", ").attr("join")(rt::import("builtins").attr("sorted")(registry));
        rt::raise(PyExc_ValueError, rt::format_text("Strategy '%U' is not registered. Available templates: %U",
                                                    strategy_name.ptr(), names.ptr()));
    }
    nb::object cls = rt::get_item(registry, key);
    nb::dict settings;
    // Copying into a dict of our own lets a missing and a given config share the call below; with
    // None the template is called without arguments. PyDict_Update signals failure by a negative
    // result with the Python error already set.
    if (!config.is_none() && PyDict_Update(settings.ptr(), config.ptr()) < 0) rt::throw_current();
    try {
        // Each key becomes a keyword: {"fast": 5} is the call cls(fast=5). A keyword the
        // constructor does not take makes Python raise TypeError, which the handler below rewords.
        return cls(**settings);
    } catch (nb::python_error &e) {
        // TypeError alone is turned into ValueError, and that includes one raised inside the
        // constructor's body, since the two cannot be told apart here. Other exceptions, such as a
        // ValueError from the template's own checks, leave unchanged through the bare throw.
        if (!e.matches(PyExc_TypeError)) throw;
        rt::raise(PyExc_ValueError,
                  rt::format_text("Invalid configuration for '%U': %S", strategy_name.ptr(), e.value().ptr()),
                  e.value());
    }
}

// A non-empty date_range wins: start and end are then checked for their kind but not used. An
// empty tuple or list counts as not given. The second item of the result may be None; run_backtest
// deals with that.
static nb::object resolve_date_range(nb::handle date_range, nb::handle start, nb::handle end) {
    check_dates(date_range, start, end);
    // Both items are read by index, so a non-empty range must have two. ("2024-01-01", None)
    // leaves the end open, and items after the second are ignored.
    if (!date_range.is_none() && rt::length(date_range) > 0)
        return nb::make_tuple(rt::get_item(date_range, nb::int_(0)), rt::get_item(date_range, nb::int_(1)));
    // The end is not required along with the start, because run_backtest puts the start in its
    // place.
    if (!rt::nonempty_text(start)) rt::raise_value_error("Start date is required when date_range is not provided.");
    return nb::make_tuple(start, end);
}

// ---------------------------------------------------------------- entry points

static nb::object run_backtest(nb::handle strategy_name, nb::handle symbols, nb::handle config, nb::handle date_range,
                               nb::handle start, nb::handle end, nb::handle api_token, nb::handle backend_url,
                               nb::handle base_url, nb::handle initial_cash, nb::handle position_notional,
                               nb::handle interval, nb::handle min_lot, nb::handle slippage_bps,
                               nb::handle commission_per_share, nb::handle commission_pct_notional,
                               nb::handle allow_short, nb::handle capital_allocation_pct, nb::handle max_leverage,
                               nb::handle max_position_pct, nb::handle max_positions, nb::handle risk_per_trade_pct,
                               nb::handle min_volume_threshold, nb::handle skip_illiquid_days,
                               nb::handle progress_callback) {
    // Every argument kind is checked on entry, before any symbol, template or date is looked at.
    rt::check_text("strategy_name", strategy_name);
    check_config(config);
    check_dates(date_range, start, end);
    rt::check_opt_text("api_token", api_token);
    rt::check_opt_text("backend_url", backend_url);
    rt::check_opt_text("base_url", base_url);
    // From here on the converted numbers travel to the trader, not the caller's objects. None
    // remains allowed for the cash, while position_notional must convert to a float.
    nb::object cash = rt::opt_float("initial_cash", initial_cash);
    nb::object notional = nb::float_(rt::arg_float("position_notional", position_notional));
    rt::check_text("interval", interval);
    // Collects the keyword arguments for the trader's own run_backtest, so each key must be a
    // parameter name there. Cash and notional stay out of it, because the Trader constructor takes
    // them.
    nb::dict settings;
    settings["interval"] = interval;
    settings["min_lot"] = rt::arg_int_object("min_lot", min_lot);
    settings["slippage_bps"] = nb::float_(rt::arg_float("slippage_bps", slippage_bps));
    settings["commission_per_share"] = nb::float_(rt::arg_float("commission_per_share", commission_per_share));
    settings["commission_pct_notional"] = nb::float_(rt::arg_float("commission_pct_notional", commission_pct_notional));
    settings["allow_short"] = nb::bool_(rt::arg_bool(allow_short));
    nb::object pct = rt::opt_float("capital_allocation_pct", capital_allocation_pct);
    nb::object allocation = nb::none();
    // Converts percent to a fraction and keeps None apart from 0: None stays None, 25 becomes
    // 0.25, and 0, a negative number or NaN becomes 0.0, since v > 0 is false for these. There is
    // no upper limit at this point, so 150 becomes 1.5.
    if (!pct.is_none()) {
        // This macro reads the value without a type check; it relies on opt_float having returned
        // a float object when the result is not None.
        double v = PyFloat_AS_DOUBLE(pct.ptr());
        allocation = nb::float_(v > 0 ? v / 100.0 : 0.0);
    }
    settings["capital_allocation"] = allocation;
    settings["max_leverage"] = rt::opt_float("max_leverage", max_leverage);
    settings["max_position_pct"] = rt::opt_float("max_position_pct", max_position_pct);
    settings["max_positions"] = rt::opt_int("max_positions", max_positions);
    settings["risk_per_trade_pct"] = rt::opt_float("risk_per_trade_pct", risk_per_trade_pct);
    settings["min_volume_threshold"] = rt::opt_float("min_volume_threshold", min_volume_threshold);
    settings["skip_illiquid_days"] = nb::bool_(rt::arg_bool(skip_illiquid_days));
    // Refused here, before the trader exists, rather than at the first attempt to call it during a
    // run.
    if (!progress_callback.is_none() && !PyCallable_Check(progress_callback.ptr()))
        rt::raise_arg_type("progress_callback", "Optional[Callable[[int, str], None]]", progress_callback);

    // The order decides which error a caller with several mistakes sees: symbols first, then
    // template and config, then dates. The helpers are reached by their module names, not by a
    // direct C++ call.
    nb::object symbols_list = G.get("_normalise_symbols")(symbols);
    nb::object strategy = G.get("_resolve_strategy")(strategy_name, config);
    nb::object range = G.get("_resolve_date_range")(date_range, start, end);
    nb::object first = range[0], last = range[1];
    // The bot id carries the name as the caller typed it, not the lower-cased lookup key:
    // "SMA_Momentum" gives "backtest-SMA_Momentum".
    nb::object trader = G.get("Trader")(strategy, symbols_list, "initial_cash"_a = cash,
                                        "position_notional"_a = notional,
                                        "bot_id"_a = rt::format_text("backtest-%U", strategy_name.ptr()));
    settings["start"] = first;
    // A missing or empty end falls back to the start: start "2024-01-01" alone gives a range that
    // begins and ends on that date.
    settings["end"] = rt::nonempty_text(last) ? last : first;
    settings["api_token"] = api_token;
    settings["backend_url"] = backend_url;
    settings["base_url"] = base_url;
    settings["progress_callback"] = progress_callback;
    return trader.attr("run_backtest")(**settings);
}

static void start_dryrun(nb::handle strategy_name, nb::handle symbols, nb::handle config, nb::handle api_token,
                         nb::handle api_key, nb::handle account_id, nb::handle user_id, nb::handle backend_url,
                         nb::handle base_url, nb::handle capital, nb::handle position_notional,
                         nb::handle cycle_minutes, nb::handle warm_start, nb::handle max_cycles, nb::handle log_dir,
                         nb::handle metrics_path, nb::handle trades_path, nb::handle detailed_logs,
                         nb::handle dashboard, nb::handle dashboard_host, nb::handle dashboard_port,
                         nb::handle dashboard_auto_open, nb::handle dashboard_log_level) {
    rt::check_text("strategy_name", strategy_name);
    check_config(config);
    check_opt_path("log_dir", log_dir);
    check_opt_path("metrics_path", metrics_path);
    check_opt_path("trades_path", trades_path);
    // The first pair spells out std::pair so that the list's element type can be deduced and the
    // others can be plain braces. Checks run in the order written, so the first wrong argument is
    // the one reported.
    for (auto [name, value] : {std::pair{"api_token", api_token}, {"api_key", api_key}, {"account_id", account_id},
                               {"user_id", user_id}, {"backend_url", backend_url}, {"base_url", base_url}})
        rt::check_opt_text(name, value);
    nb::object cash = nb::float_(rt::arg_float("capital", capital));
    nb::object notional = nb::float_(rt::arg_float("position_notional", position_notional));
    nb::object cycle = rt::arg_int_object("cycle_minutes", cycle_minutes);
    nb::object limit = rt::opt_int("max_cycles", max_cycles);
    rt::check_text("dashboard_host", dashboard_host);
    nb::object port = rt::arg_int_object("dashboard_port", dashboard_port);
    rt::check_text("dashboard_log_level", dashboard_log_level);

    // Same preparation as in run_backtest, without a date step: a dry run takes no range. A bad
    // symbol list or template stops the call before a trader is built.
    nb::object symbols_list = G.get("_normalise_symbols")(symbols);
    nb::object strategy = G.get("_resolve_strategy")(strategy_name, config);
    nb::object trader = G.get("Trader")(strategy, symbols_list, "cycle_minutes"_a = cycle, "initial_cash"_a = cash,
                                        "position_notional"_a = notional,
                                        "bot_id"_a = rt::format_text("paper-%U", strategy_name.ptr()));
    // An empty path counts as not given. os.fspath is needed to measure a path object, which has
    // no length of its own. The path handed on is still the caller's object, not this text.
    bool log_dir_given = !log_dir.is_none() && rt::length(rt::import("os").attr("fspath")(log_dir)) > 0;
    // The default is relative, so it follows the working directory of the process.
    nb::object run_log_dir = log_dir_given ? nb::borrow(log_dir) : nb::object(G.get("Path")("logs"));
    // The flags are converted while these arguments are put together, after the trader has been
    // built. Whatever run_dryrun returns is dropped, and the Python caller gets None.
    trader.attr("run_dryrun")("api_token"_a = api_token, "api_key"_a = api_key, "account_id"_a = account_id,
                              "user_id"_a = user_id, "backend_url"_a = backend_url, "base_url"_a = base_url,
                              "warm_start"_a = nb::bool_(rt::arg_bool(warm_start)), "max_cycles"_a = limit,
                              "log_dir"_a = run_log_dir, "metrics_path"_a = metrics_path,
                              "trades_path"_a = trades_path, "detailed_logs"_a = nb::bool_(rt::arg_bool(detailed_logs)),
                              "dashboard"_a = nb::bool_(rt::arg_bool(dashboard)), "dashboard_host"_a = dashboard_host,
                              "dashboard_port"_a = port,
                              "dashboard_auto_open"_a = nb::bool_(rt::arg_bool(dashboard_auto_open)),
                              "dashboard_log_level"_a = dashboard_log_level);
}

}  // namespace talvex::sdk

TALVEX_MODULE(sdk, m) {
    using namespace talvex;
    using namespace talvex::sdk;
    m.doc() =
        "Template entry points: run a registered strategy template by name.\n\n"
        "    from talvex.sdk import run_backtest, start_dryrun\n"
        "    result = run_backtest(\"sma_momentum\", symbols=[\"OGDC\"], start=\"2024-01-01\", end=\"2024-06-30\",\n"
        "                          api_token=token)\n"
        "    start_dryrun(\"sma_momentum\", symbols=[\"OGDC\", \"HUBC\"], api_token=token, max_cycles=4)";
    // Ties G to this module; the attributes set below are the ones the functions above look up at
    // call time.
    G.bind(m);
    m.attr("Path") = rt::import("pathlib").attr("Path");
    m.attr("BUILTIN_STRATEGIES") = rt::import_name("talvex.planfinder", "BUILTIN_STRATEGIES");
    m.attr("Trader") = rt::import_name("talvex.trader", "Trader");
    nb::object typing = rt::import("typing");
    // The built-in str type is a static object of the interpreter, so a borrowed handle is enough
    // here.
    nb::handle str_t = (PyObject *)&PyUnicode_Type;
    m.attr("DateRange") = typing.attr("Tuple")[nb::make_tuple(str_t, typing.attr("Optional")[str_t])];

    nb::object none = nb::none();
    // Registers one function in two steps: nanobind wraps the C++ function, then signed_function
    // adds names, defaults and doc text. The parameters are thus described twice, in names and
    // defaults and in the nb::arg list, and the two must agree with each other and with the C++
    // parameter order.
    auto def = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, Py_ssize_t positional, auto fn, auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        m.attr(name) = rt::signed_function(f, name, names, required, std::move(defaults), kModule, doc, positional);
    };
    // 25 names with 2 required leave 23 entries for the defaults tuple, in the order of the names;
    // a new parameter has to be added to the names, the tuple, the nb::arg list and the C++
    // signature. The none() marks let None reach the function, whose own checks then give the
    // error text.
    def("run_backtest",
        "Backtest the registry template `strategy_name` on backend data (the API token is validated) over "
        "date_range, else start..end; the settings from `interval` on go to the backtest configuration "
        "(capital_allocation_pct as a fraction). Returns the backtest's result.",
        {"strategy_name", "symbols", "config", "date_range", "start", "end", "api_token", "backend_url", "base_url",
         "initial_cash", "position_notional", "interval", "min_lot", "slippage_bps", "commission_per_share",
         "commission_pct_notional", "allow_short", "capital_allocation_pct", "max_leverage", "max_position_pct",
         "max_positions", "risk_per_trade_pct", "min_volume_threshold", "skip_illiquid_days", "progress_callback"},
        2,
        nb::make_tuple(none, none, none, none, none, none, none, none, 100000.0, "1d", 1, 0.0, 0.0, 0.0, false, none,
                       none, none, none, none, none, false, none),
        1, run_backtest, "strategy_name"_a.none(), "symbols"_a.none(), "config"_a.none() = none,
        "date_range"_a.none() = none, "start"_a.none() = none, "end"_a.none() = none, "api_token"_a.none() = none,
        "backend_url"_a.none() = none, "base_url"_a.none() = none, "initial_cash"_a.none() = none,
        "position_notional"_a.none() = 100000.0, "interval"_a.none() = "1d", "min_lot"_a.none() = 1,
        "slippage_bps"_a.none() = 0.0, "commission_per_share"_a.none() = 0.0,
        "commission_pct_notional"_a.none() = 0.0, "allow_short"_a.none() = false,
        "capital_allocation_pct"_a.none() = none, "max_leverage"_a.none() = none,
        "max_position_pct"_a.none() = none, "max_positions"_a.none() = none, "risk_per_trade_pct"_a.none() = none,
        "min_volume_threshold"_a.none() = none, "skip_illiquid_days"_a.none() = false,
        "progress_callback"_a.none() = none);
    // 23 names with 2 required leave 21 defaults. The same rule of matching order holds as for
    // run_backtest.
    def("start_dryrun",
        "Paper-trade the registry template `strategy_name` (blocks until the run ends): warm start by default, "
        "run files under log_dir (default: logs), optional dashboard.",
        {"strategy_name", "symbols", "config", "api_token", "api_key", "account_id", "user_id", "backend_url",
         "base_url", "capital", "position_notional", "cycle_minutes", "warm_start", "max_cycles", "log_dir",
         "metrics_path", "trades_path", "detailed_logs", "dashboard", "dashboard_host", "dashboard_port",
         "dashboard_auto_open", "dashboard_log_level"},
        2,
        nb::make_tuple(none, none, none, none, none, none, none, 1000000.0, 100000.0, 15, true, none, none, none,
                       none, false, false, "127.0.0.1", 8787, true, "warning"),
        1, start_dryrun, "strategy_name"_a.none(), "symbols"_a.none(), "config"_a.none() = none,
        "api_token"_a.none() = none, "api_key"_a.none() = none, "account_id"_a.none() = none,
        "user_id"_a.none() = none, "backend_url"_a.none() = none, "base_url"_a.none() = none,
        "capital"_a.none() = 1000000.0, "position_notional"_a.none() = 100000.0, "cycle_minutes"_a.none() = 15,
        "warm_start"_a.none() = true, "max_cycles"_a.none() = none, "log_dir"_a.none() = none,
        "metrics_path"_a.none() = none, "trades_path"_a.none() = none, "detailed_logs"_a.none() = false,
        "dashboard"_a.none() = false, "dashboard_host"_a.none() = "127.0.0.1", "dashboard_port"_a.none() = 8787,
        "dashboard_auto_open"_a.none() = true, "dashboard_log_level"_a.none() = "warning");
    // The three helpers are registered as well because the entry points fetch them through G;
    // without these entries both would fail at their first lookup.
    def("_normalise_symbols", "Non-blank symbols upper-cased and trimmed, in order; ValueError when none is left.",
        {"symbols"}, 1, nb::tuple(), -1, normalise_symbols, "symbols"_a.none());
    def("_resolve_strategy",
        "A new instance of the registry template `strategy_name` (any case, surrounding blanks ignored) built with "
        "`config` as keyword settings.",
        {"strategy_name", "config"}, 2, nb::tuple(), -1, resolve_strategy, "strategy_name"_a.none(),
        "config"_a.none());
    def("_resolve_date_range", "(start, end) from date_range when given, else from start and end.",
        {"date_range", "start", "end"}, 3, nb::tuple(), -1, resolve_date_range, "date_range"_a.none(),
        "start"_a.none(), "end"_a.none());
    // Keeps the helpers, Path, Trader and the registry out of a star import; they stay reachable
    // as module attributes.
    m.attr("__all__") = nb::make_tuple("run_backtest", "start_dryrun", "DateRange");
}
