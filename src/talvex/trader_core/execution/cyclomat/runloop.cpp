// The engine's run loop: start, the first portfolio snapshot, the backend
// account-update listener, the signals queued while the market was closed,
// then one of two roads.
//
// The stream road opens the market stream, trades at each bar close and idles
// with a status line every 30 seconds; a lost stream is reopened with
// back-off (1, 2, 4 ... 60 s), keeping the provider's bars, caches and
// callbacks. A reopen counts only when the provider reports itself connected
// afterwards, and the back-off starts again from 1 s only once the reopened
// stream has stayed up for 30 s. The stream is reported active only while it
// is connected and has heard from the backend lately. With `max_cycles` it
// ends after exactly that many bar intervals (intervals.cpp). The batch-cycle
// road repeats the cycle step and the wait for the next cycle, with an hourly
// summary, a cycle limit and a limit of 10 failed steps in a row.
#include "engine.hpp"

#include "rt/pyco.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr double kStatusEvery = 30.0;      // seconds between stream status lines
constexpr double kHourlyEvery = 3600.0;    // seconds between hourly summaries
constexpr double kFailurePause = 5.0;      // seconds after a failed cycle step
constexpr long kMaxConsecutiveErrors = 10;
constexpr double kReopenFirst = 1.0;       // seconds before the first reopen of a lost stream
constexpr double kReopenLongest = 60.0;
constexpr double kSilentAfter = 20.0;      // seconds without a frame or keepalive answer: not active
constexpr double kSteadyAfter = 30.0;      // seconds a reopened stream stays up before the back-off resets

nb::object asyncio() { return G.get("asyncio"); }

double seconds_between(nb::handle later, nb::handle earlier) {
    return to_float((nb::borrow(later) - nb::borrow(earlier)).attr("total_seconds")());
}

bool has_attr(nb::handle obj, const char *name) { return rt::getattr_opt(obj, name).is_valid(); }

// ---------------------------------------------------------------- start-up

void start_up(nb::handle self) {
    self.attr("start")();
    nb::setattr(self, "_loop", asyncio().attr("get_running_loop")());
    self.attr("_sync_initial_portfolio")();
    nb::object config = self.attr("config");
    if (truthy(config.attr("backend_url")) && truthy(config.attr("api_token")) && truthy(config.attr("account_id")) &&
        !truthy(config.attr("local_mode"))) {
        nb::setattr(self, "_account_update_stop_event", asyncio().attr("Event")());
        nb::object listener = self.attr("_account_update_listener_loop")();
        nb::setattr(self, "_account_update_task",
                    asyncio().attr("create_task")(listener, "name"_a = text("talvex-account-update-" +
                                                                              str_of(self.attr("bot_id")))));
    }
    nb::object now = G.get("now_tz")();
    nb::object status = self.attr("_bourseoracle").attr("get_status")();
    if (truthy(rt::getattr_or(status, "can_trade", nb::bool_(false))) && truthy(self.attr("_queued_signals"))) {
        log_line("Market is open on startup. Processing queued signals...");
        self.attr("_process_queued_signals")(now);
    }
}

// Start the revaluation task of a road when it is wanted.
void start_revaluation(nb::handle self, const char *loop_name) {
    nb::object interval = self.attr("config").attr("revaluation_interval");
    if (!(to_float(interval) > 0.0) || truthy(self.attr("_backend_is_source_of_truth")())) return;
    nb::setattr(self, "_revaluation_stop_event", asyncio().attr("Event")());
    nb::object loop = self.attr(loop_name)();
    nb::setattr(self, "_revaluation_task", asyncio().attr("create_task")(loop));
    log_line("⚡ Started real-time portfolio revaluation (interval: " + fmt(interval) + "s)");
}

// ---------------------------------------------------------------- stream status

// "in {n}s" of a wait until `when`, in whole seconds rounded up.
std::string seconds_until(nb::handle when, nb::handle now) {
    double left = std::max(0.0, std::ceil(seconds_between(when, now)));
    return std::to_string((long long)left) + "s";
}

// The status line of the stream road: active only while the provider is
// connected and a frame or a keepalive answer arrived lately.
void stream_status(nb::handle self, nb::handle service, nb::handle now, nb::handle reopen_at) {
    if (!truthy(rt::getattr_or(service, "is_connected", nb::bool_(true)))) {
        std::string when = reopen_at.is_none() ? std::string("0s") : seconds_until(reopen_at, now);
        log_line("⚠️ WebSocket disconnected | reconnecting in " + when);
        return;
    }
    nb::object quiet = rt::getattr_opt(service, "seconds_since_activity");
    nb::object idle = quiet.is_valid() ? quiet() : nb::none();
    if (!idle.is_none() && to_float(idle) >= kSilentAfter) {
        log_line("⚠️ WebSocket silent | nothing has arrived for " +
                 std::to_string((long long)std::floor(to_float(idle))) + "s");
        return;
    }
    nb::object latest = rt::getattr_opt(service, "_latest_prices");
    if (latest.is_valid() && truthy(latest))
        log_line("💓 WebSocket active | " + std::to_string(nb::len(latest)) +
                 " symbol(s) with price data | Waiting for bar close...");
    else
        log_line("💓 WebSocket active | Waiting for ticks... (market may be closed)");
}

