// Shared state helpers of the engine: the typed empty intraday frame, the
// positions snapshot of reports, the session and metrics baselines, the
// stored trade count, the tally of strategy evaluations and the rule that a
// LIVE engine takes market data only from the stream provider.
#include "engine.hpp"

#include "core/valuation.hpp"

namespace talvex::cyclomat {

namespace {

// ---------------------------------------------------------------- module functions

nb::object empty_intraday_frame() {
    // Without explicit types pandas would give the empty columns a generic type. Fixed types let
    // time and number operations on an empty frame behave as they do on a filled one.
    nb::object pd = G.get("pd");
    nb::object series = pd.attr("Series");
    nb::dict columns;
    columns["ts"] = series("dtype"_a = "datetime64[ns]");
    columns["price"] = series("dtype"_a = "float64");
    columns["volume"] = series("dtype"_a = "float64");
    return pd.attr("DataFrame")(columns);
}

// The caller gets the very object it passed in, so a later change through either reference shows
// in both.
nb::object as_series(nb::handle value) { return nb::borrow(value); }

// ---------------------------------------------------------------- positions snapshot

// qty <= 0, with the exact numbers answered directly.
bool not_held(nb::handle qty) {
    // The exact check leaves out bool and int subclasses, which take the general comparison at the
    // end.
    if (PyLong_CheckExact(qty.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(qty.ptr(), &overflow);
        // A number too large for long long still has a known sign: overflow is -1 for a huge
        // negative, which is not held, and 1 for a huge positive, which is.
        if (overflow) return overflow < 0;
        // The value -1 is both a valid quantity and the error mark of this call, so only a pending
        // Python error makes it a failure.
        if (v == -1 && PyErr_Occurred()) rt::throw_current();
        return v <= 0;
    }
    // The negated test makes NaN count as not held, since NaN > 0 is false. Such a position
    // therefore gets no row and cannot spoil the totals.
    if (PyFloat_CheckExact(qty.ptr())) return !(PyFloat_AS_DOUBLE(qty.ptr()) > 0.0);
    return compare(qty, nb::int_(0), Py_LE);
}

// A position of 100 shares at an average cost of 50, quoted at 55, adds 5500 to the total value
// and 500 to the unrealized total. Without a quote its price is the cost, so it adds 5000 and 0.
nb::object build_positions_snapshot(nb::handle self, nb::handle summary_positions, nb::handle prices_arg) {
    rt::check_list("summary_positions", summary_positions);
    // The type is checked before emptiness is looked at, so an empty list is rejected while an
    // empty dict simply means that no symbol has a quote.
    if (!prices_arg.is_none()) rt::check_dict("prices", prices_arg);
    // A real dict stands in for None, because the lookup in the loop uses the dict C API directly.
    nb::object prices = (prices_arg.is_none() || !truthy(prices_arg)) ? nb::dict() : nb::borrow(prices_arg);
    nb::handle k_symbol = CYCLOMAT_KEY("symbol"), k_qty = CYCLOMAT_KEY("qty"), k_avg = CYCLOMAT_KEY("avg_cost"),
               k_price = CYCLOMAT_KEY("current_price"), k_value = CYCLOMAT_KEY("market_value"),
               k_unrealized = CYCLOMAT_KEY("unrealized_pnl");
    nb::list rows;
    double total_value = 0.0, total_unrealized = 0.0;
    nb::object zero = nb::int_(0);
    nb::object avg_default = nb::float_(0.0);
    for (nb::handle pos : nb::borrow<nb::list>(summary_positions)) {
        nb::object qty = get_key(pos, k_qty, zero);
        // Positions that are not held are skipped before their symbol is read, so a closed entry
        // needs no more than its quantity.
        if (not_held(qty)) continue;
        // The symbol is required and a missing one raises, unlike quantity and average cost, which
        // have defaults of 0.
        nb::object symbol = pos[k_symbol];
        double avg_cost = to_float(get_key(pos, k_avg, avg_default));
        PyObject *quoted = PyDict_GetItemWithError(prices.ptr(), symbol.ptr());
        // Null means either "no such key" or a failed lookup, for instance on an unhashable
        // symbol. Only the pending error tells them apart, and without this test a failure would
        // pass for a missing quote.
        if (!quoted && PyErr_Occurred()) rt::throw_current();
        double price = quoted ? to_float(quoted) : avg_cost;
        nb::object market_value, unrealized;
        if (PyFloat_CheckExact(qty.ptr()) || PyLong_CheckExact(qty.ptr())) {
            auto held = core::valuation::value_at(price, avg_cost, to_float(qty));
            market_value = nb::float_(held.market_value);
            unrealized = nb::float_(held.unrealized);
        } else {  // another number type: its own arithmetic
            // The row keeps whatever number type this multiplication yields; only the running
            // totals below are converted to double.
            market_value = nb::float_(price) * qty;
            unrealized = nb::float_(price - avg_cost) * qty;
        }
        nb::object row = nb::steal(PyDict_New());
        if (!row.is_valid()) rt::throw_current();
        // The order of these calls is the key order of the report row, since a dict keeps
        // insertion order. The quantity goes in as the original object, while cost and price go in
        // as floats.
        put(row, k_symbol, symbol);
        put(row, k_qty, qty);
        put(row, k_avg, nb::float_(avg_cost));
        put(row, k_price, nb::float_(price));
        put(row, k_value, market_value);
        put(row, k_unrealized, unrealized);
        rows.append(row);
        total_value += to_float(market_value);
        total_unrealized += to_float(unrealized);
    }
    return nb::make_tuple(rows, nb::float_(total_value), nb::float_(total_unrealized));
}

// ---------------------------------------------------------------- baselines

void refresh_session_baseline(nb::handle self) {
    // One reading of the ledger serves both baselines, so the starting equity and the metrics
    // baseline cannot come from different moments.
    nb::object summary = self.attr("portfolio").attr("get_summary")();
    nb::setattr(self, "_session_start_equity", nb::float_(to_float(summary.attr("equity"))));
    if (truthy(self.attr("config").attr("reset_session_metrics_on_warm_start"))) {
        self.attr("_reset_metrics_snapshot")(summary);
        self.attr("_log_system_event")("session_metrics_reset", "Session metrics reset at warm start", "info");
    }
}

// The new dict is attached only after all four values are read and converted, so a missing field
// raises and leaves the previous baseline in place.
void reset_metrics_snapshot(nb::handle self, nb::handle summary) {
    nb::dict baseline;
    for (const char *key : {"equity", "cash", "unrealized_pnl", "realized_pnl"})
        baseline[key] = nb::float_(to_float(summary.attr(key)));
    nb::setattr(self, "_metrics_baseline", baseline);
}

// The count is the length of the list returned for a limit of 10000, so it reflects that one
// request.
nb::object current_trade_count(nb::handle self) {
    try {
        nb::object trades = self.attr("portfolio").attr("get_trades")("limit"_a = 10000);
        return nb::int_(nb::len(trades));
    } catch (nb::python_error &e) {
        // An ordinary failure falls through to the 0 below, so a caller cannot tell it from a
        // ledger without trades.
        if (!rt::is_ordinary(e)) throw;
    }
    return nb::int_(0);
}

// ---------------------------------------------------------------- data-source rule

void validate_data_source(nb::handle self) {
    // LIVE with streaming must pass the provider check, LIVE without streaming raises at the end,
    // and any other mode returns without a word.
    nb::object live = G.get("sourcegate").attr("TradingMode").attr("LIVE");
    bool streaming = truthy(self.attr("_using_websocket"));
    bool live_mode = compare(self.attr("_trading_mode"), live, Py_EQ);
    if (streaming && live_mode) {
        nb::object service = self.attr("service");
        nb::object provider = G.get("WebSocketStreamProvider");
        int ok = PyObject_IsInstance(service.ptr(), provider.ptr());
        // The error answer is -1, which would count as true in the next test and let the service
        // through, so it has to be handled first.
        if (ok < 0) rt::throw_current();
        if (!ok)
            rt::raise_runtime_error(
                "ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider, but got " +
                str_of(nb::handle((PyObject *)Py_TYPE(service.ptr())).attr("__name__")) +
                ". LIVE mode must use WebSocket-only data source.");
        // The provider's mode is optional. One without it passes, and one with a different mode
        // gives a warning only, because the type of the service is what this rule enforces.
        nb::object mode = rt::getattr_opt(service, "mode");
        if (mode.is_valid() && compare(mode, live, Py_NE))
            G.get("logger").attr("warning")(text("WebSocketStreamProvider mode is " + fmt(mode) +
                                                 ", but engine is in LIVE mode. This may cause issues."));
        log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
        return;
    }
    if (live_mode && !streaming)
        rt::raise_runtime_error(
            "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but WebSocketStreamProvider is not "
            "being used. LIVE mode cannot use REST-based data sources.");
}

}  // namespace

// ---------------------------------------------------------------- strategy evaluations

namespace {

// What makes two strategy errors the same fault: the error's type and the
// places its traceback passes through, not its message, which often carries
// the bar's own values.
nb::object error_signature(nb::handle error) {
    nb::list parts;
    parts.append(nb::handle((PyObject *)Py_TYPE(error.ptr())));
    // The traceback is a linked list running from the outermost frame to the raising one, and an
    // error without a traceback is described by its type alone.
    for (nb::object tb = rt::getattr_or(error, "__traceback__", nb::none()); !tb.is_none(); tb = tb.attr("tb_next"))
        parts.append(nb::make_tuple(tb.attr("tb_frame").attr("f_code").attr("co_filename"), tb.attr("tb_lineno")));
    // A set member must be hashable, so the list is turned into a tuple.
    return nb::tuple(parts);
}

// A counter that was never set reads as 0, so the engine need not create it beforehand.
nb::object tally(nb::handle self, const char *name) { return rt::getattr_or(self, name, nb::int_(0)); }

}  // namespace

void count_strategy_evaluation(nb::handle self) {
    nb::setattr(self, "strategy_evaluations", tally(self, "strategy_evaluations") + nb::int_(1));
}

// The result is true for a fault met for the first time and false for a repeat. It is also true
// when the bookkeeping itself fails with an ordinary error, so that such a case is treated as news
// and not kept quiet.
bool count_strategy_error(nb::handle self, const std::string &line, nb::handle error) {
    try {
        nb::setattr(self, "strategy_errors", tally(self, "strategy_errors") + nb::int_(1));
        nb::object shown = text(line);
        // The first error is written once and then kept, while the last one is replaced on each
        // call.
        if (rt::getattr_or(self, "first_strategy_error", nb::none()).is_none())
            nb::setattr(self, "first_strategy_error", shown);
        nb::setattr(self, "last_strategy_error", shown);
        nb::object seen = rt::getattr_or(self, "_strategy_error_traces", nb::none());
        // Anything that is not a set, including the None of a first call, is replaced by a new set
        // that the engine then keeps.
        if (!PySet_Check(seen.ptr())) {
            seen = nb::set();
            nb::setattr(self, "_strategy_error_traces", seen);
        }
        nb::object signature = error_signature(error);
        // The counter and the last error are already updated by now, so a repeated fault still
        // counts as a failure.
        if (contains(seen, signature)) return false;
        if (PySet_Add(seen.ptr(), signature.ptr()) < 0) rt::throw_current();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return true;
}

void record_strategy_evaluations(nb::handle self) {
    nb::object done = tally(self, "strategy_evaluations");
    // A run that never asked its strategy records no event.
    if (!truthy(done)) return;
    nb::object failed = tally(self, "strategy_errors");
    // Of 10 evaluations, 0 failures gives info, 3 gives warning and 10 gives error.
    const char *level = !truthy(failed) ? "info" : compare(failed, done, Py_GE) ? "error" : "warning";
    self.attr("_log_system_event")("event"_a = "strategy_evaluations",
                                   "message"_a = text(fmt(done) + " evaluations, " + fmt(failed) + " failed"),
                                   "level"_a = level, "evaluations"_a = done, "failed"_a = failed,
                                   "first_error"_a = rt::getattr_or(self, "first_strategy_error", nb::none()));
}

void define_module_functions(nb::module_ &m) {
    m.attr("_empty_intraday_frame") = rt::signed_function(
        nb::cpp_function(empty_intraday_frame, nb::name("_empty_intraday_frame")), "_empty_intraday_frame", {}, 0,
        nb::tuple(), kModule,
        "A new empty intraday frame with the typed columns ts (datetime64[ns]), price and volume (float64).");
    m.attr("_as_series") = rt::signed_function(
        nb::cpp_function(as_series, nb::name("_as_series"), "value"_a.none()), "_as_series", {"value"}, 1,
        nb::tuple(), kModule, "`value` itself, typed as a pandas Series for the reader; nothing is converted.");
}

CYCLOMAT_MEMBERS(state_members) {
    nb::object none = nb::none();
    // In these registrations the number after the parameter names counts those without a default,
    // and the tuple after it holds the defaults: here two are required and prices defaults to
    // None. Keep the names, the count, the tuple and the binding arguments in step when a
    // signature changes.
    members.method("_build_positions_snapshot",
                   "Report rows {symbol, qty, avg_cost, current_price, market_value, unrealized_pnl} of the long "
                   "positions, valued at `prices` (average cost when a symbol has none), with the total market "
                   "value and total unrealized PnL: (rows, total_value, total_unrealized).",
                   {"self", "summary_positions", "prices"}, 2, nb::make_tuple(none), build_positions_snapshot,
                   "self"_a, "summary_positions"_a.none(), "prices"_a.none() = none);
    members.method("_refresh_session_baseline",
                   "Take the session's starting equity from the ledger; with reset_session_metrics_on_warm_start "
                   "also reset the metrics baseline and record the event.",
                   {"self"}, 1, nb::tuple(), refresh_session_baseline, "self"_a);
    members.method("_reset_metrics_snapshot",
                   "Set the PnL baseline (equity, cash, unrealized_pnl, realized_pnl) from a portfolio summary.",
                   {"self", "summary"}, 2, nb::tuple(), reset_metrics_snapshot, "self"_a, "summary"_a.none());
    members.method("_validate_data_source",
                   "RuntimeError (\"ARCHITECTURE VIOLATION: ...\") unless a LIVE engine takes its data from a "
                   "WebSocketStreamProvider; other modes pass.",
                   {"self"}, 1, nb::tuple(), validate_data_source, "self"_a);
    members.method("_current_trade_count", "The number of trades the ledger holds; 0 when it cannot tell.",
                   {"self"}, 1, nb::tuple(), current_trade_count, "self"_a);
}

}  // namespace talvex::cyclomat
