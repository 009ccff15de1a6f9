// Engine construction: checks the data service against the mode, builds the
// market-status client and the paper account store, restores the saved
// account into the portfolio ledger, takes the baselines, sets up the run
// state, the telemetry chain, the paper logger and the run-record CSV writer.
// A bot's ledger that has booked trades is the record of its books: a saved
// account that is missing or behind it is rewritten from it (never applied to
// it), and the paper log gets the fills it lacks.
// Construction is synchronous and starts nothing; running is run_forever.
#include "engine.hpp"

#include "rt/mapget.hpp"
#include "rt/strategy_class.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr const char *kRule = "======================================================================";

// ---------------------------------------------------------------- warm-start API session

// The session's `get`: a GET of <backend_url><path> with the token and the
// trading-mode header, both read from the configuration at each call. A
// caller's own headers are merged in; the two fixed headers always win, so
// the token is never dropped.
nb::object api_get(nb::handle captured, nb::handle path, nb::kwargs kwargs) {
    nb::object original_get = nb::borrow(captured)[0];
    nb::object config = nb::borrow(captured)[1];
    nb::str url(text(fmt(config.attr("backend_url")) + fmt(path)));
    nb::dict headers;
    if (kwargs.contains("headers")) {
        nb::object given = kwargs["headers"];
        if (!given.is_none()) headers.attr("update")(given);
        if (PyDict_DelItemString(kwargs.ptr(), "headers") < 0) rt::throw_current();
    }
    headers["X-Talvex-Token"] = config.attr("api_token");
    headers["x-trading-mode"] = "live";
    kwargs["headers"] = headers;
    return original_get(url, **kwargs);
}

nb::object make_api_session(nb::handle config) {
    nb::object session = G.get("requests").attr("Session")();
    nb::dict defaults;
    defaults["X-Talvex-Token"] = config.attr("api_token");
    defaults["x-trading-mode"] = "live";
    session.attr("headers").attr("update")(defaults);
    nb::object fn = nb::cpp_function(api_get, nb::name("get"), "captured"_a.none(), "path"_a.none(),
                                     nb::arg("kwargs"));
    // Bound over (the session's own get, the configuration); collectable.
    nb::object get = nb::steal(PyMethod_New(fn.ptr(), nb::make_tuple(session.attr("get"), config).ptr()));
    if (!get.is_valid()) rt::throw_current();
    nb::setattr(session, "get", get);
    return session;
}

// ---------------------------------------------------------------- the ledger's books on restart

// What the ledger file the engine is about to open already holds: its books
// when it has booked trades (then they are the record of the account), else
// invalid. Read without opening the ledger, before the saved account is
// applied to it.
nb::object ledger_with_trades(nb::handle db_url) {
    nb::object stored = rt::import("talvex.trader_core.portfolio.service").attr("stored_books")(db_url);
    if (stored.is_none() || !truthy(stored[0])) return nb::object();
    return stored[1];
}

// Whether a saved account holds exactly the ledger's books: the same cash (to
// 1e-6) and the same positions, quantity and average cost.
bool account_matches(nb::handle state, nb::handle books) {
    if (!truthy(state)) return false;
    nb::object cash = state.attr("cash");
    if (cash.is_none() || std::fabs(to_float(cash) - to_float(books.attr("cash"))) > 1e-6) return false;
    nb::object saved = state.attr("positions");
    if (!PyDict_Check(saved.ptr())) return false;
    nb::dict held;
    for (nb::handle position : books.attr("positions")) held[position["symbol"]] = position;
    size_t open = 0;
    for (auto [symbol, data] : nb::borrow<nb::dict>(saved)) {
        if (!PyDict_Check(data.ptr())) return false;
        nb::object qty = nb::steal(PyNumber_Long(rt::mapping_get(data, "qty", nb::int_(0)).ptr()));
        if (!qty.is_valid()) rt::throw_current();
        if (compare(qty, nb::int_(0), Py_EQ)) continue;
        ++open;
        if (!held.contains(symbol)) return false;
        nb::object position = held[symbol];
        if (!compare(qty, position["qty"], Py_EQ) ||
            to_float(rt::mapping_get(data, "avg_cost", nb::float_(0.0))) != to_float(position["avg_cost"]))
            return false;
    }
    return open == nb::len(held);
}