// ---------------------------------------------------------------- stream road

rt::CoroNone stream_road(nb::object self, nb::object max_cycles) {
    rt::Local service = self.attr("service");
    rt::Outcome failure;
    try {
        log_line("🔌 Starting WebSocket connection...");
        log_line("📡 DATA SOURCE: Talvex backend /ws/market (synthesized REST heartbeat)");
        nb::object starting = service.attr("start")();
        co_await rt::await(std::move(starting));
        rt::Local symbols = self.attr("symbols");
        log_line("✅ WebSocket connection established successfully");
        log_line("📊 Subscribed to " + std::to_string(nb::len(symbols)) +
                 " symbol(s): " + str_of(nb::str(", ").attr("join")(symbols)));
        stream_run_begin(self, max_cycles);
        service.attr("on_bar_close")(self.attr("_on_websocket_bar_close"));
        if (has_attr(service, "on_raw_tick")) service.attr("on_raw_tick")(self.attr("_on_backend_heartbeat_tick"));
        self.attr("_evaluate_strategy_with_seeded_data")();
        start_revaluation(self, "_websocket_revaluation_loop");
        log_line("✅ WebSocket connected. Streaming market data...");
        log_line("📊 Strategy will execute on bar close events");
        log_line("🚫 Live prices come from backend WS only (no direct PSX Terminal socket)\n");
        log_line("💡 Waiting for ticks and bar close events...");
        log_line("   - Bars close every 15 minutes (at :00, :15, :30, :45)");
        log_line("   - Strategy needs at least 14 bars of history for RSI calculation");
        log_line("   - If market is closed, no ticks will be received\n");
        rt::Local last_status = G.get("now_tz")();
        rt::Local reopen_at = nb::none();    // when the lost stream is next reopened
        rt::Local reopened_at = nb::none();  // the last reopen, until the stream has stayed up a while
        double reopen_delay = kReopenFirst;
        while (truthy(self.attr("is_running"))) {
            nb::object pause = asyncio().attr("sleep")(1);
            co_await rt::await(std::move(pause));
            rt::Local now = G.get("now_tz")();
            bool connected = truthy(rt::getattr_or(service, "is_connected", nb::bool_(true)));
            if (connected && !reopened_at.is_none() && seconds_between(now, reopened_at) >= kSteadyAfter) {
                reopen_delay = kReopenFirst;
                reopened_at = nb::none();
            }
            if (!connected && truthy(self.attr("is_running"))) {
                if (reopen_at.is_none()) {
                    // A stream lost again soon after a reopen goes on backing off.
                    if (!reopened_at.is_none()) reopen_delay = std::min(reopen_delay * 2.0, kReopenLongest);
                    reopened_at = nb::none();
                    reopen_at = now + G.get("timedelta")("seconds"_a = reopen_delay);
                    log_line("⚠️ WebSocket connection lost | reconnecting in " + seconds_until(reopen_at, now));
                }
                if (compare(now, reopen_at, Py_GE)) {
                    rt::Outcome reopened;
                    try {
                        nb::object stopping = service.attr("stop")();
                        co_await rt::await(std::move(stopping));
                        nb::object restarting = service.attr("start")();
                        co_await rt::await(std::move(restarting));
                    } catch (nb::python_error &e) {
                        if (!rt::is_ordinary(e)) throw;
                        reopened = rt::Outcome::caught();
                    }
                    now = G.get("now_tz")();
                    // A stream that closes as soon as it opens (a refused token,
                    // a server shutting down) is no reconnection.
                    std::string why;
                    if (reopened.failed())
                        why = str_of(reopened.error());
                    else if (!truthy(rt::getattr_or(service, "is_connected", nb::bool_(true))))
                        why = "the connection closed as soon as it opened";
                    if (why.empty()) {
                        log_line("🔌 WebSocket reconnected");
                        reopen_at = nb::none();
                        reopened_at = now;
                    } else {
                        reopen_delay = std::min(reopen_delay * 2.0, kReopenLongest);
                        reopen_at = now + G.get("timedelta")("seconds"_a = reopen_delay);
                        log_line("⚠️ WebSocket reconnect failed: " + why + " | next attempt in " +
                                 seconds_until(reopen_at, now));
                    }
                }
            }
            if (seconds_between(now, last_status) >= kStatusEvery) {
                stream_status(self, service, now, reopen_at);
                last_status = now;
            }
        }
    } catch (nb::python_error &) {
        failure = rt::Outcome::caught();
    }
    if (failure.matches(PyExc_ConnectionError)) {
        log_line("❌ WebSocket connection failed: " + str_of(failure.error()));
        log_line("LIVE mode requires WebSocket connection. Stopping.");
    } else if (failure.cancelled()) {
        log_line("Gracefully stopping WebSocket engine...");
    }
    if (has_attr(service, "stop")) {
        nb::object stopping = service.attr("stop")();
        co_await rt::await(std::move(stopping));
    }
    log_line("WebSocket connection closed");
    nb::object run = stream_run_end(self);
    if (failure.failed() && !failure.cancelled()) failure.rethrow();
    if (!run.is_none() && truthy(run["limit_reached"])) {
        // The limit cleared the flag to end the wait; stop needs it set to run.
        nb::setattr(self, "is_running", nb::bool_(true));
        self.attr("stop")();
        log_line("Session ended. Total cycles: " + fmt(run["cycles"]));
    }
}

