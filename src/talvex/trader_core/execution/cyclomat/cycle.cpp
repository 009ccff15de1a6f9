// One batch cycle: the pass over every symbol for the window that ends at the
// cycle end (history, batch summary, signal, de-duplication against the active
// signal, paper fill or hand-off to the backend while trading is closed) and
// its close-out (revaluation, metrics record, account save, CSV rows, paper
// log, console report, publishing).
//
// Each signal is traded once. Its sized quantity is the position it holds: a
// BUY while a long position is held buys nothing more, a SELL closes what is
// held (where short sales are allowed it sells its own size, at most what is
// held, and with nothing held sells short). A signal the books leave nothing
// to trade (a BUY of a held position, a SELL with nothing to sell) is done, as
// a filled one is: a later different signal is then acted on in its own
// cycle, and the old one never fires later. So is a signal whose execution at
// the backend the books refused, until the strategy signals otherwise (the
// ledger keeps the refusal, so this holds after a restart).
// A BUY is sized against the pass's cash whether it is filled here or handed
// to the backend, after the cost of the BUYs handed over and not yet executed.
// A signal handed to the backend is traded by the backend's execution alone:
// while a hand-over of its symbol and side is open (the ledger records it
// before the order is sent, handoffs.cpp) or an order of them is unfinished at
// the backend, it is neither queued there again nor filled here, also after a
// restart and while the backend's orders cannot be read. While the replay of
// executions has not caught up in this step, nothing is handed over or filled
// for a symbol with an order at the backend: its execution may be missing
// from the books. A paper fill is priced at the cycle it is made in, also for
// a signal that waited.
#include "engine.hpp"

#include "rt/mapget.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr const char *kHandedOver = "handed_to_backend";

nb::object builtins() { return rt::import("builtins"); }

nb::object iso(nb::handle when) { return nb::borrow(when).attr("isoformat")(); }

// Python's round(x, 2).
nb::object round2(double x) { return builtins().attr("round")(x, 2); }

bool handed_over(nb::handle snapshot) { return truthy(rt::getattr_or(snapshot, kHandedOver, nb::bool_(false))); }

bool ledger_keeps_refusals(nb::handle portfolio) {
    return offers(portfolio, "refused_handoffs") && offers(portfolio, "signal_ended");
}

// The refusals that hold: symbol -> side. Read from the ledger when a run
// first asks (a restart knows them), then kept with the ledger.
nb::object refusal_marks(nb::handle self) {
    nb::object marks = rt::getattr_or(self, kRefusedAtBackend, nb::none());
    if (PyDict_Check(marks.ptr())) return marks;
    marks = nb::dict();
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_refusals(portfolio))
        for (nb::handle h : portfolio.attr("refused_handoffs")())  // oldest first: the newest of a symbol holds
            marks[h["symbol"]] = h["side"];
    nb::setattr(self, kRefusedAtBackend, marks);
    return marks;
}

// The strategy signalled otherwise for the symbol: a refusal of it no longer
// holds, in this run nor after a restart.
void signal_ended(nb::handle self, nb::handle symbol) {
    nb::object marks = refusal_marks(self);
    if (!contains(marks, symbol)) return;
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_refusals(portfolio)) portfolio.attr("signal_ended")(symbol);
    marks.attr("pop")(symbol, nb::none());
}

nb::dict error_record(nb::handle symbol, nb::handle cycle_start, nb::handle cycle_end, nb::handle error) {
    nb::object none = nb::none();
    nb::dict r;
    r["symbol"] = symbol;
    r["window_start"] = iso(cycle_start);
    r["window_end"] = iso(cycle_end);
    r["status"] = "error";
    r["note"] = nb::str(error);
    r["bias"] = "NEUTRAL";
    r["delta_pct"] = 0.0;
    r["total_volume"] = 0.0;
    r["trades"] = 0;
    r["vwap"] = none;
    r["strategy_signal"] = "HOLD";
    r["execution_side"] = "HOLD";
    r["executed_qty"] = 0;
    r["execution_price"] = none;
    r["last_price"] = none;
    return r;
}

// The per-cycle books and tallies of one pass.
struct Books {
    nb::dict prices;
    nb::list trades;
    nb::list batches;
    double commission = 0.0;
    double slippage_weighted = 0.0;
    double slippage_qty = 0.0;
    // Read once per pass, when first needed: the bot's orders at the backend,
    // those it has not finished (with the read's error, when it failed), and
    // the open hand-overs.
    nb::object any_orders, backend_orders, backend_orders_error, handoffs;
    // The open BUY hand-overs whose cost the cash bucket already carries, and
    // the symbols whose hand-over this pass made (its cost taken when made).
    nb::set reserved, handed;
};

// The orders the backend has not finished; an empty list without a backend
// client or when they cannot be read (the error is kept: nothing is queued
// blindly).
nb::object waiting_orders(nb::handle self, Books &books) {
    if (books.backend_orders.is_valid()) return books.backend_orders;
    books.any_orders = nb::list();
    books.backend_orders = nb::list();
    if (!truthy(self.attr("_backend_client"))) return books.backend_orders;
    try {
        nb::tuple orders = read_backend_orders(self);
        books.any_orders = orders[0];
        books.backend_orders = orders[1];
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        books.backend_orders_error = nb::borrow(e.value());
    }
    return books.backend_orders;
}

