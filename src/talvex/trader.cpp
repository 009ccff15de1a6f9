// Trader: the facade through which SDK programs, the paper command line and
// the template entry points drive the system.
//
// A Trader turns whatever the caller names as its strategy into something the
// engines can drive (a user Strategy goes in a StrategyAdapter), checks the
// cycle length, and runs paper sessions (start_dryrun / run_dryrun, through
// the paper-trading engine on the backend market stream; one run of a bot at
// a time in a working directory) and backtests (run_backtest, through the
// backtest engine). Trader.connect captures a
// bot's identity and key in a LiveTraderHandle whose run_live starts a warm
// live-data paper run per strategy.
//
// Trader is a plain Python class whose methods are C++ functions; they call
// one another through the instance, so a method replaced on the instance, the
// class or a subclass takes effect everywhere. The names the module imports
// at load are module globals read at each use.
#include <cmath>
#include <csignal>
#include <unistd.h>

#include "core/pidlock.hpp"
#include "rt/argkinds.hpp"
#include "rt/console.hpp"
#include "rt/fspath.hpp"
#include "rt/import_fallback.hpp"
#include "rt/lookup.hpp"
#include "rt/mapget.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"
#include "rt/signals.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::trader {

constexpr const char *kModule = "talvex.trader";
constexpr const char *kTrader = "Trader";
constexpr const char *kHandle = "LiveTraderHandle";
constexpr const char *kLogger = "talvex.trader";

rt::Globals G;

// ---------------------------------------------------------------- small helpers

using rt::truthy;

static bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}


static nb::object strip(nb::handle text) { return text.attr("strip")(); }


// A log directory counts as given when it is not none and its path text is
// not empty (an empty text would name the current directory).
static bool path_given(nb::handle path) {
    if (path.is_none()) return false;
    nb::object text = rt::import("os").attr("fspath")(path);
    return rt::length(text) > 0;
}

// The backend URL a run names: the first of `base_url` and `backend_url`
// whose trimmed text is not empty, trimmed; none when neither is.
static nb::object given_backend_url(nb::handle base_url, nb::handle backend_url) {
    for (nb::handle url : {base_url, backend_url}) {
        if (url.is_none()) continue;
        nb::object trimmed = strip(url);
        if (rt::length(trimmed) > 0) return trimmed;
    }
    return nb::none();
}

// The settings' backend URL without trailing slashes; none when the settings
// have no URL (or an empty one), so that a run never talks to "None/...".
static nb::object settings_backend_url() {
    nb::object url = rt::getattr_or(G.get("settings"), "backend_url", nb::none());
    if (url.is_none()) return nb::none();
    nb::object trimmed = nb::str(url).attr("strip")().attr("rstrip")("/");
    if (rt::length(trimmed) == 0) return nb::none();
    return trimmed;
}

static void log_exception(const char *what, nb::handle error) {
    nb::object logger = rt::import("logging").attr("getLogger")(kLogger);
    logger.attr("warning")("%s: %s: %s", what, nb::handle((PyObject *)Py_TYPE(error.ptr())).attr("__name__"),
                           error);
}

// `fn()`; an ordinary error is logged and the first one kept in `first`.
template <typename F>
static void closing_step(const char *what, nb::object &first, F &&fn) {
    try {
        fn();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        if (!first.is_valid()) first = nb::borrow(e.value());
        else log_exception(what, e.value());
    }
}

// Raise the exception instance `error` again.
[[noreturn]] static void reraise(nb::handle error) {
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    rt::throw_current();
}

