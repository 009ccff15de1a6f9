// Engine start and stop, and the warm-start priming of history.
//
// `start` fixes the day's session window and per-day bookkeeping and takes one
// of two roads: the stream road only arms the engine for bar closes; the
// batch-cycle road probes whether anything has traded today and, once it has,
// aligns the session start to the first trade, restores or starts the account
// and builds the backend REST client. `stop` ends a run: it asks the
// background tasks to end, reports the session, closes the session record,
// saves the paper account and closes the sinks. The saving and closing always
// run, whatever failed before them.
#include "engine.hpp"

#include "rt/mapget.hpp"

#include <optional>

namespace talvex::cyclomat {

namespace {

// The parentheses matter: they pick the count-and-character constructor, giving seventy dashes.
// With braces the two values would be taken as a list of characters, and the string would be two
// long.
const std::string kRule(70, '-');

// Rounded to whole units with thousands separators, so 1234567.8 prints as 1,234,568. The value
// passes through `to_float` first, so the format spec is applied to a Python float whatever number
// type the summary holds.
std::string money(nb::handle v) { return fmt(nb::float_(to_float(v)), ",.0f"); }

// Python's `str.join` does the work, so the symbols must be strings: another item type raises
// TypeError instead of being converted.
std::string joined(nb::handle symbols) { return str_of(nb::str(", ").attr("join")(nb::list(symbols))); }

// Empty a mapping attribute in place.
void clear_map(nb::handle self, const char *name) { self.attr(name).attr("clear")(); }

// Puts the engine in its running state without a session aligned to a first trade: the last cycle
// close is simply `now`. The stream road uses it, and so does the batch road while nothing has
// traded yet. The running flag is set last, once the bookkeeping is clean.
void arm(nb::handle self, nb::handle now) {
    nb::setattr(self, "_last_cycle_close", now);
    clear_map(self, "_last_seen_ts");
    clear_map(self, "_last_vwap");
    nb::setattr(self, "is_running", nb::bool_(true));
}

// ---------------------------------------------------------------- start

void stream_start(nb::handle self, nb::handle now) {
    nb::object config = self.attr("config");
    log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
    log_line("   📡 Symbols: " + joined(self.attr("symbols")));
    log_line("   ⏱️  Bar interval: " + fmt(config.attr("cycle_minutes")) + " minutes");
    log_line("   🔔 Strategy executes on bar close events");
    // Armed before the warm start and the portfolio sync, so the engine already counts as running
    // while they execute. The batch road does the reverse and sets the flag only near its end.
    arm(self, now);
    nb::object portfolio = self.attr("portfolio");
    if (truthy(config.attr("warm_start"))) {
        log_line("⏳ Warm start: Restoring account state...");
        // On this road the call only prints a line and returns, because `_using_websocket` is
        // true. No price is loaded and nothing is revalued, so the summary read next shows the
        // portfolio as it already stood.
        self.attr("_initialize_history")(now);
        nb::object summary = portfolio.attr("get_summary")();
        log_line("✅ Warm start complete | Cash: " + money(summary.attr("cash")) +
                 " PKR | Equity: " + money(summary.attr("equity")) + " PKR");
    } else {
        nb::object summary = portfolio.attr("get_summary")();
        log_line("💰 Starting fresh | Cash: " + money(summary.attr("cash")) + " PKR");
    }
    // Called for a fresh start as well as a warm one, whereas the batch road calls it only when
    // warm.
    self.attr("_sync_initial_portfolio")();
    log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
}

// Works in two phases. The probe loads each symbol's history to find the day's earliest trade;
// without one the engine is armed to wait and the function returns early, with no session
// alignment, trade-count baseline or backend client. Otherwise the session start is aligned, the
// account reported or restored and the client built, and only then is the engine marked as
// running.
void batch_start(nb::handle self, nb::handle now) {
    nb::object config = self.attr("config");
    nb::object pd = G.get("pd");
    nb::object earliest = nb::none();
    bool has_today_trades = false;
    for (nb::handle symbol : nb::list(self.attr("symbols"))) {
        try {
            nb::object frame = self.attr("_load_symbol_history")(symbol, "up_to"_a = now,
                                                                 "use_cache"_a = config.attr("use_cache"),
                                                                 "publish"_a = false);
            // An empty frame leaves both results untouched. The flag is set before the
            // missing-time check below, so a symbol whose rows carry no usable time counts as
            // traded but gives no start time; this is why the test after the loop looks at both
            // values.
            if (truthy(frame.attr("empty"))) continue;
            has_today_trades = true;
            nb::object first = frame["ts"].attr("min")();
            if (truthy(pd.attr("isna")(first))) continue;
            // Keeps the minimum over all symbols: with first trades at 09:47 and 09:32, `earliest`
            // ends as 09:32 whichever symbol comes first.
            if (earliest.is_none() || compare(first, earliest, Py_LT)) earliest = first;
        } catch (nb::python_error &e) {
            // An ordinary failure drops just this symbol from the probe, silently, and the loop
            // goes on. If every symbol fails, the result is the same as a day without trades.
            if (!rt::is_ordinary(e)) throw;
        }
    }
    if (!has_today_trades || earliest.is_none()) {
        // The market-hours check chooses only the message. Both cases arm the engine in the same
        // way and return.
        if (truthy(G.get("PSXMarketHours").attr("can_paper_trade")(now))) {
            log_line("\n" + kRule);
            log_line("⏳ WAITING FOR FIRST MARKET TRADE");
            log_line(kRule);
            log_line("No trades available for today yet.");
            log_line("Portfolio loaded. Waiting for first price update...");
            log_line(kRule + "\n");
        } else {
            log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
        }
        arm(self, now);
        return;
    }
    std::string minutes = fmt(config.attr("cycle_minutes"));
    // Floors the first trade to its bar boundary. With 15-minute cycles a first trade at 09:47
    // gives 09:45, which replaces a session start of 09:30; one at 09:31 gives 09:30, which is not
    // later, so the window's opening stays. The start can therefore move forward but never back.
    nb::object aligned = pd.attr("Timestamp")(earliest).attr("floor")(text(minutes + "min"));
    if (compare(aligned, self.attr("_session_start"), Py_GT)) nb::setattr(self, "_session_start", aligned);
    // Must follow the alignment above: the first cycle is measured from the session start as
    // finally settled, not from `now` as in `arm`.
    nb::setattr(self, "_last_cycle_close", self.attr("_session_start"));
    clear_map(self, "_last_seen_ts");
    clear_map(self, "_last_vwap");
    std::string symbols_text = joined(self.attr("symbols"));
    log_line("\n" + kRule);
    nb::object portfolio = self.attr("portfolio");
    bool warm = truthy(config.attr("warm_start"));
    if (warm) {
        log_line("MODE: LIVE-WARM | Symbols: " + symbols_text + " | Interval: " + minutes + "m");
        log_line(kRule);
        log_line("\nWarm starting from current time: " + str_of(self.attr("_format_local_time")(now)));
        log_line("ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)");
        log_line("Historical data seeding is separate and user-controlled.\n");
        log_line("Restoring account state and revaluing with current market prices...\n");
        // Has to run before the summary is read, since it revalues the portfolio at the prices it
        // loads; the equity printed below would otherwise predate them.
        self.attr("_initialize_history")(now);
        nb::object summary = portfolio.attr("get_summary")();
        log_line("\n" + kRule);
        log_line("✅ Warm Start Completed (Portfolio synced from backend)");
        log_line("Cash: " + money(summary.attr("cash")) + " PKR | Equity: " + money(summary.attr("equity")) + " PKR");
        nb::object positions = summary.attr("positions");
        if (truthy(positions)) log_line("Positions: " + std::to_string(nb::len(positions)) + " open");
        log_line("Now entering LIVE PAPER TRADING...");
        log_line(kRule + "\n");
        // `has_today_trades` can only be true here, because the waiting branch has returned in the
        // other case. A fresh start does not write this flag, so the event logged at the end then
        // reports the value it already had.
        nb::setattr(self, "_joined_mid_session", nb::bool_(has_today_trades));
        self.attr("_sync_initial_portfolio")();
    } else {
        log_line("MODE: LIVE | Symbols: " + symbols_text + " | Interval: " + minutes + "m");
        log_line(kRule);
        nb::object summary = portfolio.attr("get_summary")();
        log_line("\nStarting fresh from current time");
        log_line("Cash: " + money(summary.attr("cash")) + " PKR | Equity: " + money(summary.attr("equity")) +
                 " PKR\n");
    }
    // Read after the warm-start steps, so any change they make to the trade count is already part
    // of the baseline.
    nb::setattr(self, "_trade_count_baseline", self.attr("_current_trade_count")());
    // Cleared first, so that a failed construction, or a configuration without a backend, leaves
    // None here and not a client from an earlier start.
    nb::setattr(self, "_backend_client", nb::none());
    nb::object failure = build_backend_client(self);
    // Only a failed construction stops a warm start. When the URL or the token is not configured
    // the builder returns an invalid object, and the start goes on without a client. A fresh start
    // also goes on after a failure, which the builder has already printed. The raise comes before
    // the running flag is set, so the engine stays stopped and `start` can be called again.
    if (failure.is_valid() && warm)
        rt::raise_runtime_error("Warm start requires backend connection but initialization failed: " +
                                str_of(failure));
    nb::setattr(self, "is_running", nb::bool_(true));
    self.attr("_log_system_event")("event"_a = "bot_started", "message"_a = "Paper trading engine started",
                                   "symbols"_a = self.attr("symbols"), "cycle_minutes"_a = config.attr("cycle_minutes"),
                                   "warm_start"_a = config.attr("warm_start"),
                                   "joined_mid_session"_a = self.attr("_joined_mid_session"));
}

// The fields set here are shared by both roads and must be in place before either is entered. The
// clock is read once and handed on, so the window, the date and the history load all refer to the
// same moment.
void start(nb::handle self) {
    if (truthy(self.attr("is_running"))) return;
    // Validation precedes every write, so a data source that is refused leaves the session fields
    // as they were.
    self.attr("_validate_data_source")();
    nb::object now = G.get("now_tz")();
    auto [open, close] = unpack2(G.get("today_session_window")(now));
    nb::setattr(self, "_session_start", open);
    // The session end lies 15 minutes after the window's close: a close at 15:30 gives 15:45.
    nb::setattr(self, "_session_end", close + G.get("timedelta")("minutes"_a = 15));
    nb::object zone_name = rt::getattr_or(G.get("settings"), "timezone", nb::str("Asia/Karachi"));
    nb::setattr(self, "_local_tz", G.get("ZoneInfo")(zone_name));
    nb::setattr(self, "_today_date", now.attr("date")());
    // A warm start on the batch road falls back on `_symbol_open_price_today` for symbols without
    // rows, so prices left from an earlier start must not survive to this point.
    clear_map(self, "_symbol_first_trade_time");
    clear_map(self, "_symbol_open_price_today");
    if (truthy(self.attr("_using_websocket")))
        stream_start(self, now);
    else
        batch_start(self, now);
}

// ---------------------------------------------------------------- stop

void stop_task(nb::handle self, const char *task_name, const char *event_name, const char *line) {
    // Does nothing for a task that is absent or already done. The event is set before the cancel,
    // so the task has both signals. `cancel` only requests the end: nothing here waits for the
    // task, which may still be unwinding when `stop` moves on.
    nb::object task = rt::getattr_or(self, task_name, nb::none());
    if (task.is_none() || truthy(task.attr("done")())) return;
    nb::object event = rt::getattr_or(self, event_name, nb::none());
    if (!event.is_none()) event.attr("set")();
    task.attr("cancel")();
    log_line(line);
}

// The engine's own loop when the caller runs on another thread (or on no
// loop while the engine's loop runs): stop is then handed to that loop.
bool handed_to_engine_loop(nb::handle self) {
    nb::object loop = rt::getattr_or(self, "_loop", nb::none());
    if (loop.is_none() || truthy(loop.attr("is_closed")()) || !truthy(loop.attr("is_running")())) return false;
    // `_get_running_loop` answers None on a thread without a running loop, where the public
    // `get_running_loop` would raise. None differs from the engine's loop, so such a caller is
    // handed over too. On the engine's own loop the answer is false and `stop` runs directly,
    // which keeps the handed-over call from scheduling itself again.
    nb::object current = G.get("asyncio").attr("_get_running_loop")();
    if (current.is(loop)) return false;
    // Only queues the call, so the outer `stop` returns before the account is saved. A caller on
    // another thread must not take its return as the end of the run.
    loop.attr("call_soon_threadsafe")(self.attr("stop"));
    return true;
}

void stop(nb::handle self) {
    if (!truthy(self.attr("is_running"))) return;
    // The handover must come before the flag is cleared: the queued `stop` begins with the same
    // running check and would return at once if the flag were already false.
    if (handed_to_engine_loop(self)) return;
    nb::setattr(self, "is_running", nb::bool_(false));
    // The first failure of the reporting steps is raised after the account is
    // saved and the sinks are closed.
    std::optional<nb::python_error> first_error;
    // These steps share one try block, so the first ordinary failure skips the rest of them. An
    // error in the session summary, for instance, means that neither the stopped state nor the
    // stop event is sent.
    try {
        stop_task(self, "_revaluation_task", "_revaluation_stop_event", "⏹️ Stopped real-time revaluation");
        stop_task(self, "_account_update_task", "_account_update_stop_event", "⏹️ Stopped ACCOUNT_UPDATE listener");
        if (truthy(self.attr("metrics_history"))) self.attr("_print_session_summary")();
        log_line("Trading session stopped");
        record_strategy_evaluations(self);
        publish_run_state(self, G.get("now_tz")(), "stopped");
        self.attr("_log_system_event")("event"_a = "bot_stopped", "message"_a = "Paper trading engine stopped");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        first_error.emplace(e);
    }
    nb::object daybook = rt::getattr_or(self, "daybook", nb::none());
    if (truthy(daybook)) {
        try {
            daybook.attr("end_session")();
            log_line("Session ended: " + str_of(daybook.attr("current_session").attr("session_id")));
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("Warning: Could not end session: " + str_of(e.value()));
        }
    }
    try {
        nb::object summary = self.attr("portfolio").attr("get_summary")();
        self.attr("account_manager").attr("save_account")("cash"_a = to_float(summary.attr("cash")),
                                                          "positions"_a = account_positions(summary.attr("positions")),
                                                          "equity"_a = to_float(summary.attr("equity")));
    } catch (nb::python_error &e) {
        // A failed save is printed and not raised, so the sinks are still closed and an earlier
        // reporting error remains the one the caller sees.
        if (!rt::is_ordinary(e)) throw;
        log_line("Failed to save account state on stop: " + str_of(e.value()));
    }
    nb::object telemetry = rt::getattr_or(self, "_telemetry", nb::none());
    if (!telemetry.is_none()) {
        try {
            telemetry.attr("close")();
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
        }
    }
    // Reached only after the save and the close have been attempted. Failures of those later steps
    // never get here; they are logged or, for telemetry, dropped.
    if (first_error) throw *first_error;
}

// ---------------------------------------------------------------- warm-start history

void initialize_history(nb::handle self, nb::handle now) {
    // Gathers one price per symbol, revalues the portfolio once with all of them, then records the
    // starting equity and primes the signals. Each symbol is handled in its own try block, so one
    // that cannot be loaded does not stop the others.
    if (truthy(self.attr("_using_websocket"))) {
        log_line("WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket "
                 "aggregator.");
        return;
    }
    nb::object config = self.attr("config");
    nb::object portfolio = self.attr("portfolio");
    nb::dict current_prices;
    for (nb::handle symbol : self.attr("symbols")) {
        try {
            nb::object frame = self.attr("_load_symbol_history")(symbol, "up_to"_a = now,
                                                                 "use_cache"_a = config.attr("use_cache"),
                                                                 "publish"_a = false);
            // Both maps receive the same frame object, not copies, and they receive it even when
            // it is empty; the priming loop at the end skips the empty ones.
            self.attr("_intraday_cache")[symbol] = frame;
            self.attr("_session_data")[symbol] = frame;
            if (truthy(frame.attr("empty"))) {
                // Without rows the day's recorded first price stands in. If there is none either,
                // the symbol is left out of the revaluation.
                nb::object first = self.attr("_symbol_open_price_today").attr("get")(symbol);
                if (!first.is_none()) {
                    current_prices[symbol] = first;
                    log_line(tag_of(str_of(symbol)) + "Using today's first price: " + fmt(first, ".2f"));
                }
                continue;
            }
            // The price comes from the last row by position, while the time is the maximum of the
            // `ts` column. A missing maximum is not stored, so `_last_seen_ts` never receives a
            // NaT from here.
            nb::object last_row = frame.attr("iloc")[nb::int_(-1)];
            current_prices[symbol] = nb::float_(to_float(last_row["price"]));
            nb::object last_ts = frame["ts"].attr("max")();
            if (!truthy(G.get("pd").attr("isna")(last_ts))) self.attr("_last_seen_ts")[symbol] = last_ts;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("Could not load price for " + str_of(symbol) + " during warm start: " + str_of(e.value()));
            // When loading fails, a held symbol is valued at its average cost. Only a positive
            // cost is accepted, since zero is also the default for a position that lacks the
            // field; a symbol with no such position gets no price.
            for (nb::handle pos : portfolio.attr("get_summary")().attr("positions")) {
                if (!compare(rt::mapping_get(pos, "symbol", nb::none()), symbol, Py_EQ)) continue;
                nb::object avg = rt::mapping_get(pos, "avg_cost", nb::float_(0.0));
                if (to_float(avg) > 0.0) {
                    current_prices[symbol] = avg;
                    break;
                }
            }
        }
    }
    if (nb::len(current_prices) > 0) {
        portfolio.attr("revalue_and_snapshot")(now, current_prices);
        log_line("Revalued portfolio with current market prices for " + std::to_string(nb::len(current_prices)) +
                 " symbols");
    } else {
        log_line("Warning: No prices available for warm start. Portfolio not revalued.");
    }
    self.attr("_log_daily_first_trades")();
    nb::object summary = portfolio.attr("get_summary")();
    nb::object positions = summary.attr("positions");
    std::string money_text =
        "cash: " + money(summary.attr("cash")) + " PKR, equity: " + money(summary.attr("equity")) + " PKR";
    if (truthy(positions))
        log_line("Warm start: Restored " + std::to_string(nb::len(positions)) + " positions, " + money_text);
    else
        log_line("Warm start: No previous positions, " + money_text);
    // Taken from the summary read after the revaluation, so the session's result is measured from
    // equity at the loaded prices.
    nb::setattr(self, "_session_start_equity", nb::float_(to_float(summary.attr("equity"))));
    nb::object active = self.attr("_active_signals");
    // The items are copied to a list because the loop calls back into Python: a change to
    // `_session_data` during a snapshot call would otherwise break the iteration.
    nb::object items = nb::list(self.attr("_session_data").attr("items")());
    for (nb::handle item : items) {
        auto [symbol, frame] = unpack2(item);
        if (frame.is_none() || truthy(frame.attr("empty"))) continue;
        auto [snapshot, summary_unused] = unpack2(self.attr("_build_signal_snapshot")(symbol, frame, now));
        (void)summary_unused;
        // A falsy snapshot writes nothing, so an entry already held for the symbol stays as it is.
        if (truthy(snapshot)) active[symbol] = snapshot;
    }
    log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

}  // namespace

// Build the backend REST client when the configuration names a backend and
// a token: stored in `_backend_client` with its line. Answers the exception
// when construction failed (after printing it), else an invalid object.
nb::object build_backend_client(nb::handle self) {
    // A missing URL or token is not an error: the function returns before touching either client
    // attribute, and the caller sees the same invalid object as after a success.
    nb::object config = self.attr("config");
    if (!truthy(config.attr("backend_url")) || !truthy(config.attr("api_token"))) return nb::object();
    try {
        nb::object talvex_cls = rt::import("talvex.client").attr("Talvex");
        nb::object client = talvex_cls("bot_id"_a = self.attr("bot_id"), "api_token"_a = config.attr("api_token"),
                                       "account_id"_a = config.attr("account_id"),
                                       "user_id"_a = config.attr("user_id"),
                                       "backend_url"_a = config.attr("backend_url"), "timeout"_a = 5.0,
                                       "use_jwt_auth"_a = config.attr("use_jwt_auth"));
        // The client is stored under both names only once its constructor has returned, so neither
        // attribute ever holds a half-built one.
        nb::setattr(self, "_backend_client", client);
        nb::setattr(self, "_backend_rest_client", client);
        log_line("Backend client initialized for " + fmt(self.attr("bot_id")));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("Failed to initialize backend client: " + str_of(e.value()));
        nb::setattr(self, "_backend_rest_client", nb::bool_(false));  // tried: not again at every step
        // The exception object itself is returned, with its own reference so that it outlives the
        // catch block; the caller decides whether the failure is fatal.
        return nb::borrow(e.value());
    }
    return nb::object();
}

// The functions above reach one another through attribute lookup on `self`, not by direct C++
// calls, so these registered names must match the strings used there, and an override in a Python
// subclass takes effect.
CYCLOMAT_MEMBERS(lifecycle_members) {
    members.method("start",
                   "Start the engine: the day's session window and bookkeeping, then on the stream road arm it for "
                   "bar closes; on the batch-cycle road wait for the day's first trade or align the session to "
                   "it, restore (warm start) or start the account and build the backend client. Does nothing on "
                   "a running engine.",
                   {"self"}, 1, nb::tuple(), start, "self"_a);
    members.method("stop",
                   "Stop a running engine: end its background tasks, report the session, close the session record, "
                   "save the paper account and close the sinks (these last always run; an earlier failure is "
                   "raised after them). From another thread it is handed to the engine's loop.",
                   {"self"}, 1, nb::tuple(), stop, "self"_a);
    members.method("_initialize_history",
                   "Warm start: load today's trades per symbol up to `now`, revalue the restored portfolio at the "
                   "latest prices, report it, take the session's starting equity and prime the active signals "
                   "without trading. The stream road only prints that history comes from its bars.",
                   {"self", "now"}, 2, nb::tuple(), initialize_history, "self"_a, "now"_a.none());
}

}  // namespace talvex::cyclomat
