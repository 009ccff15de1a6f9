// Waiting signals: snapshots held back while the market is closed, kept in
// `_queued_signals` and mirrored in the persistent signal queue (`cuestack`)
// so that they survive a restart, then executed with fresh prices once
// trading is possible. Also the console report of the orders the backend
// holds for the bot until the open.
#include "engine.hpp"

#include "rt/mapget.hpp"

namespace talvex::cyclomat {

namespace {

// Gives the exception's message only, without its type or traceback, for the one-line console
// messages below.
std::string error_text(const nb::python_error &e) { return str_of(e.value()); }

// Copies the snapshot's fields into the persistent queue. It does not touch `_queued_signals`;
// holding the snapshot in memory is up to the caller.
void save_signal_to_queue(nb::handle self, nb::handle snapshot) {
    try {
        nb::object id = self.attr("cuestack").attr("enqueue_signal")(
            "symbol"_a = snapshot.attr("symbol"), "side"_a = snapshot.attr("side"),
            "strategy_signal"_a = snapshot.attr("strategy_signal"), "bias"_a = snapshot.attr("bias"),
            "generated_at"_a = snapshot.attr("generated_at"), "signal_price"_a = snapshot.attr("signal_price"),
            "vwap"_a = snapshot.attr("vwap"), "target_qty"_a = snapshot.attr("target_qty"),
            "note"_a = snapshot.attr("note"), "delta_pct"_a = snapshot.attr("delta_pct"),
            "batch_label"_a = snapshot.attr("batch_label"));
        // The id ties the snapshot to its stored row: loading uses it to spot duplicates and
        // processing uses it to mark the row executed. When storing fails, no id is set here and
        // the signal lives in memory only.
        nb::setattr(snapshot, "signal_id", id);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Failed to save signal to persistent storage: " + error_text(e));
    }
}

// The non-empty `signal_id` a snapshot carries, or None.
nb::object signal_id_of(nb::handle snapshot) {
    // A missing attribute and a falsy id are treated alike, so callers need to test only for None.
    nb::object id = rt::getattr_or(snapshot, "signal_id", nb::none());
    return truthy(id) ? id : nb::none();
}

// Rebuilds snapshots from the stored rows and adds them to the list that process_queued_signals
// works through. Running it again is harmless to the list, because ids already present are
// skipped.
void load_queued_signals_from_storage(nb::handle self) {
    try {
        nb::object rows = self.attr("cuestack").attr("get_queued_signals")("status"_a = "queued");
        if (!truthy(rows)) return;
        log_line("Loading " + std::to_string(nb::len(rows)) + " queued signal(s) from persistent storage...");
        nb::object queued = self.attr("_queued_signals");
        // A signal already waiting in memory is not queued a second time.
        nb::set known;
        // Waiting snapshots without an id cannot be matched to a row, so they take no part in the
        // duplicate check.
        for (nb::handle snapshot : queued) {
            nb::object id = signal_id_of(snapshot);
            if (!id.is_none()) known.add(id);
        }
        nb::object make = G.get("SignalSnapshot");
        size_t loaded = 0;
        for (nb::handle row : rows) {
            // Each field read with row[...] is required, and a missing one ends the load;
            // batch_label alone may be absent and then becomes None. Rows appended before such a
            // failure stay in the list.
            nb::object snapshot = make(
                "symbol"_a = row["symbol"], "side"_a = row["side"], "strategy_signal"_a = row["strategy_signal"],
                "bias"_a = row["bias"], "generated_at"_a = row["generated_at"],
                "signal_price"_a = row["signal_price"], "vwap"_a = row["vwap"], "target_qty"_a = row["target_qty"],
                "note"_a = row["note"], "delta_pct"_a = row["delta_pct"],
                "batch_label"_a = rt::mapping_get(row, "batch_label", nb::none()));
            nb::object id = row["signal_id"];
            // The id is set as an attribute after construction, just as save_signal_to_queue does,
            // because it is not among the constructor arguments used here.
            nb::setattr(snapshot, "signal_id", id);
            if (contains(known, id)) continue;
            // Adding the id at once also catches the same id appearing twice among the rows
            // themselves.
            known.add(id);
            queued.attr("append")(snapshot);
            ++loaded;
        }
        log_line("✅ Loaded " + std::to_string(loaded) + " queued signal(s) from storage");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Failed to load queued signals from storage: " + error_text(e));
    }
}

// The price of a waiting signal's symbol when `_last_seen_price` has none:
// the stream provider's latest price, or the last trade of the symbol's
// history. False (after the skip line) when there is none.
bool find_price(nb::handle self, nb::handle symbol, nb::handle now) {
    // On success the price is written to `_last_seen_price` before true is returned, and the
    // caller reads it from there. On false nothing was written.
    nb::object last_seen = self.attr("_last_seen_price");
    std::string tag = tag_of(str_of(symbol));
    // With the stream in use, it is the only source: a symbol it has no price for is skipped, not
    // looked up in the history.
    if (truthy(self.attr("_using_websocket"))) {
        nb::object latest = rt::getattr_opt(self.attr("service"), "get_latest_price");
        if (!latest.is_valid()) {
            log_line(tag + "WebSocket service does not provide price lookup. Skipping.");
            return false;
        }
        // This call is outside any try block here, so an error from the provider is caught by the
        // per-signal handler in process_queued_signals.
        nb::object price = latest(symbol);
        // A price of zero is treated as no price, so a signal is never executed at 0 from this
        // source.
        if (price.is_none() || compare(price, nb::int_(0), Py_EQ)) {
            log_line(tag + "No WebSocket price available for queued signal. Skipping.");
            return false;
        }
        last_seen[symbol] = price;
        return true;
    }
    try {
        // The history is requested up to `now`, bypassing the cache and without publishing, since
        // the goal is just one current price.
        nb::object frame = self.attr("_load_symbol_history")(symbol, "up_to"_a = now, "use_cache"_a = false,
                                                             "publish"_a = false);
        // This test must come before the iloc[-1] read below, which raises on a frame with no
        // rows.
        if (truthy(frame.attr("empty"))) {
            log_line(tag + "No data available for queued signal. Skipping.");
            return false;
        }
        last_seen[symbol] = nb::float_(to_float(frame["price"].attr("iloc")[nb::int_(-1)]));
        return true;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line(tag + "Error loading data for queued signal: " + error_text(e) + ". Skipping.");
    }
    return false;
}

// Builds the window summary that _execute_signal expects when no trade window lies behind the
// signal. The window has zero length, starting and ending at `now`, and its volume, trade count
// and price change are zero; bias, vwap and strategy signal come from the snapshot.
nb::dict queued_summary(nb::handle snapshot, nb::handle now) {
    nb::object when = nb::borrow(now).attr("isoformat")();
    nb::object side = snapshot.attr("side");
    nb::dict s;
    s["symbol"] = snapshot.attr("symbol");
    s["window_start"] = when;
    s["window_end"] = when;
    s["status"] = "executing_queued";
    s["bias"] = snapshot.attr("bias");
    s["delta_pct"] = nb::float_(0.0);
    s["total_volume"] = nb::float_(0.0);
    s["trades"] = nb::int_(0);
    s["vwap"] = snapshot.attr("vwap");
    s["strategy_signal"] = snapshot.attr("strategy_signal");
    // A snapshot with an empty side is shown as HOLD.
    s["execution_side"] = truthy(side) ? side : nb::object(nb::str("HOLD"));
    return s;
}

// Takes the books once, tries each waiting signal against them, and only afterwards removes the
// finished ones from memory and store. A signal without a price or with a failed execution is not
// marked as handled and waits for the next call.
void process_queued_signals(nb::handle self, nb::handle now) {
    nb::object queued = self.attr("_queued_signals");
    if (!truthy(queued)) return;
    log_line("Processing " + std::to_string(nb::len(queued)) + " queued signal(s) from previous session...");

    nb::object summary = self.attr("portfolio").attr("get_summary")();
    // These positions and the cash below are shared by all executions in this pass, so whatever
    // one execution changes in them is what the next one sees.
    nb::dict positions_snapshot;
    for (nb::handle position : summary.attr("positions")) positions_snapshot[position["symbol"]] = position["qty"];
    // Cash sits inside a dictionary because a Python float cannot be changed in place; this way
    // the functions it is passed to can lower the amount for the signals that follow.
    nb::dict cash_bucket;
    cash_bucket["value"] = nb::float_(to_float(summary.attr("cash")));
    // The BUYs handed to the backend and not yet in the books will take their cash.
    reserve_handed_over(self, open_handoffs(self), nb::dict(), cash_bucket, nb::set(), nb::set());

    // Finished snapshots are collected here first, which keeps the bookkeeping apart from
    // execution.
    nb::list handled;
    nb::object snapshots = nb::list(queued);  // the list may change under the loop's callees
    for (nb::handle snapshot : snapshots) {
        nb::object symbol = snapshot.attr("symbol");
        nb::object generated = snapshot.attr("generated_at");
        // The age must be taken before generated_at is overwritten further down. 90000 seconds
        // make 25.0 hours and trigger the warning, but an old signal is still executed.
        double age_hours = to_float((nb::borrow(now) - generated).attr("total_seconds")()) / 3600.0;
        if (age_hours > 24.0)
            log_line(tag_of(str_of(symbol)) + "Warning: Signal is " + fmt(age_hours, ".1f") +
                     " hours old (generated at " + str_of(generated.attr("strftime")("%Y-%m-%d %H:%M:%S")) + ")");
        try {
            // Checked before the price lookup, so a refused signal is closed even when its symbol
            // has no price at the moment.
            if (refusal_holds(self, symbol, snapshot.attr("side"))) {
                // The books refused the backend's execution of this signal: it is done.
                log_line(tag_of(str_of(symbol)) + "Queued " + str_of(snapshot.attr("side")) +
                         " signal not executed: the books refused its execution at the backend.");
                handled.append(snapshot);
                continue;
            }
            // The lookup runs only for a symbol with no last seen price. When it fails, continue
            // leaves the signal out of `handled`, so it stays queued.
            if (!contains(self.attr("_last_seen_price"), symbol) && !find_price(self, symbol, now)) continue;
            // The symbol is certain to have a price here, from an earlier cycle or from
            // find_price. The price and time of the original signal are replaced so that it
            // executes as one generated now.
            nb::setattr(snapshot, "signal_price", self.attr("_last_seen_price")[symbol]);
            nb::setattr(snapshot, "generated_at", now);
            nb::object result = self.attr("_execute_signal")(snapshot, queued_summary(snapshot, now), now,
                                                             positions_snapshot, cash_bucket);
            nb::object trade = rt::mapping_get(result, "trade", nb::none());
            // A result without a trade skips the messages but still counts as handled: the signal
            // had its attempt and is not retried.
            if (truthy(trade)) {
                nb::object side = snapshot.attr("side");
                log_line(tag_of(str_of(symbol)) + "Queued " + str_of(side) + " signal executed successfully.");
                nb::object filled = rt::mapping_get(result["summary"], "executed_qty", nb::int_(0));
                self.attr("_log_system_event")(
                    "event"_a = "queued_signal_executed",
                    "message"_a = text(str_of(symbol) + " queued " + str_of(side) + " signal executed"),
                    "level"_a = "info", "symbol"_a = symbol, "side"_a = side, "qty"_a = filled);
            }
            handled.append(snapshot);
        } catch (nb::python_error &e) {
            // An ordinary error affects this signal alone, which stays in the list while the loop
            // moves on to the next.
            if (!rt::is_ordinary(e)) throw;
            log_line("Error processing queued signal for " + str_of(symbol) + ": " + error_text(e) + ". Continuing...");
        }
    }

    for (nb::handle snapshot : handled) {
        // The functions called during the loop may already have taken the snapshot out, and
        // list.remove raises on a missing item, hence the test first.
        if (contains(queued, snapshot)) queued.attr("remove")(snapshot);
        nb::object id = signal_id_of(snapshot);
        // Without an id there is no stored row to mark, so leaving the in-memory list is all that
        // is needed.
        if (id.is_none()) continue;
        // One row that cannot be marked does not keep the others queued.
        try {
            self.attr("cuestack").attr("mark_executed")(id, now);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("⚠️ Failed to mark queued signal " + str_of(id) + " as executed: " + error_text(e));
        }
    }
    // The count includes refused signals and those that led to no trade, not just fills.
    if (nb::len(handled) > 0) log_line("Processed " + std::to_string(nb::len(handled)) + " queued signal(s).");
}

// Only reports: it places no order and changes neither `_queued_signals` nor the persistent queue,
// because these orders are held by the backend.
void process_backend_queued_orders(nb::handle self, nb::handle queued_orders, nb::handle now) {
    // Anything but a real list, None included, raises here; an empty list prints nothing at all.
    if (!PyList_Check(queued_orders.ptr())) rt::raise_arg_type("queued_orders", "list", queued_orders);
    size_t count = nb::len(queued_orders);
    if (count == 0) return;
    log_line("ℹ️ Found " + std::to_string(count) + " queued order(s) from backend:");
    for (nb::handle order : nb::borrow<nb::list>(queued_orders)) {
        // Fields are read through the mapping's own get with defaults, so an order that lacks a
        // field still prints its line.
        nb::object get = order.attr("get");
        log_line("  - " + str_of(get("side", "UNKNOWN")) + " " + str_of(get("quantity", 0)) + " " +
                 str_of(get("symbol", "UNKNOWN")) + " (scheduled for " + str_of(get("submission_time", "unknown")) +
                 ")");
    }
    log_line("✓ Backend will auto-execute these orders when market opens");
    log_line("✓ SDK will sync executions and create positions afterward");
}

}  // namespace

// The functions above are private to this source file, so these registered names are the only way
// in from outside it. They in turn reach _execute_signal and _load_symbol_history by name on the
// engine object.
CYCLOMAT_MEMBERS(queued_members) {
    members.method("_process_queued_signals",
                   "Execute the waiting signals at fresh prices against one pair of books taken from the "
                   "portfolio; handled signals leave the list and are marked executed in the store, skipped ones "
                   "wait for the next call.",
                   {"self", "now"}, 2, nb::tuple(), process_queued_signals, "self"_a, "now"_a.none());
    members.method("_process_backend_queued_orders",
                   "Print the orders the backend holds for the bot until the market opens (a list of mappings "
                   "with symbol, side, quantity and submission_time).",
                   {"self", "queued_orders", "now"}, 3, nb::tuple(), process_backend_queued_orders, "self"_a,
                   "queued_orders"_a.none(), "now"_a.none());
    members.method("_load_queued_signals_from_storage",
                   "Append the signals stored as queued to _queued_signals (each with its signal_id; one already "
                   "waiting is not added twice). Failures are printed.",
                   {"self"}, 1, nb::tuple(), load_queued_signals_from_storage, "self"_a);
    members.method("_save_signal_to_queue",
                   "Store a snapshot in the persistent signal queue and give it the stored row's signal_id. "
                   "Failures are printed.",
                   {"self", "snapshot"}, 2, nb::tuple(), save_signal_to_queue, "self"_a, "snapshot"_a.none());
}

}  // namespace talvex::cyclomat