// The ledger's books win over an account file that is missing or behind them:
// the file is written again from the ledger (keeping its initial capital and
// account id), and the engine takes the account's initial capital.
void restore_books_from_ledger(nb::handle self, nb::handle state, nb::handle db_path) {
    nb::object portfolio = self.attr("portfolio");
    nb::object summary = portfolio.attr("get_summary")();
    nb::object none = nb::none();
    nb::object capital = truthy(state) ? nb::object(state.attr("initial_capital")) : none;
    if (!truthy(capital)) capital = rt::getattr_or(portfolio, "initial_cash", none);
    if (!capital.is_none()) capital = nb::float_(to_float(capital));
    nb::object account_id = truthy(state) ? nb::object(state.attr("account_id")) : none;
    self.attr("account_manager")
        .attr("save_account")("cash"_a = to_float(summary.attr("cash")),
                              "positions"_a = account_positions(summary.attr("positions")),
                              "equity"_a = to_float(summary.attr("equity")), "account_id"_a = account_id,
                              "initial_capital"_a = capital);
    nb::setattr(self, "_initial_capital", capital);
    log_line("📂 Restored books from ledger " + str_of(db_path) + " | Cash: " + fmt(summary.attr("cash"), ",.0f") +
             " | Positions: " + std::to_string(nb::len(nb::object(summary.attr("positions")))) +
             " (the account file was behind the ledger)");
}

// Append to the paper log the fills the ledger booked after the log's last
// trade entry (a run killed between the two); a logger that cannot is left be.
void recover_paper_log(nb::handle self) {
    nb::object recover = rt::getattr_opt(self.attr("_paper_logger"), "recover_trades");
    if (!recover.is_valid()) return;
    try {
        nb::object count = recover(self.attr("portfolio").attr("get_trades")("limit"_a = nb::none()));
        if (truthy(count))
            log_line("📂 Paper log: appended " + fmt(count) + " fill(s) the ledger booked after its last entry");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Could not bring the paper log up to the ledger: " + str_of(e.value()));
    }
}

// ---------------------------------------------------------------- construction