nb::object pass_handoffs(nb::handle self, Books &books) {
    if (!books.handoffs.is_valid()) books.handoffs = open_handoffs(self);
    return books.handoffs;
}

// Whether the symbol has an order at the backend whose execution may not be in
// the books yet: an open hand-over, or any order of the bot there.
bool order_at_backend(nb::handle self, Books &books, nb::handle symbol) {
    nb::object none = nb::none();
    if (handoff_for(pass_handoffs(self, books), symbol, none).is_valid()) return true;
    waiting_orders(self, books);
    return order_for(books.any_orders, symbol, none).is_valid() ||
           order_for(books.backend_orders, symbol, none).is_valid();
}

// ---------------------------------------------------------------- one symbol

// Whether the books leave a signal anything to trade: the reason when not, a
// BUY while a long position is held ("position_already_held"), a SELL with
// nothing held and no short sales ("no_position_to_sell"), a SELL while a
// short position is held; else null. Sides other than BUY and SELL pass.
const char *nothing_to_trade(nb::handle self, nb::handle snapshot, nb::handle positions) {
    nb::object side = snapshot.attr("side");
    nb::object zero = nb::int_(0);
    bool buy = compare(side, nb::str("BUY"), Py_EQ);
    if (!buy && !compare(side, nb::str("SELL"), Py_EQ)) return nullptr;
    nb::object held = positions.attr("get")(snapshot.attr("symbol"), zero);
    if (held.is_none()) held = zero;
    if (buy) return compare(held, zero, Py_GT) ? "position_already_held" : nullptr;
    if (compare(held, zero, Py_GT)) return nullptr;
    if (!truthy(self.attr("config").attr("allow_short"))) return "no_position_to_sell";
    if (compare(held, zero, Py_LT)) return "position_already_held";
    return nullptr;
}

// Take from the pass's cash what the open BUY hand-overs will cost when the
// backend executes them, before a BUY is sized: the books' cash does not
// carry them yet.
void reserve_open_handoffs(nb::handle self, Books &books, nb::handle cash) {
    reserve_handed_over(self, pass_handoffs(self, books), books.prices, cash, books.reserved, books.handed);
}

// Whether the books refused the backend's execution of the symbol's signal on
// this side: the signal is done then. A signal of the other side ends the mark.
bool refused_at_backend(nb::handle self, nb::handle symbol, nb::handle side) {
    if (refusal_holds(self, symbol, side)) return true;
    signal_ended(self, symbol);
    return false;
}

// Note in the summary that the signal waits at the backend for the open, and
// record it with the pass's hand-overs.
void note_handed_over(nb::handle self, nb::handle snapshot, nb::handle summary, nb::handle qty) {
    nb::setattr(snapshot, kHandedOver, nb::bool_(true));
    summary["note"] = "queued_to_backend";
    summary["execution_side"] = snapshot.attr("side");
    summary["executed_qty"] = 0;
    summary["execution_price"] = nb::none();
    nb::object handed = rt::getattr_or(self, kBackendHandoffs, nb::none());
    if (PyList_Check(handed.ptr()))
        handed.attr("append")(nb::make_tuple(snapshot.attr("symbol"), snapshot.attr("side"), qty,
                                             snapshot.attr("signal_price")));
}

// Record an order found waiting at the backend with the books, so that a
// restart knows it. A record that fails is reported.
void remember_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle qty, nb::handle order,
                      Books &books) {
    try {
        record_handoff(self, symbol, side, qty, order);
        books.handoffs = nb::object();  // read again when next needed
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line(bot_tag(self) + "⚠️ Order handed to backend not recorded in the books (" + fmt(symbol) + " " +
                 fmt(side) + " x " + fmt(qty) + "): " + str_of(e.value()));
    }
}