// ---------------------------------------------------------------- batch-cycle road

rt::CoroNone batch_road(nb::object self, nb::object max_cycles) {
    start_revaluation(self, "_continuous_revaluation_loop");
    long long cycles = 0;
    long consecutive_errors = 0;
    rt::Local last_hourly = nb::none();
    rt::Outcome outer;
    try {
        while (truthy(self.attr("is_running"))) {
            rt::Outcome step;
            try {
                nb::object stepping = self.attr("cycle_once")();
                step = co_await rt::try_await(std::move(stepping));
            } catch (nb::python_error &) {
                step = rt::Outcome::caught();
            }
            if (step.ok()) {
                consecutive_errors = 0;
                ++cycles;
                // The bookkeeping after a successful step shares the step's guard:
                // a failing summary counts as a failed step, not as the run's end.
                bool reached = false;
                try {
                    nb::object now = G.get("now_tz")();
                    if (last_hourly.is_none()) {
                        last_hourly = now;
                    } else if (seconds_between(now, last_hourly) >= kHourlyEvery) {
                        self.attr("_print_hourly_summary")(now);
                        last_hourly = now;
                    }
                    if (!max_cycles.is_none() && compare(nb::int_(cycles), max_cycles, Py_GE)) {
                        log_line("Reached max_cycles (" + fmt(max_cycles) + "). Stopping.");
                        reached = true;
                    }
                } catch (nb::python_error &) {
                    step = rt::Outcome::caught();
                }
                if (reached) break;
            }
            if (step.ok()) {
                // wait for the next cycle below
            } else if (step.cancelled()) {
                log_line("Gracefully stopping live engine...");
                break;
            } else if (step.matches(PyExc_KeyboardInterrupt)) {
                log_line("Manual stop detected.");
                break;
            } else if (step.matches(PyExc_Exception)) {
                ++consecutive_errors;
                std::string number = std::to_string(cycles + 1);
                nb::object message = text("Cycle " + number + " failed: " + str_of(step.error()));
                log_line(str_of(message));
                self.attr("_log_system_event")("event"_a = "cycle_error", "message"_a = message, "level"_a = "error",
                                               "cycle"_a = cycles + 1);
                if (consecutive_errors >= kMaxConsecutiveErrors) {
                    nb::object warn = text("Too many consecutive errors (" + std::to_string(consecutive_errors) +
                                           "). Stopping.");
                    log_line(str_of(warn));
                    self.attr("_log_system_event")("event"_a = "cycle_error_limit", "message"_a = warn,
                                                   "level"_a = "error", "consecutive_errors"_a = consecutive_errors);
                    break;
                }
                nb::object pause = asyncio().attr("sleep")(kFailurePause);
                co_await rt::await(std::move(pause));
                continue;
            } else {
                step.rethrow();
            }
            nb::object wait = self.attr("_sleep_until_next_cycle")();
            co_await rt::await(std::move(wait));
        }
    } catch (nb::python_error &) {
        outer = rt::Outcome::caught();
    }
    bool absorbed = outer.cancelled() || outer.matches(PyExc_KeyboardInterrupt);
    if (absorbed) log_line("Shutdown signal received. Stopping gracefully...");
    self.attr("stop")();
    log_line("Session ended. Total cycles: " + std::to_string(cycles));
    if (outer.failed() && !absorbed) outer.rethrow();
}

rt::CoroNone run_forever(nb::object self, nb::object max_cycles) {
    start_up(self);
    if (truthy(self.attr("_using_websocket"))) {
        nb::object road = stream_road(self, max_cycles);
        co_await rt::await(std::move(road));
    } else {
        nb::object road = batch_road(self, max_cycles);
        co_await rt::await(std::move(road));
    }
}

}  // namespace

CYCLOMAT_MEMBERS(runloop_members) {
    nb::object none = nb::none();
    members.method("run_forever",
                   "Run the engine until it is stopped: start it, publish the first snapshot, start the backend "
                   "listeners, then follow the market stream's bar closes (stream road) or repeat the batch cycle "
                   "step and its wait (batch-cycle road). `max_cycles` ends the run after that many successful "
                   "cycles (stream road: closed bar intervals).",
                   {"self", "max_cycles"}, 1, nb::make_tuple(none),
                   [](nb::object self, nb::object max_cycles) -> rt::Coro {
                       nb::object limit = max_cycles.is_none() ? nb::none() : rt::arg_int_object("max_cycles", max_cycles);
                       rt::Coro c = run_forever(std::move(self), std::move(limit));
                       c.named("run_forever", "TradingEngine.run_forever");
                       return c;
                   },
                   "self"_a.none(), "max_cycles"_a.none() = none);
}

}  // namespace talvex::cyclomat