void init(nb::handle self, nb::handle symbols_arg, nb::handle strategy, nb::handle portfolio_arg,
          nb::handle data_service, nb::handle config_arg, nb::handle bot_id, nb::handle telemetry,
          nb::handle in_process_push, nb::handle trading_mode) {
    rt::check_list("symbols", symbols_arg);
    rt::check_str("bot_id", bot_id);
    // The bot id names the session directory, the ledger file and the account file.
    rt::check_path_id("bot_id", bot_id, true);
    rt::check_id_text("bot_id", bot_id);

    // 1-2
    nb::setattr(self, "_trading_mode", trading_mode);
    if (data_service.is_none())
        rt::raise_value_error(
            "data_service is required. For LIVE mode, use WebSocketStreamProvider. For BACKTEST, use "
            "VelquinService.");

    // 3-5
    nb::list symbols;
    for (nb::handle s : nb::borrow<nb::list>(symbols_arg)) symbols.append(s.attr("upper")().attr("strip")());
    nb::setattr(self, "symbols", symbols);
    nb::setattr(self, "strategy", strategy);
    nb::setattr(self, "_strategy_name", self.attr("_determine_strategy_name")(strategy));
    nb::object config = truthy(config_arg) ? nb::borrow(config_arg) : G.get("EngineConfig")();
    nb::setattr(self, "config", config);
    nb::setattr(self, "service", data_service);
    nb::setattr(self, "bot_id", bot_id);
    nb::object user_id = config.attr("user_id");
    if (PyUnicode_Check(user_id.ptr())) {
        rt::check_path_id("user_id", user_id, true);
        rt::check_id_text("user_id", user_id);
    }

    // 6-7
    int streaming = PyObject_IsInstance(data_service.ptr(), G.get("WebSocketStreamProvider").ptr());
    if (streaming < 0) rt::throw_current();
    nb::setattr(self, "_using_websocket", nb::bool_(streaming));
    if (compare(trading_mode, G.get("sourcegate").attr("TradingMode").attr("LIVE"), Py_EQ)) {
        if (!streaming)
            rt::raise_runtime_error(
                "ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider. LIVE mode must use "
                "WebSocket-only data source (psx-terminal). Ensure mode=TradingMode.LIVE and "
                "WebSocketStreamProvider is provided.");
        for (const char *line : {kRule, "🔌 LIVE MODE: WebSocket-Only Data Source", kRule,
                                 "📡 Live prices: psx-terminal WebSocket (real-time, no delay)",
                                 "📚 Historical data: velquin library (separate install, optional, for indicators "
                                 "only)",
                                 "🚫 REST endpoints: DISABLED for live prices", kRule})
            log_line(line);
    } else if (streaming) {
        log_line("🔌 Using WebSocket streaming for real-time data");
    }

    // 8
    nb::object market_hours = rt::import("talvex.utils.bourseoracle").attr("MarketHoursService");
    nb::setattr(self, "_bourseoracle",
                market_hours("backend_url"_a = config.attr("backend_url"), "api_token"_a = config.attr("api_token")));

    // 9-11
    nb::object initial_cash = config.attr("initial_cash");
    if (!truthy(initial_cash)) initial_cash = nb::float_(1000000.0);
    nb::object account_manager = G.get("PaperAccountManager")("user_id"_a = user_id, "bot_id"_a = bot_id,
                                                              "default_cash"_a = initial_cash);
    nb::setattr(self, "account_manager", account_manager);
    nb::object state = nb::none();
    nb::object restored_cash = initial_cash;
    std::string reset_line =
        "[INFO] Reset paper account for " + fmt(user_id) + "/" + fmt(bot_id) + ": cash=" + fmt(initial_cash, ",.0f");
    nb::object path_cls = G.get("Path");
    nb::object portfolios_dir = path_cls("user_data/portfolios");
    nb::object db_path = portfolios_dir / nb::str(text(str_of(bot_id) + ".db"));
    nb::object db_url = nb::str(text("sqlite:///" + str_of(db_path)));
    // A ledger that has booked trades is the record of the books: the saved
    // account is applied to it only when it says exactly the same.
    nb::object ledger_books = truthy(portfolio_arg) ? nb::object() : ledger_with_trades(db_url);
    bool ledger_wins = ledger_books.is_valid();
    // The account's own line, held back while the ledger's books may replace it.
    std::string account_line;
    nb::object account_file = account_manager.attr("account_file");
    if (truthy(account_file.attr("exists")())) {
        try {
            state = account_manager.attr("load_account")();
            if (ledger_books.is_valid()) ledger_wins = !account_matches(state, ledger_books);
            if (truthy(state) && !state.attr("cash").is_none()) {
                restored_cash = state.attr("cash");
                account_line = "📂 Restored account state from " + str_of(account_file) + "\n   Cash: " +
                               fmt(restored_cash, ",.0f") + " | Positions: " +
                               std::to_string(nb::len(nb::object(state.attr("positions"))));
            } else {
                account_line = reset_line;
            }
            if (!ledger_wins) log_line(account_line);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("[WARN] Failed to load account state, starting fresh: " + str_of(e.value()));
            state = nb::none();
            restored_cash = initial_cash;
            account_line.clear();
            ledger_wins = ledger_books.is_valid();
        }
    } else {
        account_line = reset_line;
        if (!ledger_wins) log_line(account_line);
    }

    // 12
    if (truthy(config.attr("warm_start"))) {
        log_line("Warm start enabled: Portfolio will be synced from backend (user_id=" + fmt(user_id) +
                 ", bot_id=" + fmt(bot_id) + ").");
        log_line("NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding "
                 "is separate and user-controlled.");
    }

    // 13
    portfolios_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::dict service_kwargs;
    service_kwargs["initial_cash"] = restored_cash;
    service_kwargs["allow_short"] = config.attr("allow_short");
    service_kwargs["db_url"] = db_url;
    if (truthy(config.attr("warm_start")) && truthy(config.attr("api_token")) &&
        truthy(config.attr("backend_url"))) {
        try {
            nb::object session = make_api_session(config);
            service_kwargs["api_client"] = session;
            service_kwargs["bot_id"] = bot_id;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("Warning: Could not create API client for portfolio sync: " + str_of(e.value()));
        }
    }
    nb::object portfolio =
        truthy(portfolio_arg) ? nb::borrow(portfolio_arg) : G.get("PortfolioService")(**service_kwargs);
    nb::setattr(self, "portfolio", portfolio);

    // 14
    if (ledger_books.is_valid() && !rt::getattr_opt(portfolio, "get_trades").is_valid()) {
        // A portfolio that cannot tell its trades is no ledger: the account applies.
        if (ledger_wins && !account_line.empty()) log_line(account_line);
        ledger_books = nb::object();
        ledger_wins = false;
    }
    if (ledger_wins) {
        // Neither the account's cash nor its positions are written into the
        // ledger: the account file follows the ledger instead.
        restore_books_from_ledger(self, state, db_path);
    } else {
        nb::object restored_positions = truthy(state) ? state.attr("positions") : state;
        if (portfolio_arg.is_none() && !restored_cash.is_none() && !truthy(restored_positions)) {
            nb::object summary = portfolio.attr("get_summary")();
            double desired = to_float(restored_cash);
            double current = to_float(summary.attr("cash"));
            if (std::fabs(desired - current) > 1e-6)
                portfolio.attr("apply_cash_adjustment")(nb::float_(desired - current));
        }
        if (truthy(restored_positions)) self.attr("_restore_positions_from_account")(state.attr("positions"));
        nb::setattr(self, "_initial_capital", nb::none());
        if (truthy(state) && truthy(state.attr("initial_capital")))
            nb::setattr(self, "_initial_capital", nb::float_(to_float(state.attr("initial_capital"))));
    }
    // The built-in templates size their bar-close orders by what the ledger holds.
    nb::object base = rt::import_base_strategy();
    int template_like = PyObject_IsInstance(strategy.ptr(), base.ptr());
    if (template_like < 0) rt::throw_current();
    if (template_like) {
        nb::object hand_over = rt::getattr_opt(strategy, "set_portfolio_service");
        if (hand_over.is_valid()) hand_over(portfolio);
    }

    // 15
    nb::object summary = portfolio.attr("get_summary")();
    nb::object equity = nb::float_(to_float(summary.attr("equity")));
    nb::setattr(self, "_initial_equity", equity);
    nb::setattr(self, "_session_start_equity", equity);
    nb::setattr(self, "_trade_count_baseline", nb::int_(0));
    nb::setattr(self, "_joined_mid_session", nb::bool_(false));
    nb::dict baseline;
    for (const char *key : {"equity", "cash", "unrealized_pnl", "realized_pnl"})
        baseline[key] = nb::float_(to_float(summary.attr(key)));
    nb::setattr(self, "_metrics_baseline", baseline);

    // 16
    nb::object none = nb::none();
    nb::setattr(self, "is_running", nb::bool_(false));
    nb::setattr(self, "_cycle_delta", G.get("timedelta")("minutes"_a = config.attr("cycle_minutes")));
    nb::setattr(self, "_sleep_seconds", config.attr("fast_sleep_seconds"));
    nb::setattr(self, "_intraday_cache", nb::dict());
    nb::setattr(self, "_session_data", nb::dict());
    nb::setattr(self, "metrics_history", nb::list());
    nb::setattr(self, "_last_seen_ts", nb::dict());
    nb::setattr(self, "_last_vwap", nb::dict());
    nb::setattr(self, "_session_start", none);
    nb::setattr(self, "_warm_start_complete", nb::bool_(false));
    nb::setattr(self, "_warm_start_cycles", nb::int_(0));
    nb::setattr(self, "_supports_color", self.attr("_check_color_support")());
    nb::setattr(self, "_session_end", none);
    nb::setattr(self, "_last_cycle_close", none);
    nb::setattr(self, "_local_tz", none);
    nb::setattr(self, "_symbol_first_trade_time", nb::dict());
    nb::setattr(self, "_symbol_open_price_today", nb::dict());
    nb::setattr(self, "_today_date", none);
    nb::setattr(self, "_off_hours_scan_done", nb::bool_(false));
    // The run's strategy evaluations and how many of them failed.
    nb::setattr(self, "strategy_evaluations", nb::int_(0));
    nb::setattr(self, "strategy_errors", nb::int_(0));
    nb::setattr(self, "first_strategy_error", none);
    nb::setattr(self, "last_strategy_error", none);
    nb::setattr(self, "_strategy_error_traces", nb::set());

    // 17
    if (truthy(config.attr("require_token")) && !truthy(config.attr("api_token")))
        rt::raise_runtime_error(
            "Talvex Live Trading requires an API token. Set TALVEX_TOKEN or provide EngineConfig.api_token.");

    // 18-19
    nb::setattr(self, "_backend_client", none);
    auto [sink, client] = unpack2(self.attr("_build_telemetry")(telemetry, in_process_push));
    nb::setattr(self, "_telemetry", sink);
    nb::setattr(self, "_backend_client", client);
    nb::setattr(self, "_backend_log_hook", self.attr("_build_backend_log_hook")());

    // 20
    nb::object log_dir = config.attr("log_dir");
    int is_path = PyObject_IsInstance(log_dir.ptr(), path_cls.ptr());
    if (is_path < 0) rt::throw_current();
    if (!is_path) log_dir = path_cls(log_dir);
    // The run records below need the directory; a nested one gets its parents.
    log_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::setattr(self, "_paper_logger",
                G.get("PaperTradingLogger")("bot_id"_a = bot_id, "log_root"_a = log_dir / nb::str("streams"),
                                            "backend_hook"_a = self.attr("_backend_log_hook")));
    if (ledger_books.is_valid()) recover_paper_log(self);

    // 21: negative and not-a-number thresholds count as 0.0 (max(0.0, x)).
    auto at_least_zero = [](nb::handle v) {
        double x = to_float(v);
        return nb::float_(x > 0.0 ? x : 0.0);
    };
    nb::setattr(self, "_price_log_threshold_pct", at_least_zero(config.attr("price_log_threshold_pct")));
    nb::setattr(self, "_unrealized_log_threshold", at_least_zero(config.attr("unrealized_log_threshold")));

    // 22
    for (const char *name : {"_last_seen_price", "_last_logged_price", "_last_logged_unrealized", "_last_logged_qty",
                             "_active_signals"})
        nb::setattr(self, name, nb::dict());
    nb::setattr(self, "_queued_signals", nb::list());
    for (const char *name :
         {"_revaluation_task", "_revaluation_stop_event", "_account_update_task", "_account_update_stop_event"})
        nb::setattr(self, name, none);

    // 23
    std::string stem = fmt(account_manager.attr("user_id")) + "-" + str_of(bot_id);
    nb::object metrics_path = config.attr("metrics_path");
    if (metrics_path.is_none()) metrics_path = log_dir / nb::str(text(stem + "-metrics.csv"));
    nb::object trades_path = config.attr("trades_path");
    if (trades_path.is_none()) trades_path = log_dir / nb::str(text(stem + "-trades.csv"));
    nb::setattr(self, "csv_writer", G.get("MetricsCSVWriter")("metrics_path"_a = path_cls(metrics_path),
                                                             "trades_path"_a = path_cls(trades_path)));

    // 24
    if (truthy(config.attr("verbose")) && !truthy(config.attr("detailed_logs")))
        nb::setattr(config, "detailed_logs", config.attr("verbose"));
}