// Whether a failed order request was answered with the backend's refusal (a
// client error status): no order was made. Any other failure (no answer, a
// server error) may have left an order at the backend.
bool refused_by_backend(nb::handle error) {
    nb::object none = nb::none();
    nb::object status = rt::getattr_or(error, "status_code", none);
    if (status.is_none()) status = rt::getattr_or(rt::getattr_or(error, "response", none), "status_code", none);
    if (!PyLong_Check(status.ptr()) || PyBool_Check(status.ptr())) return false;
    long code = PyLong_AsLong(status.ptr());
    if (code == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return code >= 400 && code < 500;
}

// A BUY or SELL signal whose trade is the backend's: a hand-over of its symbol
// and side is open, or an order of them waits at the backend (one queued
// before a restart that left no record is recorded now). Noted as handed over.
bool covered_by_backend(nb::handle self, nb::handle snapshot, nb::handle summary, Books &books) {
    nb::object symbol = snapshot.attr("symbol"), side = snapshot.attr("side");
    nb::object handoff = handoff_for(pass_handoffs(self, books), symbol, side);
    nb::object shown;
    const char *line = "✓ Order already queued at backend: ";
    if (handoff.is_valid()) {
        shown = whole_quantity(rt::mapping_get(handoff, "quantity", snapshot.attr("target_qty")));
        nb::object waiting = waiting_orders(self, books);
        if (!books.backend_orders_error.is_valid() && !order_waits(handoff, waiting))
            line = truthy(rt::mapping_get(handoff, "placed", nb::bool_(true)))
                       ? "✓ Order handed to backend, its execution not yet in the books: "
                       : "⏸️ Order sent to backend without an answer, not sent again: ";
    } else {
        nb::object waiting = order_for(waiting_orders(self, books), symbol, side);
        if (!waiting.is_valid()) return false;
        shown = rt::mapping_get(waiting, "quantity", snapshot.attr("target_qty"));
        remember_handoff(self, symbol, side, shown, waiting, books);
    }
    log_line(bot_tag(self) + line + fmt(symbol) + " " + fmt(side) + " x " + fmt(shown));
    note_handed_over(self, snapshot, summary, shown);
    return true;
}

void hand_to_backend(nb::handle self, nb::handle snapshot, nb::handle summary, nb::handle qty, Books &books) {
    std::string tag = bot_tag(self);
    nb::object side = snapshot.attr("side");
    if (!compare(side, nb::str("BUY"), Py_EQ) && !compare(side, nb::str("SELL"), Py_EQ)) return;
    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) {
        log_line(tag + "⚠️ No backend client configured - cannot queue order");
        summary["note"] = "no_backend_client";
        return;
    }
    waiting_orders(self, books);
    if (books.backend_orders_error.is_valid()) {  // what waits there is unknown: nothing is queued blindly
        log_line(tag + "❌ FAILED to queue order to backend: " + str_of(books.backend_orders_error));
        summary["note"] = "ticketbox_failed";
        return;
    }
    nb::object symbol = snapshot.attr("symbol");
    // Recorded before it is sent: a run that ends while the order is on its
    // way leaves the record, and a restart knows that the order may exist.
    nb::object handoff, answer;
    try {
        handoff = begin_handoff(self, symbol, side, qty);
        books.handoffs = nb::object();  // read again when next needed
        answer = client.attr("create_order")("symbol"_a = symbol, "side"_a = side, "quantity"_a = qty,
                                             "order_type"_a = "MARKET");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::object error = nb::borrow(e.value());
        log_line(tag + "❌ FAILED to queue order to backend: " + str_of(error));
        summary["note"] = "ticketbox_failed";
        if (!handoff.is_valid() || !refused_by_backend(error)) return;  // not sent, or it may be there
        try {
            withdraw_handoff(self, handoff);
        } catch (nb::python_error &inner) {
            if (!rt::is_ordinary(inner)) throw;
            log_line(tag + "⚠️ Refused order not withdrawn in the books (" + fmt(symbol) + " " + fmt(side) +
                     " x " + fmt(qty) + "): " + str_of(inner.value()));
        }
        return;
    }
    try {
        handoff_placed(self, handoff, symbol, side, qty, answer);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // the record stays: the order may be there
        log_line(tag + "⚠️ Order handed to backend not marked placed in the books (" + fmt(symbol) + " " +
                 fmt(side) + " x " + fmt(qty) + "): " + str_of(e.value()));
    }
    try {
        nb::dict queued;
        queued["symbol"] = symbol;
        queued["side"] = side;
        queued["quantity"] = qty;
        books.backend_orders.attr("append")(queued);
        log_line(tag + "✓ Order queued to backend: " + fmt(symbol) + " " + fmt(side) + " x " + fmt(qty));
        note_handed_over(self, snapshot, summary, qty);
        self.attr("_log_system_event")("event"_a = "signal_queued",
                                       "message"_a = text(fmt(symbol) + " " + fmt(side) +
                                                          " signal queued to backend for next market open"),
                                       "level"_a = "info", "symbol"_a = symbol, "side"_a = side, "qty"_a = qty);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line(tag + "❌ FAILED to queue order to backend: " + str_of(e.value()));
        summary["note"] = "ticketbox_failed";
    }
}