// strategy.<hook>() when the strategy is set and has the hook; its ordinary
// errors are swallowed (a user strategy's on_start and on_end never end a run).
static void call_quietly(nb::handle strategy, const char *hook) {
    if (strategy.is_none()) return;
    nb::object fn = rt::getattr_opt(strategy, hook);
    if (!fn.is_valid()) return;
    try {
        fn();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
}

// Hand an engine's portfolio service and the engine itself to the facade's
// adapter, when there is one and the engine has a portfolio; with
// `needs_execute`, the engine is handed over only when it can execute orders
// at once.
static void wire_adapter(nb::handle self, nb::handle engine, bool needs_execute) {
    nb::object adapter = self.attr("_adapter");
    if (adapter.is_none() || !nb::hasattr(engine, "portfolio")) return;
    adapter.attr("set_portfolio_service")(engine.attr("portfolio"));
    if (!needs_execute || nb::hasattr(engine, "execute_immediate")) adapter.attr("set_engine")(engine);
}

// ---------------------------------------------------------------- construction

static void trader_init(nb::handle self, nb::handle strategy, nb::handle symbols, nb::handle cycle_minutes,
                        nb::handle initial_cash, nb::handle position_notional, nb::handle bot_id, nb::kwargs extra) {
    rt::check_str_list("symbols", symbols);
    nb::object cycle = rt::arg_int_object("cycle_minutes", cycle_minutes);
    nb::object cash = rt::opt_float("initial_cash", initial_cash);
    nb::object notional = nb::float_(rt::arg_float("position_notional", position_notional));
    rt::check_text("bot_id", bot_id);

    self.attr("symbols") = rt::upper_each(symbols);
    self.attr("bot_id") = bot_id;
    for (const char *name : {"_strategy_instance", "_engine", "_backtest_engine", "_dashboard_handle"})
        nb::setattr(self, name, nb::none());
    self.attr("_validate_cycle_minutes")(cycle);

    nb::object strategy_obj = self.attr("_load_strategy")(strategy);
    nb::object adapter = nb::none();
    if (is_instance(strategy_obj, G.get("Strategy"))) {
        self.attr("_strategy_instance") = strategy_obj;
        call_quietly(strategy_obj, "on_start");
        adapter = G.get("StrategyAdapter")(strategy_obj);
        strategy_obj = adapter;
    }
    self.attr("_adapter") = adapter;
    self.attr("_strategy") = strategy_obj;

    nb::dict config;
    config["cycle_minutes"] = cycle;
    config["initial_cash"] = cash;
    config["position_notional"] = notional;
    if (PyDict_Update(config.ptr(), extra.ptr()) < 0) rt::throw_current();
    self.attr("_config") = config;
}

static nb::object load_strategy(nb::handle self, nb::handle strategy) {
    if (is_instance(strategy, G.get("Strategy")) || is_instance(strategy, G.get("BaseStrategy")))
        return nb::borrow(strategy);
    if (PyType_Check(strategy.ptr())) {
        int sub = PyObject_IsSubclass(strategy.ptr(), G.get("Strategy").ptr());
        if (sub < 0) rt::throw_current();
        if (sub) return nb::borrow(strategy)("symbols"_a = self.attr("symbols"));
    }
    if (PyUnicode_Check(strategy.ptr())) return G.get("load_strategy")(strategy, "symbols"_a = self.attr("symbols"));
    nb::object type_text = nb::str(nb::handle((PyObject *)Py_TYPE(strategy.ptr())));
    rt::raise(PyExc_ValueError, rt::format_text("Invalid strategy type: %U", type_text.ptr()));
}

static void validate_cycle_minutes(nb::handle self, nb::handle cycle_minutes) {
    nb::object cycle = rt::arg_int_object("cycle_minutes", cycle_minutes);
    nb::object min_cycle = rt::getattr_or(G.get("settings"), "alignment_minutes", nb::int_(15));
    nb::object one = nb::int_(1);
    if (min_cycle < one) min_cycle = one;
    nb::object flag = G.get("os").attr("environ").attr("get")("TALVEX_ALLOW_FAST_CYCLE", "0").attr("lower")();
    bool allow_fast = false;
    for (const char *yes : {"1", "true", "yes"}) allow_fast = allow_fast || rt::equal(flag, nb::str(yes));
    if (cycle < min_cycle && !allow_fast)
        rt::raise(PyExc_ValueError,
                  rt::format_text("cycle_minutes=%S is shorter than the PSX bar interval (%Sm). Set "
                                  "TALVEX_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.",
                                  cycle.ptr(), min_cycle.ptr()));
    // Short cycles may be allowed, but the engine's cycle grid needs at least a minute.
    if (cycle < one)
        rt::raise(PyExc_ValueError,
                  rt::format_text("cycle_minutes=%S is shorter than 1 minute; even with TALVEX_ALLOW_FAST_CYCLE "
                                  "a cycle lasts at least 1 minute.",
                                  cycle.ptr()));
}

static void stop(nb::handle self) {
    nb::object engine = self.attr("_engine");
    if (!engine.is_none()) engine.attr("stop")();
}

static nb::object get_metrics(nb::handle self) {
    nb::object engine = self.attr("_engine");
    if (engine.is_none()) return nb::none();
    nb::object history = engine.attr("metrics_history");
    Py_ssize_t n = rt::length(history);
    if (n == 0) return nb::none();
    return rt::get_item(history, nb::int_(n - 1));
}

// ---------------------------------------------------------------- paper run

static nb::object compute_user_id(nb::handle self, nb::handle token) {
    rt::check_text("token", token);
    nb::object salt = G.get("os").attr("environ").attr("get")("TALVEX_ACCOUNT_SALT", "");
    nb::object raw = rt::format_text("%S:%U:%S", nb::str(self.attr("bot_id")).ptr(), token.ptr(), salt.ptr());
    nb::object digest = G.get("hashlib").attr("sha1")(raw.attr("encode")("utf-8")).attr("hexdigest")();
    return digest[nb::slice(nb::none(), nb::int_(16), nb::none())];
}

static nb::object activate_dashboard(nb::handle self, nb::handle enable, nb::handle host, nb::handle port,
                                     nb::handle auto_open, nb::handle log_level, nb::handle log_dir) {
    bool on = truthy(enable), browser = truthy(auto_open);
    rt::check_text("host", host);
    nb::object port_number = rt::arg_int_object("port", port);
    rt::check_text("log_level", log_level);
    nb::object handle = self.attr("_dashboard_handle");
    if (on && handle.is_none()) {
        nb::object cls = rt::import("talvex.dashboard.runtime").attr("DashboardHandle");
        handle = cls("bot_id"_a = self.attr("bot_id"), "symbols"_a = self.attr("symbols"), "host"_a = host,
                     "port"_a = port_number, "log_level"_a = log_level, "log_dir"_a = log_dir);
        self.attr("_dashboard_handle") = handle;
    }
    bool owned = false;
    if (!handle.is_none() && truthy(handle)) {
        handle.attr("mark_owned")(nb::bool_(on));
        handle.attr("start")("auto_open"_a = nb::bool_(on && browser));
        owned = on;
    }
    return nb::make_tuple(handle, nb::bool_(owned));
}

// The data service of a run, by mode (modes compare by equality with the
// members of TradingMode; a plain text equals none of them).
static nb::object choose_data_service(nb::handle self, nb::handle mode, nb::handle given, nb::handle interval,
                                      nb::handle token) {
    nb::object modes = G.get("TradingMode");
    nb::object provider_cls = G.get("WebSocketStreamProvider");
    auto provider = [&](nb::handle provider_mode) {
        return provider_cls("symbols"_a = self.attr("symbols"), "interval_minutes"_a = interval, "token"_a = token,
                            "mode"_a = provider_mode);
    };
    if (rt::equal(mode, modes.attr("LIVE"))) {
        if (given.is_none()) return provider(mode);
        if (is_instance(given, provider_cls)) return nb::borrow(given);
        nb::object name = nb::handle((PyObject *)Py_TYPE(given.ptr())).attr("__name__");
        rt::raise(PyExc_ValueError,
                  rt::format_text("LIVE mode requires WebSocketStreamProvider, but got %S. Ensure data_service is a "
                                  "WebSocketStreamProvider instance.",
                                  name.ptr()));
    }
    if (given.is_none() && rt::equal(mode, modes.attr("WARM_START"))) return provider(mode);
    return nb::borrow(given);
}

// One run of a bot at a time in a working directory: a second run would
// build its engine on the books of the first (its ledger, account file and
// paper log under user_data/ and logs/) while the first still trades. The
// run holds user_data/locks/<bot id>.lock until it has closed down; the
// system drops the lock when the process ends, however it ends, so a killed
// run never blocks the next one.
static void take_run_lock(nb::handle bot_id, core::PidLock &lock) {
    rt::check_text("bot_id", bot_id);
    rt::check_path_id("bot_id", bot_id, true);
    nb::object folder = G.get("Path")("user_data", "locks");
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object path = folder.attr("joinpath")(rt::format_text("%U.lock", bot_id.ptr()));
    std::string file = rt::fs_path(path);
    std::string holder;
    int error = 0;
    switch (lock.try_take(file, (long long)::getpid(), holder, error)) {
        case core::PidLock::Outcome::Taken:
            return;
        case core::PidLock::Outcome::Held:
            rt::raise(PyExc_RuntimeError,
                      rt::format_text("Bot %R is already running in this directory (%s holds %S); stop that run "
                                      "before starting the bot again",
                                      bot_id.ptr(), holder.empty() ? "another process" : ("process " + holder).c_str(),
                                      path.ptr()));
        case core::PidLock::Outcome::Failed:
            rt::raise_os_error(error, file);
    }
}

// A starting cash applies to a new bot only: a bot whose books the engine
// kept (cash other than the one asked for, or positions held) runs on with
// them, and the run says so in one line. Nothing is said when the books
// cannot be read; the run goes on either way.
static void note_kept_books(nb::handle self, nb::handle engine) {
    nb::object asked = rt::mapping_get(self.attr("_config"), "initial_cash", nb::none());
    if (!truthy(asked)) return;
    try {
        nb::object portfolio = rt::getattr_or(engine, "portfolio", nb::none());
        if (portfolio.is_none()) return;
        nb::object summary = portfolio.attr("get_summary")();
        nb::object cash = summary.attr("cash");
        double kept = nb::cast<double>(nb::float_(cash)), wanted = nb::cast<double>(nb::float_(asked));
        bool holds = rt::length(summary.attr("positions")) > 0;
        if (!holds && std::fabs(kept - wanted) < 0.005) return;
        nb::object money = rt::import("builtins").attr("format");
        rt::console_write(
            rt::format_text("%s Bot %R keeps its books: cash %U PKR%s (a starting cash of %U PKR applies to a new "
                            "bot only)\n",
                            "💼", self.attr("bot_id").ptr(), money(cash, ",.2f").ptr(), holds ? " and its positions" : "",
                            money(asked, ",.2f").ptr()));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
}

// Everything of a paper run before the engine runs: account, the bot's run
// lock (taken into `run_lock`), token, dashboard, engine configuration, data
// service, engine and adapter wiring. Leaves the engine in `_engine` and
// answers (dashboard handle, owned).
static nb::object prepare_run(nb::handle self, nb::handle api_token, nb::handle api_key, nb::handle account_id,
                              nb::handle user_id, nb::handle backend_url, nb::handle base_url, nb::handle warm_start,
                              nb::handle log_dir, nb::handle dashboard, nb::handle dashboard_host,
                              nb::handle dashboard_port, nb::handle dashboard_auto_open,
                              nb::handle dashboard_log_level, nb::handle mode, nb::handle revaluation_interval,
                              nb::handle extra, core::PidLock &run_lock) {
    nb::object require_token = rt::import("talvex.auth").attr("require_token");
    nb::object credential = rt::nonempty_text(api_key) ? nb::borrow(api_key) : nb::borrow(api_token);
    bool have_credential = rt::nonempty_text(credential);

    nb::object url = given_backend_url(base_url, backend_url);
    if (url.is_none() && have_credential) url = settings_backend_url();
    bool have_url = !url.is_none();

    nb::object account = G.get("resolve_account_context")("account_id"_a = account_id, "bot_id"_a = self.attr("bot_id"),
                                                          "mode"_a = "PAPER");
    bool has_account_id = rt::nonempty_text(account_id);
    if (has_account_id && rt::equal(account.attr("mode"), nb::str("LIVE")))
        rt::raise_value_error(
            "Trader.start_dryrun() supports paper accounts only. Use VelquinClient(account_id='live-brokerage', "
            "...) for live brokerage reads and orders.");
    bool scoped = has_account_id && truthy(account.attr("is_paper"));
    self.attr("bot_id") = account.attr("bot_id");
    take_run_lock(self.attr("bot_id"), run_lock);

    nb::object token = nb::none();
    if (have_url) {
        if (scoped) {
            if (!have_credential) rt::raise_value_error("api_key is required for account-scoped paper trading.");
            if (!rt::nonempty_text(user_id)) rt::raise_value_error("user_id is required for account-scoped paper trading.");
            token = credential;
        } else {
            token = require_token("api_token"_a = credential, "backend_url"_a = url);
        }
    }
    bool have_token = !token.is_none() && truthy(token);

    bool log_dir_given = path_given(log_dir);
    nb::object path_cls = G.get("Path");
    nb::object resolved_log_dir = path_cls(log_dir_given ? nb::borrow(log_dir) : nb::object(nb::str("logs")));
    nb::object pair = self.attr("_activate_dashboard")("enable"_a = dashboard, "host"_a = dashboard_host,
                                                      "port"_a = dashboard_port, "auto_open"_a = dashboard_auto_open,
                                                      "log_level"_a = dashboard_log_level, "log_dir"_a = resolved_log_dir);
    nb::object handle = pair[0];
    bool owned = truthy(pair[1]);

    try {
        nb::dict overrides = nb::borrow<nb::dict>(extra);
        nb::object data_service = nb::none();
        if (overrides.contains("data_service")) {
            data_service = overrides["data_service"];
            PyDict_DelItemString(overrides.ptr(), "data_service");
        }
        nb::object config_map = self.attr("_config");
        nb::object user = nb::none();
        if (rt::nonempty_text(user_id)) user = nb::borrow(user_id);
        else if (have_token) user = self.attr("_compute_user_id")(token);
        else user = nb::str("local-user");

        nb::dict kw;
        kw["cycle_minutes"] = rt::mapping_get(config_map, "cycle_minutes", nb::int_(15));
        kw["position_notional"] = rt::mapping_get(config_map, "position_notional", nb::float_(100000.0));
        kw["require_token"] = nb::bool_(have_token && have_url);
        kw["api_token"] = token;
        kw["account_id"] = have_url ? nb::object(account.attr("account_id")) : nb::none();
        kw["use_jwt_auth"] = nb::bool_(scoped && have_url);
        kw["backend_url"] = url;
        kw["warm_start"] = nb::bool_(truthy(warm_start));
        kw["user_id"] = user;
        kw["local_mode"] = nb::bool_(!have_url);
        kw["revaluation_interval"] = revaluation_interval;
        if (PyDict_Update(kw.ptr(), overrides.ptr()) < 0) rt::throw_current();
        if (log_dir_given) kw["log_dir"] = path_cls(log_dir);
        nb::object cash = rt::mapping_get(config_map, "initial_cash", nb::none());
        if (truthy(cash)) kw["initial_cash"] = cash;

        nb::object config = G.get("EngineConfig")(**kw);
        nb::object service = choose_data_service(self, mode, data_service, kw["cycle_minutes"], token);
        nb::object push = handle.is_none() ? nb::none() : nb::object(handle.attr("publish"));
        nb::object engine = G.get("TradingEngine")("symbols"_a = self.attr("symbols"),
                                                   "strategy"_a = self.attr("_strategy"), "config"_a = config,
                                                   "bot_id"_a = self.attr("bot_id"), "data_service"_a = service,
                                                   "in_process_push"_a = push, "trading_mode"_a = mode);
        self.attr("_engine") = engine;
        wire_adapter(self, engine, false);
        note_kept_books(self, engine);
    } catch (nb::python_error &e) {
        // A dashboard this run opened does not outlive the failed start; the
        // start's own error is the one the caller sees.
        if (owned && !handle.is_none()) {
            try {
                handle.attr("close")();
            } catch (nb::python_error &failed) {
                if (!rt::is_ordinary(failed)) throw;
                log_exception("Closing the dashboard after a failed start", failed.value());
            }
        }
        throw;
    }
    return nb::make_tuple(handle, nb::bool_(owned));
}

static void check_run_arguments(nb::handle api_token, nb::handle api_key, nb::handle account_id, nb::handle user_id,
                                nb::handle backend_url, nb::handle base_url, nb::handle max_cycles,
                                nb::handle dashboard_host, nb::handle dashboard_port, nb::handle dashboard_log_level,
                                nb::handle revaluation_interval, nb::object &max_cycles_out, nb::object &port_out,
                                nb::object &interval_out) {
    rt::check_opt_text("api_token", api_token);
    rt::check_opt_text("api_key", api_key);
    rt::check_opt_text("account_id", account_id);
    rt::check_opt_text("user_id", user_id);
    rt::check_opt_text("backend_url", backend_url);
    rt::check_opt_text("base_url", base_url);
    max_cycles_out = max_cycles.is_none() ? nb::none() : rt::arg_int_object("max_cycles", max_cycles);
    rt::check_text("dashboard_host", dashboard_host);
    port_out = rt::arg_int_object("dashboard_port", dashboard_port);
    rt::check_text("dashboard_log_level", dashboard_log_level);
    interval_out = rt::arg_int_object("revaluation_interval", revaluation_interval);
}

static rt::CoroNone start_dryrun(nb::object self, nb::object api_token, nb::object api_key, nb::object account_id,
                                 nb::object user_id, nb::object backend_url, nb::object base_url,
                                 nb::object warm_start, nb::object max_cycles, nb::object log_dir,
                                 nb::object dashboard, nb::object dashboard_host, nb::object dashboard_port,
                                 nb::object dashboard_auto_open, nb::object dashboard_log_level, nb::object mode,
                                 nb::object revaluation_interval, nb::kwargs extra) {
    rt::Local limit, port, interval;
    {
        nb::object a, b, c;
        check_run_arguments(api_token, api_key, account_id, user_id, backend_url, base_url, max_cycles,
                            dashboard_host, dashboard_port, dashboard_log_level, revaluation_interval, a, b, c);
        limit = a;
        port = b;
        interval = c;
    }
    core::PidLock run_lock;  // held until the run has closed down
    rt::Local prepared = prepare_run(self, api_token, api_key, account_id, user_id, backend_url, base_url, warm_start,
                                     log_dir, dashboard, dashboard_host, port, dashboard_auto_open,
                                     dashboard_log_level, mode, interval, extra, run_lock);
    rt::Local handle = prepared[0];
    bool owned = truthy(prepared[1]);

    nb::object running = self.attr("_engine").attr("run_forever")("max_cycles"_a = limit);
    rt::Outcome outcome = co_await rt::try_await(std::move(running));
    rt::Local run_error;
    if (outcome.failed() && !outcome.cancelled() && !outcome.matches(PyExc_KeyboardInterrupt))
        run_error = nb::borrow(outcome.error());

    // Closing steps, all of them whatever fails: the run's own error wins over
    // a failure here, and the first failure here is raised otherwise.
    nb::object closing_error;
    closing_step("Stopping the engine", closing_error, [&] {
        nb::object engine = self.attr("_engine");
        if (!engine.is_none()) engine.attr("stop")();
    });
    call_quietly(self.attr("_strategy_instance"), "on_end");
    if (!handle.is_none() && owned)
        closing_step("Closing the dashboard", closing_error, [&] { handle.attr("close")(); });

    if (run_error.is_valid()) {
        if (closing_error.is_valid()) {
            log_exception("Closing the paper run failed", closing_error);
            PyException_SetContext(run_error.ptr(), closing_error.release().ptr());
        }
        reraise(run_error);
    }
    if (closing_error.is_valid()) reraise(closing_error);
}

// SIGTERM (a plain `kill`, a service manager's stop) and a hang-up of the
// terminal (SIGHUP, when nothing else handles it) end a blocking paper run as
// Ctrl-C does: the signal goes to the event loop runner's own SIGINT handler
// when it has installed one; otherwise the run's task is cancelled the same
// way, so that it stops the engine and saves the account before the loop
// ends. Installed only on the main thread, for the run's length.
//
// The handler runs inside whatever Python frame the signal interrupted, and
// an error it raises surfaces there, where an `except Exception` of the
// interrupted code (a failed log push, a strategy error) would swallow it and
// the run would go on as if never stopped. So it imports nothing: an import
// from C++ goes through the interrupted frame's builtins, which are empty in
// a namedtuple's constructor, say (KeyError: '__import__'). What it needs is
// bound when it is installed, and should it still fail, the stop goes on as
// an interrupt, which no such handler catches.
struct TerminateContext {
    nb::object signal;   // the signal module
    nb::object asyncio;  // the asyncio module
    nb::object run;      // the run's coroutine
};

static void cancel_the_run(const TerminateContext &c, nb::handle frame) {
    nb::object sigint = c.signal.attr("SIGINT");
    nb::object on_interrupt = c.signal.attr("getsignal")(sigint);
    if (PyCallable_Check(on_interrupt.ptr()) && !on_interrupt.is(c.signal.attr("default_int_handler"))) {
        on_interrupt(sigint, frame);
        return;
    }
    nb::object loop = c.asyncio.attr("_get_running_loop")();
    if (!loop.is_none()) {
        for (nb::handle task : c.asyncio.attr("all_tasks")(loop)) {
            if (!task.attr("get_coro")().is(c.run)) continue;
            task.attr("cancel")();
            // Wake a loop waiting in select() with a long time-out.
            loop.attr("call_soon_threadsafe")(nb::cpp_function([] {}));
            return;
        }
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    rt::throw_current();
}

static void terminate_as_interrupt(const TerminateContext &c, nb::handle signum, nb::handle frame) {
    try {
        cancel_the_run(c, frame);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        bool hangup = PyLong_Check(signum.ptr()) && PyLong_AsLong(signum.ptr()) == SIGHUP;
        rt::raise(PyExc_KeyboardInterrupt, nb::str(hangup ? "stopped by SIGHUP" : "stopped by SIGTERM"), e.value());
    }
}

static void run_dryrun(nb::handle self, nb::handle api_token, nb::handle api_key, nb::handle account_id,
                       nb::handle user_id, nb::handle backend_url, nb::handle base_url, nb::handle warm_start,
                       nb::handle max_cycles, nb::handle log_dir, nb::handle dashboard, nb::handle dashboard_host,
                       nb::handle dashboard_port, nb::handle dashboard_auto_open, nb::handle dashboard_log_level,
                       nb::handle mode, nb::handle revaluation_interval, nb::kwargs extra) {
    {
        // Argument kinds first, also when no run can start in this thread.
        nb::object a, b, c;
        check_run_arguments(api_token, api_key, account_id, user_id, backend_url, base_url, max_cycles,
                            dashboard_host, dashboard_port, dashboard_log_level, revaluation_interval, a, b, c);
    }
    nb::object asyncio = G.get("asyncio");
    bool loop_running = true;
    try {
        asyncio.attr("get_running_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop_running = false;
    }
    if (loop_running) {
        nb::object nest;
        try {
            nest = rt::import("nest_asyncio");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            rt::raise_runtime_error(
                "Cannot run paper trading inside an existing event loop.\n"
                "Install 'nest-asyncio' or call 'await trader.start_dryrun(...)'.");
        }
        nest.attr("apply")();
    }
    nb::dict kw;
    kw["api_token"] = api_token;
    kw["api_key"] = api_key;
    kw["account_id"] = account_id;
    kw["user_id"] = user_id;
    kw["backend_url"] = backend_url;
    kw["base_url"] = base_url;
    kw["warm_start"] = warm_start;
    kw["max_cycles"] = max_cycles;
    kw["log_dir"] = log_dir;
    kw["dashboard"] = dashboard;
    kw["dashboard_host"] = dashboard_host;
    kw["dashboard_port"] = dashboard_port;
    kw["dashboard_auto_open"] = dashboard_auto_open;
    kw["dashboard_log_level"] = dashboard_log_level;
    kw["mode"] = mode;
    kw["revaluation_interval"] = revaluation_interval;
    if (PyDict_Update(kw.ptr(), extra.ptr()) < 0) rt::throw_current();
    nb::object coro = self.attr("start_dryrun")(**kw);
    TerminateContext context{rt::import("signal"), asyncio, coro};
    nb::object stop = nb::cpp_function([context = std::move(context)](nb::handle signum, nb::handle frame) {
        terminate_as_interrupt(context, signum, frame);
    }, nb::name("terminate_as_interrupt"), nb::arg("signum").none(), nb::arg("frame").none());
    rt::ScopedSignalHandler terminate("SIGTERM", stop);
    // A hang-up of the run's terminal stops it the same way, where it would
    // otherwise kill the process before the run has closed its books.
    rt::ScopedSignalHandler hangup("SIGHUP", rt::default_action("SIGHUP") ? stop : nb::none());
    asyncio.attr("run")(coro);
    // A stop that came in as the run ended is raised here (as an interrupt)
    // rather than lost with the swap of the handlers.
    terminate.restore();
    hangup.restore();
}

// ---------------------------------------------------------------- backtest

static nb::object run_backtest(nb::handle self, nb::handle start, nb::handle end, nb::handle api_token,
                               nb::handle backend_url, nb::handle base_url, nb::handle csv_path,
                               nb::handle csv_column_mapping, nb::handle csv_delimiter, nb::handle csv_encoding,
                               nb::handle progress_callback, nb::kwargs extra) {
    rt::check_opt_text("start", start);
    rt::check_opt_text("end", end);
    rt::check_opt_text("api_token", api_token);
    rt::check_opt_text("backend_url", backend_url);
    rt::check_opt_text("base_url", base_url);
    if (!csv_path.is_none() && !PyUnicode_Check(csv_path.ptr()) && !PyObject_HasAttrString(csv_path.ptr(), "__fspath__"))
        rt::raise_arg_type("csv_path", "Union[str, os.PathLike, None]", csv_path);
    if (!csv_column_mapping.is_none()) rt::check_dict("csv_column_mapping", csv_column_mapping);
    rt::check_text("csv_delimiter", csv_delimiter);
    rt::check_text("csv_encoding", csv_encoding);
    if (!progress_callback.is_none() && !PyCallable_Check(progress_callback.ptr()))
        rt::raise_arg_type("progress_callback", "Optional[Callable[[int, str], None]]", progress_callback);

    bool csv_mode = path_given(csv_path);
    nb::object path = nb::none();
    if (csv_mode) {
        path = G.get("Path")(csv_path);
        // A directory is not a history file: refused like a missing one.
        if (!truthy(path.attr("is_file")()))
            rt::raise(PyExc_ValueError, rt::format_text("CSV file not found: %S", path.ptr()));
    } else {
        nb::object url = given_backend_url(base_url, backend_url);
        if (url.is_none()) url = settings_backend_url();
        if (url.is_none())
            rt::raise_value_error(
                "A backtest on backend data needs a backend URL: give base_url (or backend_url) or set "
                "TALVEX_BACKEND_URL; or give csv_path to backtest a CSV file.");
        rt::import("talvex.auth").attr("require_token")("api_token"_a = api_token, "backend_url"_a = url);
    }

    nb::object config_map = self.attr("_config");
    nb::dict kw;
    kw["position_notional"] = rt::mapping_get(config_map, "position_notional", nb::float_(100000.0));
    if (PyDict_Update(kw.ptr(), extra.ptr()) < 0) rt::throw_current();
    nb::object cash = rt::mapping_get(config_map, "initial_cash", nb::none());
    if (truthy(cash)) kw["initial_cash"] = cash;
    if (csv_mode) {
        kw["csv_path"] = path;
        if (!csv_column_mapping.is_none() && rt::length(csv_column_mapping) > 0)
            kw["csv_column_mapping"] = csv_column_mapping;
        kw["csv_delimiter"] = csv_delimiter;
        kw["csv_encoding"] = csv_encoding;
    }
    nb::object config = G.get("BacktestConfig")(**kw);
    nb::object engine = G.get("BacktestEngine")("symbols"_a = self.attr("symbols"),
                                                "strategy"_a = self.attr("_strategy"), "config"_a = config,
                                                "bot_id"_a = self.attr("bot_id"));
    self.attr("_backtest_engine") = engine;
    wire_adapter(self, engine, true);
    // `start` goes on as given ("" included); without a start there is no end either.
    nb::object last = !rt::nonempty_text(start) ? nb::none() : rt::nonempty_text(end) ? nb::borrow(end) : nb::borrow(start);
    nb::object result = engine.attr("run")("start"_a = start, "end"_a = last, "progress_callback"_a = progress_callback);

    call_quietly(self.attr("_strategy_instance"), "on_end");
    if (!result.is_none() && !PyDict_Check(result.ptr()))
        rt::raise_type_error("Expected dict or None, got " + rt::py_type_name(result));
    return result;
}

// ---------------------------------------------------------------- live trader handle

static nb::object connect(nb::handle cls, nb::handle user_id, nb::handle bot_id, nb::handle bot_api_key,
                          nb::handle symbols, nb::handle backend_url, nb::handle cycle_minutes,
                          nb::handle initial_cash, nb::handle position_notional) {
    return G.get(kHandle)(cls, "user_id"_a = user_id, "bot_id"_a = bot_id, "bot_api_key"_a = bot_api_key,
                          "symbols"_a = symbols, "backend_url"_a = backend_url, "cycle_minutes"_a = cycle_minutes,
                          "initial_cash"_a = initial_cash, "position_notional"_a = position_notional);
}

static void handle_init(nb::handle self, nb::handle trader_cls, nb::handle user_id, nb::handle bot_id,
                        nb::handle bot_api_key, nb::handle symbols, nb::handle backend_url, nb::handle cycle_minutes,
                        nb::handle initial_cash, nb::handle position_notional) {
    rt::check_text("user_id", user_id);
    rt::check_text("bot_id", bot_id);
    rt::check_text("bot_api_key", bot_api_key);
    rt::check_str_list("symbols", symbols);
    rt::check_opt_text("backend_url", backend_url);
    nb::object cycle = rt::arg_int_object("cycle_minutes", cycle_minutes);
    nb::object cash = rt::opt_float("initial_cash", initial_cash);
    nb::object notional = nb::float_(rt::arg_float("position_notional", position_notional));
    self.attr("_trader_cls") = trader_cls;
    self.attr("_user_id") = user_id;
    self.attr("_bot_id") = bot_id;
    self.attr("_bot_api_key") = bot_api_key;
    self.attr("_symbols") = rt::upper_each(symbols);
    self.attr("_backend_url") = backend_url;
    self.attr("_cycle_minutes") = cycle;
    self.attr("_initial_cash") = cash;
    self.attr("_position_notional") = notional;
}

// The key never appears: only the bot's identity and sizing are shown.
static nb::object handle_repr(nb::handle self) {
    return rt::format_text("LiveTraderHandle(user_id=%R, bot_id=%R, symbols=%R, backend_url=%R, cycle_minutes=%R)",
                           nb::object(self.attr("_user_id")).ptr(), nb::object(self.attr("_bot_id")).ptr(),
                           nb::object(self.attr("_symbols")).ptr(), nb::object(self.attr("_backend_url")).ptr(),
                           nb::object(self.attr("_cycle_minutes")).ptr());
}

static void run_live(nb::handle self, nb::handle strategy, nb::kwargs extra) {
    for (const char *name : {"symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"})
        if (extra.contains(name))
            rt::raise_type_error(std::string("LiveTraderHandle.run_live() got multiple values for keyword argument '") +
                                 name + "'");
    nb::dict kw;
    kw["symbols"] = self.attr("_symbols");
    kw["cycle_minutes"] = self.attr("_cycle_minutes");
    kw["initial_cash"] = self.attr("_initial_cash");
    kw["position_notional"] = self.attr("_position_notional");
    kw["bot_id"] = self.attr("_bot_id");
    if (PyDict_Update(kw.ptr(), extra.ptr()) < 0) rt::throw_current();
    nb::object trader = self.attr("_trader_cls")(strategy, **kw);
    nb::object url = self.attr("_backend_url");
    if (!rt::nonempty_text(url)) url = rt::getattr_or(G.get("settings"), "backend_url", nb::none());
    trader.attr("run_dryrun")("api_token"_a = self.attr("_bot_api_key"), "backend_url"_a = url, "warm_start"_a = true,
                              "mode"_a = G.get("TradingMode").attr("LIVE"), "revaluation_interval"_a = 30);
}

// ---------------------------------------------------------------- class assembly

// A method whose calls are checked with the interpreter's messages; only the
// first `positional` names (self included) may be given by position, and
// `varkw` names a **parameter.
template <typename F, typename... Extra>
static nb::object method(const char *cls, const char *name, const char *doc, std::initializer_list<const char *> names,
                         size_t required, nb::tuple defaults, Py_ssize_t positional, const char *varkw, F f,
                         const Extra &...extra) {
    nb::object fn = nb::cpp_function(f, nb::name(name), extra...);
    std::string qualname = std::string(cls) + "." + name;
    return rt::wrap_method(
        rt::signed_function(fn, qualname, names, required, std::move(defaults), kModule, nullptr, positional, varkw),
        kModule, qualname, doc);
}

}  // namespace talvex::trader

TALVEX_MODULE(trader, m) {
    using namespace talvex;
    using namespace talvex::trader;
    m.doc() = "The Trader facade: paper runs, backtests and live-data bots for any strategy form.";
    G.bind(m);

    m.attr("asyncio") = rt::import("asyncio");
    m.attr("hashlib") = rt::import("hashlib");
    m.attr("os") = rt::import("os");
    m.attr("Path") = rt::import("pathlib").attr("Path");
    for (const char *name : {"BacktestConfig", "BacktestEngine", "EngineConfig", "TradingEngine"})
        m.attr(name) = rt::import_name("talvex.trader_core", name);
    m.attr("BaseStrategy") = rt::import_name("talvex.trader_core.strategies.base", "BaseStrategy");
    m.attr("Strategy") = rt::import_name("talvex.strategy", "Strategy");
    m.attr("StrategyAdapter") = rt::import_name("talvex.planbridge", "StrategyAdapter");
    m.attr("load_strategy") = rt::import_name("talvex.planfinder", "load_strategy");
    m.attr("settings") = rt::import_name("talvex.config", "settings");
    m.attr("resolve_account_context") = rt::import_name("talvex.auth", "resolve_account_context");
    m.attr("PSXTerminalService") = rt::import_name("talvex.data.quotedesk", "PSXTerminalService");
    m.attr("TradingMode") = rt::import_name("talvex.data.sourcegate", "TradingMode");
    m.attr("WebSocketStreamProvider") = rt::import_name("talvex.data.feedmux", "WebSocketStreamProvider");

    nb::object none = nb::none();
    nb::object live = nb::getattr(m.attr("TradingMode"), "LIVE");

    // ---- LiveTraderHandle
    nb::dict hns;
    hns["__doc__"] =
        "A bot's identity, API key, symbols and sizing, made by Trader.connect. run_live(strategy) builds a Trader "
        "for the strategy and runs it as a warm-started paper run on live market data. The key is kept in memory "
        "only and never shown.";
    hns["__init__"] = method(
        kHandle, "__init__", "Remember the facade class and the bot's settings (use Trader.connect).",
        {"self", "trader_cls", "user_id", "bot_id", "bot_api_key", "symbols", "backend_url", "cycle_minutes",
         "initial_cash", "position_notional"},
        6, nb::make_tuple(none, 15, none, 100000.0), 2, nullptr, handle_init, "self"_a, "trader_cls"_a.none(),
        "user_id"_a.none(), "bot_id"_a.none(), "bot_api_key"_a.none(), "symbols"_a.none(),
        "backend_url"_a.none() = none, "cycle_minutes"_a.none() = 15, "initial_cash"_a.none() = none,
        "position_notional"_a.none() = 100000.0);
    hns["__repr__"] = rt::method(kModule, kHandle, "__repr__", handle_repr, "self"_a);
    hns["run_live"] = method(
        kHandle, "run_live",
        "Run `strategy` (anything Trader accepts) in LIVE mode with warm start, the bot's key as API token and the "
        "handle's backend URL (else the settings'); blocks until the run ends. Further settings go to the Trader.",
        {"self", "strategy"}, 2, nb::tuple(), 2, "kwargs", run_live, "self"_a, "strategy"_a.none(), "kwargs"_a);
    m.attr(kHandle) = rt::make_class(kModule, kHandle, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), hns);

    // ---- Trader
    nb::dict ns;
    ns["__doc__"] =
        "Facade of paper runs and backtests.\n\n"
        "    trader = Trader(\"sma_momentum\", [\"OGDC\", \"HUBC\"], cycle_minutes=15)\n"
        "    trader.run_dryrun(api_token=token, max_cycles=10)\n\n"
        "The strategy is a user Strategy (instance or class), an engine strategy instance, or a text naming a "
        "template, a strategy file or a dotted class path. A user strategy is wrapped in a StrategyAdapter and "
        "its on_start runs once, here; its on_end runs after every paper run and successful backtest.";
    ns["__init__"] = method(
        kTrader, "__init__",
        "Resolve the strategy, check the cycle length and keep the run settings (further keywords are kept in "
        "_config).",
        {"self", "strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"}, 3,
        nb::make_tuple(15, none, 100000.0, "default"), 3, "kwargs", trader_init, "self"_a, "strategy"_a.none(),
        "symbols"_a.none(), "cycle_minutes"_a.none() = 15, "initial_cash"_a.none() = none,
        "position_notional"_a.none() = 100000.0, "bot_id"_a.none() = "default", "kwargs"_a);
    ns["connect"] = rt::classmethod(method(
        kTrader, "connect",
        "A LiveTraderHandle for a bot with its own API key (nothing is contacted or checked here):\n\n"
        "    bot = Trader.connect(user_id=\"u-1\", bot_id=\"bot-1\", bot_api_key=\"tvx_live_...\",\n"
        "                         symbols=[\"OGDC\", \"HUBC\"])\n"
        "    bot.run_live(MyStrategy)",
        {"cls", "user_id", "bot_id", "bot_api_key", "symbols", "backend_url", "cycle_minutes", "initial_cash",
         "position_notional"},
        5, nb::make_tuple(none, 15, none, 100000.0), 1, nullptr, connect, "cls"_a, "user_id"_a.none(),
        "bot_id"_a.none(), "bot_api_key"_a.none(), "symbols"_a.none(), "backend_url"_a.none() = none,
        "cycle_minutes"_a.none() = 15, "initial_cash"_a.none() = none, "position_notional"_a.none() = 100000.0));
    ns["_load_strategy"] = method(
        kTrader, "_load_strategy",
        "The strategy object `strategy` names: a Strategy or BaseStrategy instance unchanged, a Strategy subclass "
        "built with the facade's symbols, a text through load_strategy; ValueError otherwise.",
        {"self", "strategy"}, 2, nb::tuple(), 2, nullptr, load_strategy, "self"_a, "strategy"_a.none());

    std::initializer_list<const char *> bt_names = {"self", "start", "end", "api_token", "backend_url", "base_url",
                                                    "csv_path", "csv_column_mapping", "csv_delimiter",
                                                    "csv_encoding", "progress_callback"};
    ns["run_backtest"] = method(
        kTrader, "run_backtest",
        "Backtest the strategy from `start` to `end` (default: `start`) on a CSV file (csv_path) or on backend data "
        "(the API token is validated first); further keywords go to BacktestConfig. Returns the engine's result.",
        bt_names, 1, nb::make_tuple(none, none, none, none, none, none, none, ",", "utf-8", none), 11, "kwargs",
        run_backtest, "self"_a, "start"_a.none() = none, "end"_a.none() = none, "api_token"_a.none() = none,
        "backend_url"_a.none() = none, "base_url"_a.none() = none, "csv_path"_a.none() = none,
        "csv_column_mapping"_a.none() = none, "csv_delimiter"_a.none() = ",", "csv_encoding"_a.none() = "utf-8",
        "progress_callback"_a.none() = none, "kwargs"_a);

    nb::tuple run_defaults = nb::make_tuple(none, none, none, none, none, none, false, none, none, false, "127.0.0.1",
                                            8787, true, "warning", live, 30);
    std::initializer_list<const char *> run_names = {
        "self", "api_token", "api_key", "account_id", "user_id", "backend_url", "base_url", "warm_start",
        "max_cycles", "log_dir", "dashboard", "dashboard_host", "dashboard_port", "dashboard_auto_open",
        "dashboard_log_level", "mode", "revaluation_interval"};
    auto run_method = [&](const char *name, const char *doc, auto fn) {
        return method(kTrader, name, doc, run_names, 1, run_defaults, 17, "kwargs", fn, "self"_a,
                      "api_token"_a.none() = none, "api_key"_a.none() = none, "account_id"_a.none() = none,
                      "user_id"_a.none() = none, "backend_url"_a.none() = none, "base_url"_a.none() = none,
                      "warm_start"_a.none() = false, "max_cycles"_a.none() = none, "log_dir"_a.none() = none,
                      "dashboard"_a.none() = false, "dashboard_host"_a.none() = "127.0.0.1",
                      "dashboard_port"_a.none() = 8787, "dashboard_auto_open"_a.none() = true,
                      "dashboard_log_level"_a.none() = "warning", "mode"_a.none() = live,
                      "revaluation_interval"_a.none() = 30, "kwargs"_a);
    };
    ns["run_dryrun"] = run_method(
        "run_dryrun",
        "Blocking paper run: start_dryrun on a fresh event loop, or inside the running loop through nest_asyncio. "
        "Returns when the run has ended.",
        run_dryrun);
    ns["start_dryrun"] = run_method(
        "start_dryrun",
        "Paper run (a coroutine): resolve the account and token, open the dashboard when asked, build the engine "
        "and its data service, run until max_cycles, a stop or an interrupt, then stop the engine, call the "
        "strategy's on_end and close an owned dashboard. Extra keywords override engine settings; "
        "data_service= names the run's data service.",
        start_dryrun);
    ns["stop"] = method(kTrader, "stop", "Stop the engine of the latest paper run (nothing when there is none).",
                        {"self"}, 1, nb::tuple(), 1, nullptr, stop, "self"_a);
    ns["get_metrics"] = method(kTrader, "get_metrics",
                               "The latest per-cycle metrics of the paper run's engine, or None.", {"self"}, 1,
                               nb::tuple(), 1, nullptr, get_metrics, "self"_a);
    ns["_compute_user_id"] = method(
        kTrader, "_compute_user_id",
        "16 hex digits of SHA-1 over 'bot_id:token:salt' (salt: TALVEX_ACCOUNT_SALT), stable per token and bot.",
        {"self", "token"}, 2, nb::tuple(), 2, nullptr, compute_user_id, "self"_a, "token"_a.none());
    ns["_validate_cycle_minutes"] = method(
        kTrader, "_validate_cycle_minutes",
        "Refuse a cycle shorter than settings.alignment_minutes unless TALVEX_ALLOW_FAST_CYCLE is 1, true or yes; "
        "a cycle below 1 minute is always refused.",
        {"self", "cycle_minutes"}, 2, nb::tuple(), 2, nullptr, validate_cycle_minutes, "self"_a,
        "cycle_minutes"_a.none());
    ns["_activate_dashboard"] = method(
        kTrader, "_activate_dashboard",
        "Create the dashboard handle when enabled and none exists, start an existing one; answers (handle, owned).",
        {"self", "enable", "host", "port", "auto_open", "log_level", "log_dir"}, 7, nb::tuple(), 1, nullptr,
        activate_dashboard, "self"_a, "enable"_a.none(), "host"_a.none(), "port"_a.none(), "auto_open"_a.none(),
        "log_level"_a.none(), "log_dir"_a.none());
    m.attr(kTrader) = rt::make_class(kModule, kTrader, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);

    nb::list all;
    all.append(kTrader);
    m.attr("__all__") = all;
}