// ---------------------------------------------------------------- helpers of construction

nb::object determine_strategy_name(nb::handle self, nb::handle strategy) {
    nb::object name = rt::getattr_opt(strategy, "name");
    if (name.is_valid() && PyUnicode_Check(name.ptr())) return name;
    nb::object cls = rt::getattr_opt(strategy, "__class__");
    if (cls.is_valid() && truthy(cls)) {
        nb::object cls_name = rt::getattr_opt(cls, "__name__");
        if (cls_name.is_valid()) return cls_name;
    }
    if (PyUnicode_Check(strategy.ptr())) return nb::borrow(strategy);
    return nb::str("custom_strategy");
}

bool check_color_support(nb::handle self) {
    nb::object environ = G.get("os").attr("environ");
    nb::object none = nb::none();
    if (truthy(environ.attr("get")("NO_COLOR"))) return false;
    if (compare(environ.attr("get")("TERM"), nb::str("dumb"), Py_EQ)) return false;
    nb::object isatty = rt::getattr_or(G.get("sys").attr("stdout"), "isatty", none);
    if (isatty.is_none() || !PyCallable_Check(isatty.ptr())) return false;
    try {
        return truthy(isatty());
    } catch (nb::python_error &e) {  // a stream that cannot answer is no terminal
        if (!rt::is_ordinary(e)) throw;
    }
    return false;
}

}  // namespace