void process_symbol(nb::handle self, nb::handle symbol, nb::handle cycle_start, nb::handle cycle_end, bool telemetry,
                    bool warm_start, nb::handle fallback, Books &books, nb::handle positions, nb::handle cash) {
    nb::object frame = self.attr("_load_symbol_history")(
        symbol, "up_to"_a = cycle_end, "use_cache"_a = self.attr("config").attr("use_cache"),
        "publish"_a = nb::bool_(telemetry), "fallback_to_recent"_a = fallback);
    self.attr("_intraday_cache")[symbol] = frame;
    self.attr("_session_data")[symbol] = frame;
    if (truthy(frame.attr("empty"))) {
        if (!warm_start) {
            if (!contains(self.attr("_symbol_first_trade_time"), symbol)) {
                log_line(tag_of(str_of(symbol)) + "Waiting for today's first trade...");
            } else {
                std::string label = str_of(self.attr("_format_local_time")(cycle_end));
                nb::object message = text("No data available for " + str_of(symbol) + " in cycle " + label + ".");
                log_line(str_of(message));
                self.attr("_log_system_event")("event"_a = "missing_market_data", "message"_a = message,
                                               "level"_a = "warning", "symbol"_a = symbol,
                                               "cycle_end"_a = iso(cycle_end));
            }
        }
        books.batches.append(self.attr("_summarize_empty_batch")(symbol, cycle_start, cycle_end));
        return;
    }
    nb::object last_price = nb::float_(to_float(frame.attr("iloc")[nb::int_(-1)]["price"]));
    books.prices[symbol] = last_price;
    self.attr("_last_seen_price")[symbol] = last_price;
    nb::object active = self.attr("_active_signals");
    nb::object prev = active.attr("get")(symbol);
    auto [snapshot, summary] = unpack2(self.attr("_build_signal_snapshot")(symbol, frame, cycle_end));

    const char *status;
    nb::object to_execute = nb::none();
    bool pending = !prev.is_none() && prev.attr("executed_at").is_none() && !handed_over(prev);
    // A waiting signal the books now leave nothing to trade is done: the new
    // snapshot is weighed on its own, in this cycle. Books that may miss an
    // execution of the symbol do not decide that.
    bool caught_up = truthy(rt::getattr_or(self, kReplayCaughtUp, nb::bool_(true)));
    const char *refused = nullptr;
    if (pending && !warm_start && (caught_up || !order_at_backend(self, books, symbol))) {
        refused = nothing_to_trade(self, prev, positions);
        if (refused) {
            nb::setattr(prev, "executed_at", cycle_end);
            pending = false;
        }
    }
    if (pending) {
        status = "execute_pending";
        to_execute = prev;
        bool replace = !snapshot.is_none() && !truthy(self.attr("_signals_equal")(prev, snapshot));
        active[symbol] = replace ? snapshot : prev;
    } else if (!snapshot.is_none()) {
        if (!prev.is_none() && truthy(self.attr("_signals_equal")(prev, snapshot))) {
            status = "unchanged";
            active[symbol] = prev;
        } else {
            status = "refreshed";
            active[symbol] = snapshot;
            to_execute = snapshot;
        }
    } else {
        status = "no_signal";
        active.attr("pop")(symbol, nb::none());
        signal_ended(self, symbol);
    }
    summary["signal_status"] = status;
    books.batches.append(summary);
    nb::object shown = !to_execute.is_none() ? to_execute : snapshot;
    nb::object side = shown.is_none() ? nb::none() : nb::object(shown.attr("side"));
    nb::object qty = shown.is_none() ? nb::object(nb::int_(0)) : nb::object(shown.attr("target_qty"));
    self.attr("_log_system_event")("event"_a = "signal_status",
                                   "message"_a = text(str_of(symbol) + " signal " + status), "level"_a = "info",
                                   "symbol"_a = symbol, "status"_a = status, "side"_a = side, "qty"_a = qty);
    if (warm_start || to_execute.is_none()) {
        summary["note"] = refused ? nb::object(nb::str(refused)) : summary.attr("get")("note", "signal_pending");
        return;
    }
    nb::object to_side = to_execute.attr("side");
    if (compare(to_side, nb::str("BUY"), Py_EQ) || compare(to_side, nb::str("SELL"), Py_EQ)) {
        if (!caught_up && order_at_backend(self, books, symbol)) {
            // The signal waits for the next cycle, weighed against the books then.
            log_line(bot_tag(self) + "⏸️ " + fmt(symbol) + " " + fmt(to_side) +
                     " held back: the backend's executions are not replayed yet");
            summary["note"] = "awaiting_backend_sync";
            return;
        }
        if (covered_by_backend(self, to_execute, summary, books)) return;
    }
    // A signal the books leave nothing to trade is done, as a filled one is,
    // and so is one whose execution at the backend the books refused.
    const char *done = refused_at_backend(self, symbol, to_side) ? "backend_execution_refused"
                                                                 : nothing_to_trade(self, to_execute, positions);
    if (done) {
        summary["note"] = done;
        nb::setattr(to_execute, "executed_at", cycle_end);
        return;
    }
    // A signal that waited is traded at this cycle's price, not at its own.
    nb::setattr(to_execute, "signal_price", last_price);
    bool buy = compare(to_side, nb::str("BUY"), Py_EQ);
    if (buy) reserve_open_handoffs(self, books, cash);
    nb::object market = self.attr("_bourseoracle").attr("get_status")();
    if (!truthy(rt::getattr_or(market, "can_trade", nb::bool_(false)))) {
        if (!buy && !compare(to_side, nb::str("SELL"), Py_EQ)) return;
        if (!truthy(self.attr("_backend_client"))) {  // nothing can be queued: said so
            hand_to_backend(self, to_execute, summary, to_execute.attr("target_qty"), books);
            return;
        }
        // Sized as a paper fill is, against the pass's cash and positions; a
        // signal the cash cannot buy waits, not handed over.
        SignalSize sized = size_signal(self, to_execute, positions, cash);
        if (sized.note) {
            summary["note"] = sized.note;
            return;
        }
        hand_to_backend(self, to_execute, summary, sized.quantity, books);
        // Its cost leaves the pass's cash now; a SELL's proceeds count once
        // the backend has executed it.
        if (compare(summary.attr("get")("note"), nb::str("queued_to_backend"), Py_EQ)) {
            book_signal(sized, symbol, positions, cash, false);
            books.handed.add(nb::borrow(symbol));
        }
        return;
    }
    nb::object executed = self.attr("_execute_signal")(to_execute, summary, cycle_end, positions, cash);
    nb::object filled_summary = executed["summary"];
    books.batches[nb::len(books.batches) - 1] = filled_summary;
    double commission = to_float(executed.attr("get")("commission", 0.0));
    double slippage = to_float(executed.attr("get")("slippage_bps", 0.0));
    double executed_qty = to_float(filled_summary.attr("get")("executed_qty", 0));
    if (commission != 0.0) books.commission += commission;
    if (executed_qty != 0.0) {
        books.slippage_weighted += slippage * executed_qty;
        books.slippage_qty += executed_qty;
    }
    nb::object trade = executed["trade"];
    if (!trade.is_none() && telemetry) books.trades.append(trade);
}

