// The cycle step of the batch-cycle road and the off-hours scan.
//
// Each `cycle_once` decides what is due now: replaying the backend's
// executions, a new market day, the once-a-day off-hours scan while paper
// trading is closed, waiting for the day's first data, the orders queued at
// the backend, and the batch cycle `_determine_cycle_end` names.
#include "engine.hpp"

#include "rt/console.hpp"
#include "rt/pyco.hpp"

namespace talvex::cyclomat {

namespace {

constexpr double kDataWait = 30.0;  // seconds between looks for the day's first data

// The parentheses matter: they ask for 70 copies of the character, whereas braces would make a
// string of two characters.
const std::string kBanner(70, '=');

nb::object asyncio() { return G.get("asyncio"); }

// A status without the attribute reads as false, so an unknown permission counts as not given.
bool flag(nb::handle status, const char *name) { return truthy(rt::getattr_or(status, name, nb::bool_(false))); }

// The formatted traceback of an exception, as traceback.format_exception gives it.
std::string traceback_text(nb::handle exc) {
    nb::object lines = rt::import("traceback").attr("format_exception")(
        nb::handle((PyObject *)Py_TYPE(exc.ptr())), exc, nb::borrow(exc).attr("__traceback__"));
    return str_of(nb::str("").attr("join")(lines));
}

// A line straight to standard output (the wait lines bypass log_line).
void to_stdout(const std::string &line) { rt::console_line(line); }

// `when` in the engine's exchange zone when one is set.
nb::object in_local_zone(nb::handle self, nb::handle when) {
    nb::object tz = rt::getattr_or(self, "_local_tz", nb::none());
    return truthy(tz) ? nb::borrow(when).attr("astimezone")(tz) : nb::borrow(when);
}

// ---------------------------------------------------------------- cycle end

nb::object determine_cycle_end(nb::handle self, nb::handle now) {
    // The window is filled in here only when one of its ends is unset; a new market day replaces
    // it in cycle_once.
    if (self.attr("_session_start").is_none() || self.attr("_session_end").is_none()) {
        auto [open, close] = unpack2(G.get("today_session_window")(now));
        nb::setattr(self, "_session_start", open);
        // The session stays open for cycles 15 minutes past the close, so with a close at 15:30 a
        // cycle end of 15:45 is still accepted.
        nb::setattr(self, "_session_end", close + G.get("timedelta")("minutes"_a = 15));
    }
    nb::object session_start = self.attr("_session_start");
    if (compare(now, session_start, Py_LT)) return nb::none();
    nb::object last = self.attr("_last_cycle_close");
    // Under fixed pacing the answer is derived from the last processed end alone: a start at 9:30
    // with a 15-minute cycle gives 9:45, then 10:00. The grid and session-end tests below do not
    // apply to it.
    if (!self.attr("_sleep_seconds").is_none())
        return (last.is_none() ? session_start : last) + self.attr("_cycle_delta");
    nb::object candidate = self.attr("_floor_to_cycle")(now);
    // Several steps can fall into one grid interval. On a 15-minute grid a step at 10:07 yields
    // 10:00, and once that is processed, further steps yield None until 10:15.
    if (!last.is_none() && compare(candidate, last, Py_LE)) return nb::none();
    // The grid need not line up with the open. For a session starting at 9:32, a step at 9:35
    // floors to 9:30 and is raised to 9:32. Since the test above compares the unraised value, 9:30
    // against a last end of 9:32 is refused and the first cycle does not run twice.
    if (compare(candidate, session_start, Py_LT)) candidate = session_start;
    // A candidate equal to the session end is still due; only a later one is refused.
    if (compare(candidate, self.attr("_session_end"), Py_GT)) return nb::none();
    return candidate;
}

// ---------------------------------------------------------------- backend queued orders

void load_backend_queued_orders(nb::handle self, nb::handle now) {
    if (!truthy(self.attr("_backend_client"))) {
        log_line("⚠️ No backend client configured - cannot load queued orders");
        return;
    }
    try {
        nb::object orders = backend_queued_orders(self);
        if (truthy(orders)) {
            log_line("✓ Found " + std::to_string(nb::len(orders)) + " queued order(s) from backend. Processing...");
            self.attr("_process_backend_queued_orders")(orders, now);
        } else {
            log_line("✓ No queued orders found in backend for " + fmt(self.attr("bot_id")));
        }
    } catch (nb::python_error &e) {
        // This covers processing as well as reading, so an ordinary failure in either is logged
        // and the step goes on to its batch cycle.
        if (!rt::is_ordinary(e)) throw;
        log_line("❌ Failed to load queued orders from backend: " + str_of(e.value()));
    }
}

// ---------------------------------------------------------------- one step

rt::CoroNone cycle_once(nb::object self) {
    // Each co_return ends this one step, not the engine. The coroutine takes self by value, which
    // keeps the engine alive across its suspensions; a bare handle would not.
    if (!truthy(self.attr("is_running"))) co_return;
    rt::Local config = self.attr("config");
    // A run that started before the day's first trade has no REST client yet:
    // build it here, in place of the constructor's telemetry client or none.
    if (rt::getattr_or(self, "_backend_rest_client", nb::none()).is_none()) {
        nb::object held = self.attr("_backend_client");
        // No client at all counts like a telemetry client here, so both lead to a build, while a
        // client of another type is kept.
        int telemetry_client = held.is_none() ? 1 : PyObject_IsInstance(held.ptr(), G.get("TelemetryClient").ptr());
        if (telemetry_client < 0) rt::throw_current();
        if (telemetry_client) build_backend_client(self);
    }
    if (truthy(config.attr("backend_url")) && truthy(self.attr("_backend_client"))) {
        // The bot's orders at the backend are read before the replay: one
        // the backend had finished then was executed before the replay asked,
        // so a replay that catches up has its execution in the books, and its
        // hand-over is done. Orders that cannot be read settle nothing.
        rt::Local orders = nb::none();
        try {
            // The backend is asked only when a hand-over is still open. Otherwise orders stays
            // None, which also switches off the settling after the replay.
            if (nb::len(open_handoffs(self)) > 0) orders = read_backend_orders(self);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("⚠️ Could not check the orders handed to the backend: " + str_of(e.value()));
        }
        // The flag is cleared before the replay, so a true left over from an earlier step cannot
        // settle hand-overs against books that are not up to date.
        nb::setattr(self, kReplayCaughtUp, nb::bool_(false));
        nb::object replay = self.attr("_sync_positions_with_backend")();
        co_await rt::await(std::move(replay));
        // Settling needs both a replay that caught up and orders read before it. If either is
        // missing, the hand-overs stay open for a later step.
        if (truthy(rt::getattr_or(self, kReplayCaughtUp, nb::bool_(false))) && !orders.is_none()) {
            try {
                settle_handoffs(self, orders[0], orders[1]);
            } catch (nb::python_error &e) {
                if (!rt::is_ordinary(e)) throw;
                log_line("⚠️ Could not settle the orders handed to the backend: " + str_of(e.value()));
            }
        }
    } else {
        // This branch also takes an engine that has a backend URL but no client. The replay is
        // still called then, and the flag is set afterwards in either case.
        if (truthy(config.attr("backend_url"))) {
            nb::object replay = self.attr("_sync_positions_with_backend")();
            co_await rt::await(std::move(replay));
        }
        nb::setattr(self, kReplayCaughtUp, nb::bool_(true));  // no backend to catch up with
    }
    // The clock is read after the replay, which may have taken a while, and this one instant then
    // serves the rest of the step.
    rt::Local now = G.get("now_tz")();
    rt::Local today = self.attr("_today_date");
    rt::Local date = now.attr("date")();
    // A date that was never set is not a change of day, so a first step does not wipe what the
    // start has already loaded.
    if (!today.is_none() && compare(date, today, Py_NE)) {
        log_line("Market day changed. Resetting first trade tracking.");
        nb::setattr(self, "_today_date", date);
        // Emptying the first-trade times makes each symbol count as missing again further down, so
        // its history is loaded afresh for the new day.
        self.attr("_symbol_first_trade_time").attr("clear")();
        self.attr("_symbol_open_price_today").attr("clear")();
        self.attr("_last_seen_ts").attr("clear")();
        nb::setattr(self, "_off_hours_scan_done", nb::bool_(false));
        // _determine_cycle_end fills the window only when it is unset, so without this the new day
        // would be judged by yesterday's session.
        auto [open, close] = unpack2(G.get("today_session_window")(now));
        nb::setattr(self, "_session_start", open);
        nb::setattr(self, "_session_end", close + G.get("timedelta")("minutes"_a = 15));
        self.attr("_refresh_session_baseline")();
    }
    rt::Local status = self.attr("_bourseoracle").attr("get_status")();
    bool can_paper_trade = flag(status, "can_paper_trade"), is_open = flag(status, "is_open"),
         can_trade = flag(status, "can_trade");
    rt::Local cycle_end = nb::none();
    if (!can_paper_trade) {
        // The scan takes a whole step of its own. It marks itself done, so the next step while
        // closed goes on to the lines below.
        if (!truthy(self.attr("_off_hours_scan_done"))) {
            self.attr("_run_off_hours_scan")();
            co_return;
        }
        rt::Local queued = self.attr("_queued_signals");
        if (truthy(queued))
            log_line("Paper trading closed. " + std::to_string(nb::len(queued)) +
                     " signal(s) queued for next market open.");
        // A cycle can still be due while paper trading is closed, for example within the 15
        // minutes after the close. In that case the step falls through to the processing at the
        // end, and only otherwise does it sleep.
        cycle_end = self.attr("_determine_cycle_end")(now);
        if (cycle_end.is_none()) {
            nb::object wait = self.attr("_sleep_until_next_cycle")();
            co_await rt::await(std::move(wait));
            co_return;
        }
    } else if (is_open && !can_trade) {
        rt::Local local = in_local_zone(self, now);
        const char *message =
            "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available ~9:45 AM...";
        log_line(message);
        self.attr("_log_system_event")("event"_a = "waiting_for_data", "message"_a = message, "level"_a = "info",
                                       "local_time"_a = local.attr("isoformat")());
        // The wait ends the step, so the next one reads the market status anew instead of trusting
        // this one.
        nb::object pause = asyncio().attr("sleep")(kDataWait);
        co_await rt::await(std::move(pause));
        co_return;
    }
    if (is_open && can_trade) load_backend_queued_orders(self, now);
    // Only an engine without streaming loads history here to learn whether today's trading has
    // begun.
    if (!truthy(self.attr("_using_websocket")) && can_paper_trade) {
        rt::Local first_times = self.attr("_symbol_first_trade_time");
        rt::Local missing = nb::list();
        // The missing symbols are collected first, because loading may add to the map that this
        // test reads.
        for (nb::handle symbol : self.attr("symbols"))
            if (!contains(first_times, symbol)) missing.attr("append")(symbol);
        if (nb::len(missing) > 0) {
            for (nb::handle symbol : missing) {
                try {
                    self.attr("_load_symbol_history")(symbol, "up_to"_a = now, "use_cache"_a = false,
                                                      "publish"_a = false);
                } catch (nb::python_error &e) {
                    // One symbol's ordinary failure is passed over so that the others are still
                    // tried; it remains missing and is tried again in the next step.
                    if (!rt::is_ordinary(e)) throw;
                }
            }
            // One symbol with a first trade is enough to go on. The wait applies only when none
            // has traded yet.
            if (!truthy(self.attr("_symbol_first_trade_time"))) {
                log_line("Waiting for today's first market trade...");
                nb::object pause = asyncio().attr("sleep")(kDataWait);
                co_await rt::await(std::move(pause));
                co_return;
            }
        }
    }
    cycle_end = self.attr("_determine_cycle_end")(now);
    if (cycle_end.is_none()) {
        nb::object last = self.attr("_last_cycle_close");
        // Before the first processed cycle there is no last end to calculate the next one from, so
        // the step ends without a message.
        if (last.is_none()) co_return;
        nb::object next = last + self.attr("_cycle_delta");
        nb::object session_end = self.attr("_session_end");
        // With a session end of 15:45 and 15-minute cycles, a last end of 15:30 makes 15:45 the
        // next and still waits, while a last end of 15:45 makes it 16:00 and reports the session
        // as ended.
        if (!session_end.is_none() && compare(next, session_end, Py_GT)) {
            to_stdout("\n⏸️  Market session ended. Last cycle was at " + str_of(self.attr("_format_local_time")(last)) +
                      "\n");
        } else {
            std::string at = str_of(self.attr("_format_local_time")(in_local_zone(self, next)));
            std::string current = str_of(self.attr("_format_local_time")(in_local_zone(self, now)));
            to_stdout("\n⏸️  Waiting for next cycle at " + at + " (current: " + current + ")\n");
        }
        // This road does not sleep, so the pause before the next step is up to the caller.
        co_return;
    }
    try {
        self.attr("_process_cycle")(cycle_end, "telemetry"_a = true, "warm_start"_a = false, "log_warm"_a = false);
    } catch (nb::python_error &e) {
        // An ordinary failure ends the step normally after two log entries, the message and then
        // the traceback; other exceptions pass through to the caller.
        if (!rt::is_ordinary(e)) throw;
        log_line("Cycle processing failed: " + str_of(e.value()) + ". Continuing to next cycle...");
        log_line("Traceback details: " + traceback_text(e.value()));
    }
}

// ---------------------------------------------------------------- off-hours scan

// "   -> OGDC: BUY 500 @ ~123.46", one signal waiting for the open.
std::string waiting_line(nb::handle symbol, nb::handle side, nb::handle qty, nb::handle price) {
    return "   -> " + fmt(symbol) + ": " + fmt(side) + " " + fmt(qty) + " @ ~" + fmt(price, ".2f");
}

void run_off_hours_scan(nb::handle self) {
    // The mark is set before the work, so a scan that fails is not repeated on each step. The
    // change of market day in cycle_once clears it.
    nb::setattr(self, "_off_hours_scan_done", nb::bool_(true));
    log_line("\n" + kBanner);
    log_line("🌙 MARKET CLOSED: Running off-hours strategy scan...");
    log_line(kBanner);
    nb::object now = G.get("now_tz")();
    try {
        // The pass records the signals it hands to the backend for the open;
        // the report counts them with the signals waiting in the engine.
        nb::setattr(self, kBackendHandoffs, nb::list());
        // The pass runs with the current time as its end instead of a grid boundary, since no
        // batch cycle has to be due for it.
        self.attr("_process_cycle")(now, "telemetry"_a = false, "warm_start"_a = false, "log_warm"_a = false,
                                    "fallback_to_recent"_a = true);
        nb::object queued = self.attr("_queued_signals");
        nb::object handed = rt::getattr_or(self, kBackendHandoffs, nb::list());
        // Both places are added up, so 2 signals waiting in the engine and 3 handed over are
        // reported as 5. Only the hand-over list was emptied before the pass; the engine's queue
        // is counted as it stands.
        size_t count = nb::len(queued) + nb::len(handed);
        if (count > 0) {
            log_line(kBanner);
            log_line("✅ OFF-HOURS SCAN COMPLETE: " + std::to_string(count) +
                     " signal(s) queued for next market open.");
            for (nb::handle signal : queued)
                log_line(waiting_line(signal.attr("symbol"), signal.attr("side"), signal.attr("target_qty"),
                                      signal.attr("signal_price")));
            for (nb::handle order : handed) {
                // A recorded hand-over may be any sequence. As a tuple it can be read by position:
                // symbol, side, quantity, price.
                nb::object o = nb::steal(PySequence_Tuple(order.ptr()));
                if (!o.is_valid()) rt::throw_current();
                log_line(waiting_line(o[0], o[1], o[2], o[3]));
            }
            log_line(kBanner + "\n");
        } else {
            log_line("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n");
        }
    } catch (nb::python_error &e) {
        // The report lies inside the same try, so an ordinary error while printing a signal is
        // logged like one in the scan itself.
        if (!rt::is_ordinary(e)) throw;
        log_line("Off-hours scan failed: " + str_of(e.value()));
        log_line(traceback_text(e.value()));
    }
}

}  // namespace

nb::object backend_queued_orders(nb::handle self) { return backend_orders(self, "QUEUED"); }

// A null status leaves the filter out of the request, so the backend is asked for the bot's orders
// without regard to their state. Errors are not caught here; callers decide whether a failed read
// matters.
nb::object backend_orders(nb::handle self, const char *status) {
    nb::object client = self.attr("_backend_client");
    nb::dict params;
    if (status) params["status"] = status;
    params["bot_id"] = self.attr("bot_id");
    // One request is made and no further pages are fetched, so this limit bounds what a caller
    // gets to see.
    params["limit"] = 1000;
    nb::dict headers;
    headers["X-Talvex-Token"] = client.attr("api_token");
    headers["x-trading-mode"] = "live";
    nb::object url = text(str_of(client.attr("base_url")) + "/orders");
    // A time-out keeps a backend that does not answer from holding the loop.
    nb::object response =
        client.attr("_reader").attr("get")(url, "params"_a = params, "headers"_a = headers, "timeout"_a = 5.0);
    // An HTTP error status becomes an exception here; otherwise an error body could be read below
    // as an answer without orders.
    response.attr("raise_for_status")();
    // An answer without the key gives an empty list, which callers treat as nothing queued.
    return response.attr("json")().attr("get")("orders", nb::list());
}

CYCLOMAT_MEMBERS(step_members) {
    // Registered as a coroutine, unlike the methods below: calling it from Python gives something
    // to await, and the step runs as it is awaited.
    members.coroutine("cycle_once",
                      "One step of the batch-cycle road: replay backend executions, handle a new market day, run the "
                      "off-hours scan or wait while paper trading is closed, wait for the first data, report the "
                      "backend's queued orders, then process the cycle that is due (a failure of it is reported, not "
                      "raised).", cycle_once);
    members.method("_run_off_hours_scan",
                   "Once per market day while paper trading is closed: one quiet cycle pass on the latest data, "
                   "then a report of the signals waiting for the next open. Failures are reported, not raised.",
                   {"self"}, 1, nb::tuple(), run_off_hours_scan, "self"_a);
    members.method("_determine_cycle_end",
                   "The end of the batch cycle due at `now` (a boundary of the cycle grid not yet processed, within "
                   "the session), or None; under fixed pacing the next boundary after the last processed one.",
                   {"self", "now"}, 2, nb::tuple(), determine_cycle_end, "self"_a, "now"_a.none());
}

}  // namespace talvex::cyclomat