CYCLOMAT_MEMBERS(construct_members) {
    nb::object none = nb::none();
    members.method_kw(
        "__init__",
        "Build an engine over `symbols` (a list; upper-cased and stripped) with `strategy` and `data_service` "
        "(required; in LIVE mode a WebSocketStreamProvider). Restores the saved paper account into the portfolio "
        "(built on user_data/portfolios/<bot_id>.db unless given; a ledger there with trades keeps its books and "
        "the account file and the paper log are brought up to it), records the trading session and builds the "
        "telemetry chain unless `telemetry` is given, and creates the paper logger and the run-record CSV files. "
        "Nothing runs until run_forever.",
        {"self", "symbols", "strategy", "portfolio", "data_service", "config", "bot_id", "telemetry",
         "in_process_push", "trading_mode"},
        3, nb::make_tuple(none, none, none, "default", none, none, none), 3, init, "self"_a, "symbols"_a.none(),
        "strategy"_a.none(), "portfolio"_a.none() = none, "data_service"_a.none() = none, "config"_a.none() = none,
        "bot_id"_a.none() = "default", "telemetry"_a.none() = none, "in_process_push"_a.none() = none,
        "trading_mode"_a.none() = none);
    members.method("_check_color_support",
                   "Whether console text may carry colour codes: not with NO_COLOR set (non-empty), TERM=dumb, or "
                   "a standard output that is not a terminal.",
                   {"self"}, 1, nb::tuple(), check_color_support, "self"_a);
    members.method("_determine_strategy_name",
                   "The strategy's text `name`, else its class name, else the strategy text itself, else "
                   "\"custom_strategy\".",
                   {"self", "strategy"}, 2, nb::tuple(), determine_strategy_name, "self"_a, "strategy"_a.none());
}

}  // namespace talvex::cyclomat