// ---------------------------------------------------------------- close-out

nb::object get(nb::handle mapping, const char *key, nb::handle dflt) { return rt::mapping_get(mapping, key, dflt); }

// A flat metrics key as a float; absent and None read as 0.0.
double flat(nb::handle metrics, const char *key) {
    nb::object v = get(metrics, key, nb::none());
    return v.is_none() ? 0.0 : to_float(v);
}

nb::object trade_metrics_of(nb::handle metrics) {
    nb::object tm_cls = G.get("TradeMetrics");
    nb::object inner = get(metrics, "metrics", nb::none());
    int is = PyObject_IsInstance(inner.ptr(), tm_cls.ptr());
    if (is < 0) rt::throw_current();
    if (is) return inner;
    auto first_of = [&](const char *a, const char *b) {
        nb::object v = get(metrics, a, nb::none());
        if (v.is_none()) v = get(metrics, b, nb::none());
        return v.is_none() ? 0.0 : to_float(v);
    };
    auto available = [&](const char *key) { return truthy(get(metrics, key, nb::none())); };
    return tm_cls("total_return_pct"_a = flat(metrics, "total_return_pct"),
                  "daily_return_pct"_a = flat(metrics, "daily_return_pct"),
                  "session_return_pct"_a = first_of("session_return_pct", "daily_return_pct"),
                  "cumulative_return_pct"_a = first_of("cumulative_return_pct", "total_return_pct"),
                  "sharpe_ratio"_a = flat(metrics, "sharpe_ratio"),
                  "session_sharpe_ratio"_a = first_of("session_sharpe_ratio", "sharpe_ratio"),
                  "sortino_ratio"_a = flat(metrics, "sortino_ratio"),
                  "max_drawdown_pct"_a = flat(metrics, "max_drawdown_pct"),
                  "volatility_pct"_a = flat(metrics, "volatility_pct"),
                  "win_loss_ratio"_a = flat(metrics, "win_loss_ratio"),
                  "exposure_pct"_a = flat(metrics, "exposure_pct"), "turnover_pct"_a = flat(metrics, "turnover_pct"),
                  "cumulative_pnl"_a = flat(metrics, "cumulative_pnl"),
                  "sharpe_ratio_available"_a = available("sharpe_ratio"),
                  "session_sharpe_ratio_available"_a = available("session_sharpe_ratio"),
                  "sortino_ratio_available"_a = available("sortino_ratio"),
                  "volatility_available"_a = available("volatility_pct"),
                  "win_loss_ratio_available"_a = available("win_loss_ratio"));
}

nb::dict csv_metrics(nb::handle tm, double unrealized, nb::handle realized) {
    nb::object none = nb::none();
    auto when = [&](const char *flag, const char *key) {
        return truthy(tm.attr(flag)) ? nb::object(tm.attr(key)) : none;
    };
    nb::dict m;
    m["total_return_pct"] = tm.attr("total_return_pct");
    m["daily_return_pct"] = tm.attr("daily_return_pct");
    m["session_return_pct"] = tm.attr("session_return_pct");
    m["cumulative_return_pct"] = tm.attr("cumulative_return_pct");
    m["unrealized_pnl"] = unrealized;
    m["realized_pnl"] = to_float(realized);
    m["sharpe_ratio"] = when("sharpe_ratio_available", "sharpe_ratio");
    m["session_sharpe_ratio"] = when("session_sharpe_ratio_available", "session_sharpe_ratio");
    m["sortino_ratio"] = when("sortino_ratio_available", "sortino_ratio");
    m["max_drawdown_pct"] = tm.attr("max_drawdown_pct");
    m["volatility_pct"] = when("volatility_available", "volatility_pct");
    m["win_loss_ratio"] = when("win_loss_ratio_available", "win_loss_ratio");
    m["exposure_pct"] = tm.attr("exposure_pct");
    m["turnover_pct"] = tm.attr("turnover_pct");
    return m;
}

