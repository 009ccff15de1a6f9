// Revaluation between the engine's own valuation points: the rule that makes
// the backend the source of truth, the two background loops (the stream
// road's, which publishes the provider's latest prices on a worker thread,
// and the batch-cycle road's, which follows the backend market stream with
// its own tick client and asks the data service for quotes while that client
// is not connected), and the revaluation payload handed to the in-process
// dashboard callbacks.
//
// A holding is never marked at zero: a symbol without a price above zero
// keeps its last valuation.
#include "engine.hpp"

#include "core/valuation.hpp"
#include "rt/mapget.hpp"
#include "rt/pyco.hpp"

#include <algorithm>

namespace talvex::cyclomat {

namespace {

constexpr double kConnectedPause = 5.0;    // seconds between turns while the tick client streams
constexpr double kClosedPauseCap = 300.0;  // longest pause while the market is closed
// Compared with Python's `time.time()` in `on_price_update`; ticks that arrive sooner are dropped,
// not queued, since the next accepted tick reads the client's whole price cache anyway.
constexpr double kTickThrottle = 1.0;      // seconds between two tick revaluations

nb::object logger() { return G.get("logger"); }
nb::object asyncio() { return G.get("asyncio"); }

bool is_live(nb::handle self) {
    nb::object live = G.get("sourcegate").attr("TradingMode").attr("LIVE");
    return compare(self.attr("_trading_mode"), live, Py_EQ);
}

double interval_of(nb::handle self) { return to_float(self.attr("config").attr("revaluation_interval")); }

// ---------------------------------------------------------------- source of truth

bool backend_is_source_of_truth(nb::handle self) {
    // The checks run in order and stop at the first falsy value, so the config is not read at all
    // without a backend client.
    if (!truthy(self.attr("_backend_client"))) return false;
    nb::object config = self.attr("config");
    if (!truthy(config.attr("backend_url"))) return false;
    if (!truthy(config.attr("api_token"))) return false;
    // Local mode wins over a complete backend setup: client, URL and token may all be set and the
    // local books are still used.
    return !truthy(config.attr("local_mode"));
}

// ---------------------------------------------------------------- payload

// A number as a double, or false when the value is none, a flag or no number.
bool number_of(nb::handle v, double &out) {
    // An exact float is read directly. NaN and infinities pass here as numbers, so a caller that
    // cares has to test the range itself.
    if (v.is_valid() && PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    // Flags are refused explicitly because bool is a subclass of int and True would read as 1.0.
    // `PyNumber_Check` keeps text out, which `PyNumber_Float` would otherwise parse, so "12" is
    // not a number here.
    if (!v.is_valid() || v.is_none() || PyBool_Check(v.ptr()) || !PyNumber_Check(v.ptr())) return false;
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) {
        // A failed conversion, such as an int too large for a double, leaves a Python error set.
        // It must be cleared because the failure is reported as false, and a pending error would
        // surface in some later, unrelated call.
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f.ptr());
    return true;
}

// Short holdings count against equity: a position row with a negative
// quantity whose market value came out positive is valued at quantity x price.
// The list is passed on as it is unless a row needs that correction.
nb::object with_signed_short_values(nb::handle positions) {
    // Anything but a list, none included, goes through untouched.
    if (!PyList_Check(positions.ptr())) return nb::borrow(positions);
    nb::list out;
    bool changed = false;
    for (nb::handle row : positions) {
        if (PyDict_Check(row.ptr())) {
            nb::object none = nb::none();
            nb::object qty_v = rt::mapping_get(row, "qty", none);
            // The second key is tried only when the first gives none, so a quantity of 0 under
            // "qty" stands and is not replaced by "quantity". The price keys below follow the same
            // rule.
            if (qty_v.is_none()) qty_v = rt::mapping_get(row, "quantity", none);
            nb::object price_v = rt::mapping_get(row, "market_price", none);
            if (price_v.is_none()) price_v = rt::mapping_get(row, "current_price", none);
            double qty, price, value;
            // All four conditions must hold, and each output is read only after its `number_of`
            // succeeded. A row with qty -10, price 50 and market value 500 is corrected to -500;
            // one already at -500, or one with no usable price, is left as it is.
            if (number_of(qty_v, qty) && qty < 0 && number_of(price_v, price) &&
                number_of(rt::mapping_get(row, "market_value", none), value) && value > 0) {
                // The row belongs to the backend's answer or the local snapshot, so the correction
                // goes into a shallow copy and the source keeps its own value.
                nb::dict fixed = nb::steal<nb::dict>(PyDict_Copy(row.ptr()));
                if (!fixed.is_valid()) rt::throw_current();
                fixed["market_value"] = nb::float_(core::valuation::value_at(price, 0.0, qty).market_value);
                out.append(fixed);
                changed = true;
                continue;
            }
        }
        out.append(row);
    }
    // The rebuilt list is used only if a row changed; otherwise the caller gets the very list it
    // passed in, so the result must be treated as shared.
    return changed ? nb::object(out) : nb::borrow(positions);
}

nb::object backend_payload(nb::handle self, nb::handle now, nb::handle answer) {
    nb::object none = nb::none();
    nb::object ts = rt::mapping_get(answer, "timestamp", none);
    nb::dict payload;
    // The backend's own valuation time is preferred; the local time stands in only when the answer
    // carries none.
    payload["timestamp"] = ts.is_none() ? now.attr("isoformat")() : ts;
    payload["type"] = "revaluation";
    payload["bot_id"] = self.attr("bot_id");
    payload["equity"] = rt::mapping_get(answer, "equity", none);
    payload["cash"] = rt::mapping_get(answer, "cash", none);
    payload["positions_value"] = rt::mapping_get(answer, "positions_value", none);
    payload["positions"] = with_signed_short_values(rt::mapping_get(answer, "positions", nb::list()));
    // The curve and metrics stay empty on this path, but the keys are present so that both payload
    // builders yield the same set of keys.
    payload["equity_curve"] = nb::list();
    payload["metrics"] = nb::dict();
    return payload;
}

nb::object local_payload(nb::handle self, nb::handle now, nb::handle snapshot) {
    nb::object none = nb::none();
    // The metrics are an object read by attribute and are flattened into a plain dict below. A
    // snapshot without them raises here, and the publisher logs it instead of sending a partial
    // payload.
    nb::object metrics = snapshot["metrics"];
    nb::dict values;
    values["total_return_pct"] = metrics.attr("total_return_pct");
    values["session_return_pct"] = metrics.attr("session_return_pct");
    values["cumulative_return_pct"] = metrics.attr("cumulative_return_pct");
    values["unrealized_pnl"] = rt::mapping_get(snapshot, "unrealized_pnl", none);
    values["realized_pnl"] = rt::mapping_get(snapshot, "realized_pnl", none);
    values["exposure_pct"] = metrics.attr("exposure_pct");
    nb::dict payload;
    payload["timestamp"] = now.attr("isoformat")();
    payload["type"] = "revaluation";
    payload["bot_id"] = self.attr("bot_id");
    payload["equity"] = rt::mapping_get(snapshot, "equity", none);
    payload["cash"] = rt::mapping_get(snapshot, "cash", none);
    payload["positions_value"] = rt::mapping_get(snapshot, "positions_value", none);
    payload["positions"] = with_signed_short_values(rt::mapping_get(snapshot, "positions", nb::list()));
    payload["equity_curve"] = rt::mapping_get(snapshot, "equity_curve", nb::list());
    payload["metrics"] = values;
    return payload;
}

void publish_revaluation_update(nb::handle self, nb::handle now, nb::handle current_prices) {
    // This check stands outside the guard on purpose: a wrong argument type reaches the caller,
    // while ordinary failures further down are only logged.
    rt::check_dict("current_prices", current_prices);
    try {
        nb::object telemetry = rt::getattr_opt(self, "_telemetry");
        // Without telemetry there is nobody to deliver to, so the method returns before it asks
        // the backend or computes anything.
        if (!telemetry.is_valid() || !truthy(telemetry)) return;
        nb::object payload;
        if (truthy(self.attr("_backend_is_source_of_truth")())) {
            try {
                nb::object answer = self.attr("_backend_client").attr("get_portfolio_valuation")(
                    "bot_id"_a = self.attr("bot_id"), "mode"_a = "PAPER", "refresh"_a = true);
                payload = backend_payload(self, now, answer);
            } catch (nb::python_error &e) {
                // An ordinary failure leaves `payload` empty, which sends control on to the local
                // valuation below. Other exceptions are passed on, and the outer handler passes
                // them on again.
                if (!rt::is_ordinary(e)) throw;
                log_line("Backend valuation fallback failed: " + str_of(e.value()));
            }
        }
        // Reached with an empty payload in two cases: the backend is not the source of truth, or
        // its request or answer failed. Either way the local books supply the figures.
        if (!payload.is_valid()) {
            nb::object compute =
                rt::import("talvex.trader_core.portfolio.metrics").attr("compute_portfolio_metrics");
            nb::object snapshot =
                compute("portfolio"_a = self.attr("portfolio"), "timestamp"_a = now,
                        "latest_prices"_a = usable_prices(current_prices),
                        "initial_capital"_a = self.attr("_initial_capital"));
            payload = local_payload(self, now, snapshot);
        }
        deliver_in_process(telemetry, payload);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("Error publishing revaluation: " + str_of(e.value()));
    }
}

// ---------------------------------------------------------------- stream road

rt::CoroNone websocket_revaluation_loop(nb::object self) {
    // C++ does not allow `co_await` inside a catch handler. The handlers therefore only store what
    // happened, and the logging, sleeping and rethrowing are done after them; keep that split when
    // adding a step.
    rt::Outcome ending;  // what ends the loop with an error
    while (true) {
        bool stop = false;
        try {
            stop = truthy(self.attr("_revaluation_stop_event").attr("is_set")());
        } catch (nb::python_error &) {
            // A failure to read the stop event ends the loop with that error, without the retry
            // that a failed turn gets.
            ending = rt::Outcome::caught();
        }
        if (stop || ending.failed()) break;
        rt::Outcome turn;
        try {
            nb::object job;
            {
                nb::object prices = usable_prices(self.attr("service").attr("get_latest_prices")());
                // With no usable price `job` stays empty and the turn only sleeps, so nothing is
                // published.
                if (nb::len(prices) > 0)
                    job = asyncio().attr("to_thread")(self.attr("_publish_revaluation_update"), G.get("now_tz")(),
                                                      prices);
            }
            // The worker thread is awaited before the pause starts, so this loop's publications do
            // not overlap. The period is the interval plus the publishing time: 5 s and 2 s give a
            // turn about every 7 s.
            if (job.is_valid()) co_await rt::await(std::move(job));
            nb::object pause = asyncio().attr("sleep")(interval_of(self));
            co_await rt::await(std::move(pause));
        } catch (nb::python_error &) {
            turn = rt::Outcome::caught();
        }
        if (!turn.failed()) continue;
        // Cancellation is a normal end: `ending` stays empty and the coroutine returns without
        // raising.
        if (turn.cancelled()) break;
        if (!turn.matches(PyExc_Exception)) {
            // An exception outside `Exception`, such as KeyboardInterrupt or SystemExit, is kept
            // for the rethrow after the closing log line.
            ending = turn;
            break;
        }
        log_line("Revaluation error: " + str_of(turn.error()));
        rt::Outcome slept;
        try {
            // The pause after a failure keeps a broken provider from spinning the loop. The
            // interval is read again here, so if that read is what fails, the error ends the loop
            // instead of being retried forever.
            nb::object pause = asyncio().attr("sleep")(interval_of(self));
            slept = co_await rt::try_await(std::move(pause));
        } catch (nb::python_error &) {
            slept = rt::Outcome::caught();
        }
        if (slept.cancelled()) {
            log_line("Revaluation loop stopped");
            break;
        }
        if (slept.failed()) {
            ending = slept;
            break;
        }
    }
    log_line("WebSocket revaluation loop ended");
    if (ending.failed()) ending.rethrow();
}

// ---------------------------------------------------------------- batch-cycle road

// The tick client streams: its ticks revalue, the turns only top up its symbols.
bool streaming(nb::handle state) {
    // The flag is tested first because a failed start sets it to false and the client to none. The
    // connection itself is asked on each call, so the answer can change between two turns.
    if (!truthy(state.attr("use_websocket"))) return false;
    nb::object client = state.attr("ws_client");
    return truthy(client) && truthy(client.attr("is_connected"));
}

// A position's signed quantity; missing, none and zero read as 0.0.
double position_qty(nb::handle position) {
    nb::object qty = rt::mapping_get(position, "qty", nb::none());
    return qty.is_none() ? 0.0 : to_float(qty);
}

void put_price(nb::dict &prices, nb::handle symbol, nb::handle price) {
    double p;
    // A refused price leaves the dict untouched, including an earlier entry for the symbol. The
    // original Python object is stored, not the converted double, so its type survives.
    if (number_of(price, p) && core::valuation::is_mark_price(p)) prices[symbol] = price;
}

// One revaluation at `prices`: the books, the remembered prices, the dashboard.
void revalue_at(nb::handle self, nb::handle prices) {
    nb::object ts = G.get("now_tz")();
    // The books come first because the local payload is computed from the portfolio afterwards. If
    // this raises, neither the remembered prices nor the dashboard see the new prices.
    self.attr("portfolio").attr("revalue_and_snapshot")(ts, prices);
    self.attr("_last_seen_price").attr("update")(prices);
    self.attr("_publish_revaluation_update")(ts, prices);
}

// The tick client's callback: revalue the whole book from the client's price
// cache, at most once a wall-clock second. `state` is the loop's run state.
void on_price_update(nb::handle self, nb::handle state, nb::handle /*tick*/) {
    try {
        double now = to_float(G.get("time").attr("time")());
        // With the last revaluation at 100.0, a tick at 100.6 returns here and one at 101.0 goes
        // on. The loop sets the first value to its own start time, so ticks in the first second
        // are skipped too.
        if (now - to_float(state.attr("last_revaluation")) < kTickThrottle) return;
        nb::object positions = self.attr("portfolio").attr("get_summary")().attr("positions");
        if (!truthy(positions)) return;
        nb::object streamed = state.attr("ws_client").attr("get_cached_prices")();
        if (!truthy(streamed)) return;
        nb::object remembered = self.attr("_last_seen_price");
        nb::dict prices;
        for (nb::handle position : positions) {
            nb::object symbol = position["symbol"];
            // `found` holds at most one entry and doubles as the test of success: it stays empty
            // when the streamed price is missing or unusable, and then the remembered price is
            // tried.
            nb::dict found;
            if (contains(streamed, symbol)) put_price(found, symbol, nb::object(streamed[symbol]));
            if (nb::len(found) == 0 && contains(remembered, symbol))
                put_price(found, symbol, nb::object(remembered[symbol]));
            // A symbol with neither price is left out of the dict, not given a zero.
            if (nb::len(found) > 0) prices[symbol] = found[symbol];
        }
        if (nb::len(prices) == 0) return;
        revalue_at(self, prices);
        // Set only after a completed revaluation. An early return or a failure leaves the old
        // time, so the next tick may try again at once.
        nb::setattr(state, "last_revaluation", nb::float_(now));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        logger().attr("debug")("Error in WebSocket callback: " + str_of(e.value()));
    }
}

// Prices of the held symbols from the data service's quotes, falling back to
// the synthetic side of the remembered price when a quote fails.
nb::dict rest_prices(nb::handle self, nb::handle positions) {
    nb::object fillskew = rt::import("talvex.data.fillskew");
    nb::object service = self.attr("service");
    nb::object remembered = self.attr("_last_seen_price");
    nb::dict prices;
    for (nb::handle position : positions) {
        nb::object symbol = position["symbol"];
        // Each symbol has its own guard, so one failing quote does not cost the others their
        // prices.
        try {
            nb::object quote = service.attr("get_price")(symbol);
            // An empty quote or one without "price" adds nothing for this symbol; the remembered
            // price is used only when an exception was raised.
            if (truthy(quote) && contains(quote, nb::str("price"))) {
                double qty = position_qty(position);
                put_price(prices, symbol, fillskew.attr("mark_to_market_price")(quote, "qty"_a = qty));
            }
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            logger().attr("debug")("Could not fetch " + str_of(symbol) + ": " + str_of(e.value()));
            if (contains(remembered, symbol)) {
                double last = to_float(remembered[symbol]);
                auto [bid, ask] = unpack2(fillskew.attr("synthetic_bid_ask_from_last")(last));
                // A long or flat position takes the bid and a short one the ask, the side at which
                // it would be closed: quantity -5 gives the ask, 0 gives the bid.
                put_price(prices, symbol, position_qty(position) >= 0 ? bid : ask);
            }
        }
    }
    return prices;
}

rt::CoroNone continuous_revaluation_loop(nb::object self) {
    bool on_stream = truthy(self.attr("_using_websocket"));
    if (on_stream && is_live(self))
        rt::raise_runtime_error(
            "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket LIVE mode. "
            "Use _websocket_revaluation_loop() instead.");
    // Outside LIVE mode the stream road is served by handing over to its own loop; none of the
    // tick client setup below runs then.
    if (on_stream) {
        nb::object inner = self.attr("_websocket_revaluation_loop")();
        co_await rt::await(std::move(inner));
        co_return;
    }
    rt::Local tickwire = rt::import("talvex.data.tickwire");
    rt::Local client_cls = tickwire.attr("PSXWebSocketClient");
    tickwire.attr("TickData");
    // This object is shared by the loop and the tick callback. The callback gets it bound through
    // `partial`, so replacing a field here is seen by the next tick.
    rt::Local state = rt::import("types").attr("SimpleNamespace")(
        "ws_client"_a = nb::none(), "use_websocket"_a = true, "last_revaluation"_a = G.get("time").attr("time")());

    // Start phase: the tick client and its subscription.
    rt::Outcome start_failure;
    try {
        rt::Local client = client_cls();
        // Stored before the start because ticks may arrive as soon as the client runs and the
        // callback reads it from the state. It also lets the final step stop a client whose start
        // was cancelled.
        nb::setattr(state, "ws_client", client);
        // A new list, so that appending held symbols below does not change the engine's configured
        // symbols.
        rt::Local symbols = nb::list(self.attr("symbols"));
        {
            nb::object callback = nb::cpp_function(on_price_update, nb::name("on_price_update"));
            client.attr("register_tick_callback")(rt::import("functools").attr("partial")(callback, self, state));
            nb::object held = self.attr("portfolio").attr("get_summary")().attr("positions");
            for (nb::handle position : held) {
                nb::object symbol = position["symbol"];
                // Positions may exist in symbols that are not configured; without a subscription
                // they would get no ticks of their own.
                if (!contains(symbols, symbol)) symbols.attr("append")(symbol);
            }
        }
        logger().attr("info")("🔌 Starting WebSocket for " + std::to_string(nb::len(symbols)) + " symbols...");
        nb::object starting = client.attr("start")("symbols"_a = symbols);
        nb::object connected = co_await rt::await(std::move(starting));
        // A falsy answer is not a failure: the client is kept and the flag stays true, so the
        // turns fetch quotes until the client reports itself connected.
        if (truthy(connected)) logger().attr("info")("✅ WebSocket connected - real-time streaming active");
    } catch (nb::python_error &) {
        start_failure = rt::Outcome::caught();
    }
    // A cancelled start skips the whole loop and goes straight to stopping the client, with no
    // warning and no rethrow.
    bool cancelled = start_failure.cancelled();
    if (start_failure.failed() && !cancelled) {
        if (!start_failure.matches(PyExc_Exception)) start_failure.rethrow();
        logger().attr("warning")("WebSocket failed: " + str_of(start_failure.error()) +
                                 ". Using REST fallback (traditional mode only).");
        // From here on `streaming` is false for the rest of the run, so prices come from quotes
        // alone.
        nb::setattr(state, "use_websocket", nb::bool_(false));
        nb::setattr(state, "ws_client", nb::none());
    }

    rt::Outcome fatal;
    if (!cancelled) {
        try {
            while (!truthy(self.attr("_revaluation_stop_event").attr("is_set")())) {
                bool leave = false;
                rt::Outcome turn;
                try {
                    if (streaming(state)) {
                        nb::object pause = asyncio().attr("sleep")(kConnectedPause);
                        co_await rt::await(std::move(pause));
                        // Work follows the pause, so the positions read here include those opened
                        // during it. Only symbols not yet subscribed are added.
                        nb::object client = state.attr("ws_client");
                        nb::object subscribed = client.attr("subscribed_symbols");
                        nb::object held = self.attr("portfolio").attr("get_summary")().attr("positions");
                        for (nb::handle position : held) {
                            nb::object symbol = position["symbol"];
                            if (!contains(subscribed, symbol)) client.attr("add_symbol")(symbol);
                        }
                        // The pause above already spaced this turn, so the wait at the bottom of
                        // the loop is skipped.
                        continue;
                    }
                    if (is_live(self)) {
                        logger().attr("error")(
                            "❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This should never "
                            "happen. WebSocket should be the only data source. Stopping revaluation loop.");
                        leave = true;
                    } else {
                        // Negative means no pause was chosen; an interval of 0 still counts as
                        // one. The choice is made in an inner block and awaited after it, once the
                        // positions have been released.
                        double pause_for = -1.0;  // a pause instead of a revaluation
                        {
                            nb::object positions = self.attr("portfolio").attr("get_summary")().attr("positions");
                            if (!truthy(positions)) {
                                pause_for = interval_of(self);
                            } else if (!truthy(self.attr("_bourseoracle").attr("get_status")().attr("is_open"))) {
                                // Four intervals while the market is closed, at most 300 s: an
                                // interval of 10 gives 40 s, one of 90 would give 360 s and is cut
                                // to 300 s.
                                pause_for = std::min(4.0 * interval_of(self), kClosedPauseCap);
                            } else {
                                nb::dict prices = rest_prices(self, positions);
                                // With no usable price at all the books are not touched, and the
                                // turn goes on to the normal wait.
                                if (nb::len(prices) > 0) revalue_at(self, prices);
                            }
                        }
                        if (pause_for >= 0.0) {
                            nb::object pause = asyncio().attr("sleep")(pause_for);
                            co_await rt::await(std::move(pause));
                            continue;
                        }
                    }
                } catch (nb::python_error &) {
                    turn = rt::Outcome::caught();
                }
                if (leave || turn.cancelled()) break;
                if (turn.failed()) {
                    if (!turn.matches(PyExc_Exception)) turn.rethrow();
                    // An ordinary error does not end the loop. Control falls through to the wait
                    // below, or to a streaming turn that begins with its own pause, so retries are
                    // spaced either way.
                    logger().attr("debug")("Error in revaluation loop: " + str_of(turn.error()));
                }
                // Asked again because the client may have connected or dropped during the turn.
                if (streaming(state)) continue;
                // Waiting on the stop event instead of sleeping lets a stop end this pause at
                // once; the timeout is the usual outcome and starts the next turn.
                nb::object waiting = asyncio().attr("wait_for")(self.attr("_revaluation_stop_event").attr("wait")(),
                                                                "timeout"_a = interval_of(self));
                rt::Outcome waited = co_await rt::try_await(std::move(waiting));
                // Tested before `failed`, because the timeout arrives as an exception and would
                // otherwise be rethrown as an error.
                if (waited.matches(asyncio().attr("TimeoutError"))) continue;
                if (waited.cancelled()) break;
                if (waited.failed()) waited.rethrow();
                break;  // the stop event was set
            }
        } catch (nb::python_error &) {
            fatal = rt::Outcome::caught();
        }
        if (fatal.failed() && !fatal.cancelled()) {
            if (!fatal.matches(PyExc_Exception)) fatal.rethrow();
            // An ordinary error from outside a turn, such as one raised by the wait, ends the loop
            // with this line but not the coroutine, so the client is still stopped below.
            log_line("Fatal error in revaluation loop: " + str_of(fatal.error()));
        }
    }

    rt::Local client = state.attr("ws_client");
    if (truthy(client)) {
        rt::Outcome stopped;
        // The guard covers the call itself, which can raise before there is anything to await;
        // `try_await` then records how the awaited stop ended.
        try {
            nb::object stopping = client.attr("stop")();
            stopped = co_await rt::try_await(std::move(stopping));
        } catch (nb::python_error &) {
            stopped = rt::Outcome::caught();
        }
        // Ordinary errors and a cancellation during the stop are dropped, since the loop is over;
        // only exceptions outside those are passed on.
        if (stopped.failed() && !stopped.matches(PyExc_Exception) && !stopped.cancelled()) stopped.rethrow();
    }
}

}  // namespace

nb::object usable_prices(nb::handle prices) {
    nb::dict out;
    // Only an exact dict takes this path, because `PyDict_Next` would bypass an `items` that a
    // subclass overrides.
    if (PyDict_CheckExact(prices.ptr())) {
        PyObject *symbol, *price;
        Py_ssize_t pos = 0;
        while (PyDict_Next(prices.ptr(), &pos, &symbol, &price)) put_price(out, symbol, price);
        // Keys are unique, so equal sizes mean no price was refused and the original dict is
        // returned without copying. Three symbols with one at zero give a new dict of two. Callers
        // must not modify the result, as it may be the dict they passed.
        if (PyDict_GET_SIZE(out.ptr()) == PyDict_GET_SIZE(prices.ptr())) return nb::borrow(prices);
        return out;
    }
    nb::object items = prices.attr("items")();
    for (nb::handle item : items) {
        auto [symbol, price] = unpack2(item);
        put_price(out, symbol, price);
    }
    return out;
}

CYCLOMAT_MEMBERS(revalue_members) {
    members.method("_backend_is_source_of_truth",
                   "Whether the backend values the portfolio: a backend client, URL and token are set and local "
                   "mode is off.",
                   {"self"}, 1, nb::tuple(), [](nb::handle self) { return backend_is_source_of_truth(self); },
                   "self"_a);
    // The loops and the publisher are called by these registered names through `self`, here and in
    // the run loop, so a renamed entry fails only when the call is made.
    members.coroutine("_websocket_revaluation_loop",
                      "Stream road: every revaluation_interval seconds, publish a revaluation at the stream "
                      "provider's latest prices (on a worker thread) until the revaluation stop event is set.",
                      websocket_revaluation_loop);
    members.coroutine("_continuous_revaluation_loop",
                      "Batch-cycle road: revalue and publish from the backend market stream's ticks (at most once a "
                      "second), asking the data service for quotes while the stream is not connected, until the "
                      "revaluation stop event is set. On the stream road it runs the stream road's loop.",
                      continuous_revaluation_loop);
    // None is let through by the binding for `current_prices`, which leaves the refusal to the
    // method's own dict check.
    members.method("_publish_revaluation_update",
                   "Build the revaluation payload (from the backend when it is the source of truth, else from the "
                   "local books at current_prices) and hand it to the in-process callback sinks. Failures are "
                   "printed, never raised; current_prices must be a dict.",
                   {"self", "now", "current_prices"}, 3, nb::tuple(), publish_revaluation_update, "self"_a,
                   "now"_a.none(), "current_prices"_a.none());
}

}  // namespace talvex::cyclomat
