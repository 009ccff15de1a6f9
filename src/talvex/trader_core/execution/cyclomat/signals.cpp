// Signal snapshots: the strategy's answer for a symbol's day of trades,
// arbitrated against the batch bias and sized into whole lots. A BUY or SELL
// bias always trades its own way; the strategy alone decides only in a
// neutral market, and a batch without volume never trades.
#include "engine.hpp"

#include "core/engine_math.hpp"
#include "rt/frames.hpp"
#include "rt/mapget.hpp"

namespace talvex::cyclomat {

namespace {

namespace em = core::engine;

bool text_is(nb::handle value, const char *literal) { return compare(value, nb::str(literal), Py_EQ); }

// The tests run from strongest to weakest reason, and the first match sets both the side and the
// note. With volume above 0, a bias of SELL against a signal of BUY gives SELL and the note "bias
// overrode strategy (BUY)", while NEUTRAL against BUY gives BUY.
nb::object decide_execution(nb::handle self, nb::handle summary, nb::handle signal) {
    if (!PyUnicode_Check(signal.ptr())) rt::raise_arg_type("signal", "str", signal);
    nb::object bias = rt::mapping_get(summary, "bias", nb::str("NEUTRAL"));
    nb::object volume = rt::mapping_get(summary, "total_volume", nb::int_(0));
    // Each exit goes through this lambda, so the summary never comes back with a side but without
    // its reason.
    auto decide = [&](const std::string &note, nb::object side) {
        summary[nb::str("note")] = text(note);
        return side;
    };
    // This stands before the bias tests, so an empty batch gives no side even when bias and
    // strategy agree. A summary without total_volume reads as 0 and ends here too.
    if (compare(volume, nb::int_(0), Py_LE)) return decide("zero volume", nb::none());
    bool trade_signal = text_is(signal, "BUY") || text_is(signal, "SELL");
    if (text_is(bias, "NEUTRAL")) {
        // In a neutral market a text other than BUY or SELL counts as no trade, not as an error.
        if (trade_signal) return decide("strategy-driven trade", nb::borrow(signal));
        return decide("neutral bias", nb::none());
    }
    if (compare(signal, bias, Py_EQ)) return decide("bias aligned with strategy", bias);
    if (text_is(signal, "HOLD")) return decide("bias-driven trade", bias);
    // What is left is a signal that differs from the bias and is not HOLD. The strategy's own word
    // is kept in the note, since the returned side no longer shows it.
    return decide("bias overrode strategy (" + str_of(signal) + ")", bias);
}

// Price, VWAP, time and batch label are left out on purpose of the comparison: a later snapshot
// with a new price still counts as equal while side, strategy signal and quantity stay the same.
bool signals_equal(nb::handle a, nb::handle b) {
    for (const char *field : {"side", "strategy_signal", "target_qty"})
        if (!compare(a.attr(field), b.attr(field), Py_EQ)) return false;
    return true;
}

// With equity 1,000,000, an allocation of 0.05 and a price of 120, the money is 50,000, which buys
// 416.67 shares; a min_lot of 100 turns that into 400.
nb::object position_size_for(nb::handle self, nb::handle price_arg) {
    double price = rt::arg_float("price", price_arg);
    nb::object config = self.attr("config");
    nb::object allocation = config.attr("capital_allocation");
    double notional;
    // Only None selects the fixed notional. An allocation of 0 still takes the equity road, and
    // the portfolio summary is read on that road alone.
    if (allocation.is_none())
        notional = to_float(config.attr("position_notional"));
    else
        notional = to_float(self.attr("portfolio").attr("get_summary")().attr("equity")) * to_float(allocation);
    int64_t lot = em::lot_of(rt::arg_int("min_lot", config.attr("min_lot")));
    double qty = em::position_size(notional, price, lot);
    // A share count that is not finite fails as int() fails on it.
    nb::object out = nb::steal(PyLong_FromDouble(qty));
    // PyLong_FromDouble answers null with the Python error already set, OverflowError for infinity
    // and ValueError for NaN, so that error is passed on as it is.
    if (!out.is_valid()) rt::throw_current();
    return out;
}

nb::object build_signal_snapshot(nb::handle self, nb::handle symbol, nb::handle df_full, nb::handle cycle_end) {
    nb::object end = nb::borrow(cycle_end);
    // An empty frame never reaches the strategy and adds nothing to the evaluation tally. Its
    // summary covers one cycle length up to the end.
    if (nb::len(df_full) == 0)
        return nb::make_tuple(nb::none(),
                              self.attr("_summarize_empty_batch")(symbol, end - self.attr("_cycle_delta"), end));
    nb::object session_start = self.attr("_session_start");
    if (session_start.is_none()) session_start = end - self.attr("_cycle_delta");
    nb::object summary = self.attr("_summarize_batch")(symbol, df_full, session_start, end);

    nb::object signal;
    // The count goes up before the call, so a failing evaluation is part of the total too.
    // record_strategy_evaluations compares failures with that total and relies on this order.
    count_strategy_evaluation(self);
    try {
        signal = self.attr("strategy").attr("generate_signal")(symbol, df_full);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        std::string line = "Strategy error for " + str_of(symbol) + ": " + str_of(e.value());
        count_strategy_error(self, line, e.value());
        log_line(line);
        self.attr("_log_system_event")("event"_a = "strategy_error", "message"_a = text(line), "level"_a = "error",
                                       "symbol"_a = symbol);
        // The summary is completed with HOLD values here because the code below, which normally
        // fills in these keys, is skipped.
        summary["note"] = "strategy_error";
        summary["execution_side"] = "HOLD";
        summary["strategy_signal"] = "HOLD";
        return nb::make_tuple(nb::none(), summary);
    }
    summary["strategy_signal"] = signal;
    nb::object side = self.attr("_decide_execution")(summary, signal);
    // The summary spells "no trade" as HOLD, while the local side stays None and ends the method
    // on the next line before any pricing or sizing.
    summary["execution_side"] = side.is_none() ? nb::object(nb::str("HOLD")) : side;
    if (side.is_none()) return nb::make_tuple(nb::none(), summary);

    rt::pd::FrameDoubles prices(df_full, "price");
    if (prices.size() == 0) rt::raise(PyExc_IndexError, "single positional indexer is out-of-bounds");
    nb::object last_price = nb::float_(prices(prices.size() - 1));
    nb::object vwap = rt::mapping_get(summary, "vwap", nb::none());
    // A VWAP that is absent or 0 is replaced by the last price: 0 with a last trade at 120.5 gives
    // 120.5.
    vwap = (vwap.is_none() || compare(vwap, nb::int_(0), Py_EQ)) ? last_price : nb::float_(to_float(vwap));
    nb::object target_qty = self.attr("_position_size_for")(last_price);
    nb::object delta = rt::mapping_get(summary, "delta_pct", nb::none());
    // The snapshot carries both the arbitrated side and the strategy's own signal, which differ
    // when the bias decided. Its generated_at is the cycle end, not the clock time of this call.
    nb::object snapshot = G.get("SignalSnapshot")(
        "symbol"_a = symbol, "side"_a = side, "strategy_signal"_a = signal,
        "bias"_a = rt::mapping_get(summary, "bias", nb::str("NEUTRAL")), "generated_at"_a = end,
        "signal_price"_a = last_price, "vwap"_a = vwap, "target_qty"_a = target_qty,
        "note"_a = rt::mapping_get(summary, "note", nb::str("")),
        "delta_pct"_a = nb::float_(delta.is_none() ? 0.0 : to_float(delta)),
        "batch_label"_a = self.attr("_format_local_time")(end));
    // These keys are written after the snapshot exists, so a failure in sizing or construction
    // leaves them out of the summary.
    summary["target_qty"] = target_qty;
    summary["signal_price"] = last_price;
    return nb::make_tuple(snapshot, summary);
}

}  // namespace

CYCLOMAT_MEMBERS(signal_members) {
    members.method("_build_signal_snapshot",
                   "(SignalSnapshot or None, batch summary) for a symbol's day of trades: summarise the frame, ask "
                   "the strategy once, arbitrate its signal against the batch bias and size the order. A strategy "
                   "error is printed, recorded and counted; no snapshot is made then.",
                   {"self", "symbol", "df_full", "cycle_end"}, 4, nb::tuple(), build_signal_snapshot, "self"_a,
                   "symbol"_a.none(), "df_full"_a.none(), "cycle_end"_a.none());
    // This one takes no self, so it is built as a plain function and added as a staticmethod
    // instead of going through members.method.
    nb::object equal = rt::signed_function(
        nb::cpp_function(signals_equal, nb::name("_signals_equal"), "a"_a.none(), "b"_a.none()),
        std::string(kClass) + "._signals_equal", {"a", "b"}, 2, nb::tuple(), kModule);
    members.add("_signals_equal",
                rt::staticmethod(rt::wrap_method(equal, kModule, std::string(kClass) + "._signals_equal",
                                                 "Whether two snapshots ask for the same order: equal side, "
                                                 "strategy signal and target quantity.")));
    members.method("_decide_execution",
                   "The side to execute (\"BUY\", \"SELL\") or None for a batch summary and the strategy's signal "
                   "(text); writes the reason into the summary's \"note\".",
                   {"self", "summary", "signal"}, 3, nb::tuple(), decide_execution, "self"_a, "summary"_a.none(),
                   "signal"_a.none());
    members.method("_position_size_for",
                   "Shares to trade at `price`: the order's money (equity x capital_allocation when set, else "
                   "position_notional) over the price, rounded down to whole lots of min_lot, at least one lot.",
                   {"self", "price"}, 2, nb::tuple(), position_size_for, "self"_a, "price"_a.none());
}

}  // namespace talvex::cyclomat