// Paper-log price updates: a symbol's first price, a change of the held
// quantity, or a move past either threshold is logged.
void log_price_updates(nb::handle self, nb::handle logger, nb::handle cycle_end, nb::handle prices,
                       nb::handle positions, double total_equity) {
    nb::object seen = self.attr("_last_seen_price");
    nb::object logged_price = self.attr("_last_logged_price");
    nb::object logged_unrealized = self.attr("_last_logged_unrealized");
    nb::object logged_qty = self.attr("_last_logged_qty");
    double price_threshold = to_float(self.attr("_price_log_threshold_pct"));
    double unrealized_threshold = to_float(self.attr("_unrealized_log_threshold"));
    nb::object none = nb::none();
    for (nb::handle item : nb::list(nb::borrow(prices).attr("items")())) {
        auto [sym, updated] = unpack2(item);
        nb::object old_price = seen.attr("get")(sym);
        nb::object qty = nb::int_(0);
        double avg_cost = to_float(updated);
        for (nb::handle pos : positions)
            if (compare(get(pos, "symbol", none), sym, Py_EQ)) {
                qty = get(pos, "qty", nb::int_(0));
                avg_cost = to_float(get(pos, "avg_cost", nb::float_(0.0)));
                break;
            }
        double price = to_float(updated);
        double q = to_float(qty);
        double unrealized = q != 0.0 ? (price - avg_cost) * q : 0.0;
        nb::object last = logged_price.attr("get")(sym);
        double change_pct;
        if (last.is_none())
            change_pct = 100.0;
        else if (to_float(last) == 0.0)
            change_pct = INFINITY;
        else
            change_pct = std::fabs((price - to_float(last)) / to_float(last)) * 100.0;
        nb::object last_unrealized = logged_unrealized.attr("get")(sym);
        double base_unrealized = truthy(last_unrealized) ? to_float(last_unrealized) : 0.0;
        double unrealized_delta = std::fabs(unrealized - base_unrealized);
        bool qty_changed = !contains(logged_qty, sym) || compare(nb::object(logged_qty[sym]), qty, Py_NE);
        bool should_log = last.is_none() || qty_changed || change_pct >= price_threshold ||
                          unrealized_delta >= unrealized_threshold;
        if (should_log) {
            logger.attr("log_price_update")("timestamp"_a = cycle_end, "symbol"_a = sym, "old_price"_a = old_price,
                                             "new_price"_a = price, "position_qty"_a = qty,
                                             "unrealized_pnl"_a = unrealized, "equity"_a = total_equity);
            logged_price[sym] = nb::float_(price);
            logged_unrealized[sym] = nb::float_(unrealized);
            logged_qty[sym] = qty;
        }
        seen[sym] = nb::float_(price);
    }
}

void snapshot_to_paper_log(nb::handle logger, nb::handle cycle_end, nb::handle summary, double positions_value) {
    logger.attr("log_portfolio_snapshot")("timestamp"_a = cycle_end, "cash"_a = to_float(summary.attr("cash")),
                                          "positions_value"_a = positions_value,
                                          "equity"_a = summary.attr("equity"),
                                          "realized_pnl"_a = to_float(summary.attr("realized_pnl")),
                                          "unrealized_pnl"_a = to_float(summary.attr("unrealized_pnl")));
}

void close_without_prices(nb::handle self, nb::handle cycle_end, bool telemetry, Books &books) {
    nb::object closing = self.attr("portfolio").attr("get_summary")(books.prices);
    auto snap = nb::borrow<nb::tuple>(self.attr("_build_positions_snapshot")(closing.attr("positions"), books.prices));
    double positions_value = to_float(snap[1]);
    double total_equity = to_float(closing.attr("cash")) + positions_value;
    nb::setattr(closing, "unrealized_pnl", nb::float_(to_float(snap[2])));
    nb::setattr(closing, "equity", nb::float_(total_equity));
    nb::object logger = rt::getattr_or(self, "_paper_logger", nb::none());
    if (truthy(logger)) snapshot_to_paper_log(logger, cycle_end, closing, positions_value);
    self.attr("_log_system_event")("event"_a = "price_missing", "message"_a = "No prices available for cycle",
                                   "level"_a = "warning", "cycle_end"_a = iso(cycle_end));
    if (telemetry) self.attr("_publish_snapshot")(cycle_end, "status"_a = "no_prices");
    nb::setattr(self, "_last_cycle_close", cycle_end);
}

void close_cycle(nb::handle self, nb::handle cycle_end, bool telemetry, bool warm_start, Books &books) {
    if (nb::len(books.prices) == 0) return close_without_prices(self, cycle_end, telemetry, books);
    nb::object portfolio = self.attr("portfolio");
    nb::object prices = books.prices;
    portfolio.attr("revalue_and_snapshot")(cycle_end, prices);
    nb::object metrics = G.get("compute_portfolio_metrics")(portfolio, "timestamp"_a = cycle_end,
                                                            "latest_prices"_a = prices,
                                                            "initial_capital"_a = self.attr("_initial_capital"));
    double avg_slippage = books.slippage_qty != 0.0 ? books.slippage_weighted / books.slippage_qty : 0.0;
    metrics["total_fees"] = books.commission;
    metrics["avg_slippage_bps"] = avg_slippage;
    self.attr("metrics_history").attr("append")(metrics);

    nb::object closing = portfolio.attr("get_summary")(prices);
    auto snap = nb::borrow<nb::tuple>(self.attr("_build_positions_snapshot")(closing.attr("positions"), prices));
    nb::object rows = snap[0];
    double positions_value = to_float(snap[1]);
    double unrealized_total = to_float(snap[2]);
    double cash = to_float(closing.attr("cash"));
    double realized = to_float(closing.attr("realized_pnl"));
    double total_equity = cash + positions_value;

    nb::object baseline = self.attr("_metrics_baseline");
    bool baseline_rule =
        truthy(self.attr("config").attr("reset_session_metrics_on_warm_start")) && truthy(baseline);
    double shown_unrealized = unrealized_total, shown_realized = realized;
    if (baseline_rule) {
        shown_unrealized -= to_float(baseline["unrealized_pnl"]);
        shown_realized -= to_float(baseline["realized_pnl"]);
    }
    nb::object display = closing;
    if (baseline_rule)
        display = G.get("PortfolioSummary")("cash"_a = cash, "positions"_a = closing.attr("positions"),
                                            "unrealized_pnl"_a = shown_unrealized, "realized_pnl"_a = shown_realized,
                                            "equity"_a = total_equity, "last_updated"_a = closing.attr("last_updated"));
    nb::setattr(closing, "unrealized_pnl", nb::float_(unrealized_total));
    nb::setattr(closing, "equity", nb::float_(total_equity));

    if (self.attr("_initial_equity").is_none()) nb::setattr(self, "_initial_equity", portfolio.attr("initial_cash"));
    if (self.attr("_session_start_equity").is_none())
        nb::setattr(self, "_session_start_equity", portfolio.attr("initial_cash"));
    auto baseline_of = [&](const char *name) {
        nb::object v = self.attr(name);
        return (v.is_none() || !truthy(v)) ? total_equity : to_float(v);
    };
    double session_base = baseline_of("_session_start_equity");
    double cumulative_base = baseline_of("_initial_equity");
    double session_return = session_base != 0.0 ? (total_equity - session_base) / session_base * 100.0 : 0.0;
    double cumulative_return =
        cumulative_base != 0.0 ? (total_equity - cumulative_base) / cumulative_base * 100.0 : 0.0;
    metrics["session_return_pct"] = round2(session_return);
    metrics["cumulative_return_pct"] = round2(cumulative_return);
    metrics["realized_pnl"] = shown_realized;
    metrics["unrealized_pnl"] = shown_unrealized;
    metrics["positions"] = rows;  // the rows the summaries read, of every pass

    if (telemetry && !warm_start)
        self.attr("account_manager").attr("save_account")("cash"_a = cash,
                                                          "positions"_a = account_positions(closing.attr("positions")),
                                                          "equity"_a = total_equity);
    nb::object logger = rt::getattr_or(self, "_paper_logger", nb::none());
    if (truthy(logger)) {
        log_price_updates(self, logger, cycle_end, prices, closing.attr("positions"), total_equity);
        snapshot_to_paper_log(logger, cycle_end, display, positions_value);
    }
    if (telemetry) {
        nb::object tm = trade_metrics_of(metrics);
        metrics["equity"] = total_equity;
        metrics["cash"] = cash;
        metrics["positions_value"] = positions_value;
        metrics["session_sharpe_ratio"] =
            truthy(tm.attr("session_sharpe_ratio_available")) ? nb::object(tm.attr("session_sharpe_ratio")) : nb::none();
        nb::object writer = self.attr("csv_writer");
        write_metrics_row(self, cycle_end, tm, total_equity, cash, positions_value, unrealized_total,
                          closing.attr("realized_pnl"), books.commission, avg_slippage, rows);
        nb::object none = nb::none();
        for (nb::handle trade : books.trades) {
            nb::object price = get(trade, "price_executed", none);
            if (price.is_none() || !truthy(price)) price = get(trade, "price", nb::float_(0.0));
            nb::object quantity = get(trade, "quantity", nb::int_(0));
            nb::object whole = nb::steal(PyNumber_Long(quantity.ptr()));
            if (!whole.is_valid()) rt::throw_current();
            writer.attr("write_trade")("timestamp"_a = cycle_end, "symbol"_a = get(trade, "symbol", nb::str("")),
                                       "side"_a = get(trade, "side", nb::str("")), "quantity"_a = whole,
                                       "price"_a = price, "realized_pnl"_a = get(trade, "pnl_realized", nb::float_(0.0)),
                                       "cash_after"_a = cash, "equity_after"_a = total_equity,
                                       "slippage_value"_a = get(trade, "slippage_value", none));
        }
        writer.attr("write_positions")(cycle_end, rows, prices);
        nb::object recent = self.attr("_get_recent_trades")();
        nb::dict payload;
        payload["metrics"] = metrics;
        payload["positions"] = rows;
        payload["prices"] = prices;
        payload["total_fees"] = books.commission;
        payload["avg_slippage_bps"] = avg_slippage;
        payload["equity"] = total_equity;
        payload["cash"] = cash;
        self.attr("_log_metrics")(payload, cycle_end, nb::bool_(warm_start), "recent_trades"_a = recent);
        self.attr("_publish_cycle")(cycle_end, metrics, prices, books.trades, books.batches,
                                    "total_fees"_a = books.commission, "avg_slippage_bps"_a = avg_slippage,
                                    "recent_trades"_a = recent);
    }
    nb::setattr(self, "_last_cycle_close", cycle_end);
}

// ---------------------------------------------------------------- the pass

void process_cycle(nb::handle self, nb::handle cycle_end, nb::handle telemetry_arg, nb::handle warm_arg,
                   nb::handle /*log_warm*/, nb::handle fallback) {
    bool telemetry = truthy(telemetry_arg), warm_start = truthy(warm_arg);
    if (truthy(self.attr("_using_websocket")) &&
        compare(self.attr("_trading_mode"), G.get("sourcegate").attr("TradingMode").attr("LIVE"), Py_EQ))
        rt::raise_runtime_error(
            "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution happens via "
            "_on_websocket_bar_close() callback.");
    nb::object session_start = self.attr("_session_start");
    if (session_start.is_none()) return;
    if (self.attr("_last_cycle_close").is_none()) nb::setattr(self, "_last_cycle_close", session_start);
    nb::object cycle_start = self.attr("_last_cycle_close");
    nb::object opening = self.attr("portfolio").attr("get_summary")();
    nb::dict positions;
    for (nb::handle pos : opening.attr("positions")) positions[pos["symbol"]] = pos["qty"];
    nb::dict cash;
    cash["value"] = to_float(opening.attr("cash"));
    Books books;
    nb::setattr(self, kBackendHandoffs, nb::list());
    for (nb::handle symbol : nb::list(self.attr("symbols"))) {
        try {
            process_symbol(self, symbol, cycle_start, cycle_end, telemetry, warm_start, fallback, books, positions,
                           cash);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line("Error processing " + str_of(symbol) + " in cycle " + str_of(cycle_end) + ": " +
                     str_of(e.value()) + ". Continuing...");
            books.batches.append(error_record(symbol, cycle_start, cycle_end, e.value()));
        }
    }
    close_cycle(self, cycle_end, telemetry, warm_start, books);
}

}  // namespace

void write_metrics_row(nb::handle self, nb::handle when, nb::handle tm, double equity, double cash,
                       double positions_value, double unrealized, nb::handle realized, double fees,
                       double avg_slippage_bps, nb::handle rows) {
    self.attr("csv_writer").attr("write_metrics")(
        "timestamp"_a = when, "equity"_a = equity, "cash"_a = cash, "positions_value"_a = positions_value,
        "metrics"_a = csv_metrics(tm, unrealized, realized), "total_fees"_a = fees,
        "avg_slippage_bps"_a = avg_slippage_bps, "positions_snapshot"_a = rows);
}

nb::object trade_metrics(nb::handle metrics) { return trade_metrics_of(metrics); }

void backend_execution_refused(nb::handle self, nb::handle symbol, bool buy, nb::handle order) {
    if (!PyUnicode_Check(symbol.ptr())) return;
    nb::object key = nb::borrow(symbol).attr("strip")().attr("upper")();
    nb::object side = nb::str(buy ? "BUY" : "SELL");
    nb::object marks = refusal_marks(self);
    // The execution of an order the engine handed over ends the signal it came
    // from; without a hand-over, only that of the symbol's own signal, handed
    // over in this run, does.
    if (!refuse_handoff(self, key, side, order)) {
        nb::object active = rt::getattr_or(self, "_active_signals", nb::none());
        nb::object signal = PyDict_Check(active.ptr()) ? nb::object(active.attr("get")(key)) : nb::none();
        if (signal.is_none() || !handed_over(signal) || !compare(signal.attr("side"), side, Py_EQ)) return;
    }
    marks[key] = side;
}

bool refusal_holds(nb::handle self, nb::handle symbol, nb::handle side) {
    nb::object refused = refusal_marks(self).attr("get")(symbol);
    return !refused.is_none() && compare(refused, side, Py_EQ);
}

nb::dict account_positions(nb::handle positions) {
    nb::dict out;
    for (nb::handle pos : positions) {
        nb::dict entry;
        entry["qty"] = pos["qty"];
        entry["avg_cost"] = pos["avg_cost"];
        out[pos["symbol"]] = entry;
    }
    return out;
}

CYCLOMAT_MEMBERS(cycle_members) {
    nb::object no = nb::bool_(false);
    members.method_kw("_process_cycle",
                      "Run one batch cycle ending at `cycle_end` over every symbol: load the day's trades, summarise, "
                      "build and de-duplicate the signal, fill it on paper or (trading closed) hand it to the "
                      "backend; then revalue, keep the metrics record and, with `telemetry`, save the account, "
                      "write the CSV rows, report and publish the cycle.",
                      {"self", "cycle_end", "telemetry", "warm_start", "log_warm", "fallback_to_recent"}, 5,
                      nb::make_tuple(no), 2, process_cycle, "self"_a, "cycle_end"_a.none(), "telemetry"_a.none(),
                      "warm_start"_a.none(), "log_warm"_a.none(), "fallback_to_recent"_a.none() = false);
}

}  // namespace talvex::cyclomat
