// The stream road's bar intervals: the count of closed bar intervals that the
// cycle limit reads, and the run's CSV records of that road (one trades row
// per fill, one metrics row per interval, whose valuation is also recorded as
// a point of the ledger's equity history), written by the batch road's writer.
//
// An interval is the bars of the engine's symbols that share one bar time; it
// opens with the first of them and closes when every symbol of the engine has
// closed its bar of that time, when a bar of a later time arrives, or when the
// run ends. With a limit of N intervals the run stops right after the N-th
// closes: a bar of a later time is then neither counted nor handed to the
// strategy, so no order is filled beyond the limit.
//
// The state of one run lives in the engine's `_stream_run` dictionary.
#include "engine.hpp"

namespace talvex::cyclomat {

namespace {

constexpr const char *kRun = "_stream_run";

// The state of the current stream run, or an invalid object outside one.
nb::object run_state(nb::handle self) {
    nb::object run = rt::getattr_or(self, kRun, nb::none());
    return PyDict_Check(run.ptr()) ? run : nb::object();
}

double tally(nb::handle run, const char *key) { return to_float(nb::borrow(run)[key]); }

void reset_tallies(nb::handle run) {
    run[nb::str("fees")] = nb::float_(0.0);
    run[nb::str("slippage_weighted")] = nb::float_(0.0);
    run[nb::str("slippage_quantity")] = nb::float_(0.0);
}

// The prices an interval's metrics row is valued at: the stream's latest
// prices, else the last prices the engine saw.
nb::object valuation_prices(nb::handle self) {
    nb::object latest = rt::getattr_opt(self.attr("service"), "get_latest_prices");
    nb::object prices = latest.is_valid() ? latest() : nb::object(self.attr("_last_seen_price"));
    return usable_prices(prices);
}

// The metrics row of the open interval; the records never stop the stream.
void close_interval(nb::handle self, nb::handle run) {
    if (!truthy(run["open"])) return;
    run[nb::str("open")] = nb::bool_(false);
    try {
        nb::object when = run["interval"];
        nb::object prices = valuation_prices(self);
        nb::object portfolio = self.attr("portfolio");
        // The interval's valuation is a point of the equity history, as a
        // batch cycle's is: the drawdown and the other figures read from that
        // history follow the equity the rows show from the first interval on.
        portfolio.attr("revalue_and_snapshot")(when, prices);
        nb::object metrics = G.get("compute_portfolio_metrics")(portfolio, "timestamp"_a = when,
                                                                "latest_prices"_a = prices,
                                                                "initial_capital"_a = self.attr("_initial_capital"));
        nb::object closing = portfolio.attr("get_summary")(prices);
        auto snap = nb::borrow<nb::tuple>(self.attr("_build_positions_snapshot")(closing.attr("positions"), prices));
        double positions_value = to_float(snap[1]);
        double cash = to_float(closing.attr("cash"));
        double quantity = tally(run, "slippage_quantity");
        double avg_slippage = quantity != 0.0 ? tally(run, "slippage_weighted") / quantity : 0.0;
        write_metrics_row(self, when, trade_metrics(metrics), cash + positions_value, cash, positions_value,
                          to_float(snap[2]), closing.attr("realized_pnl"), tally(run, "fees"), avg_slippage, snap[0]);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Metrics CSV row not written: " + str_of(e.value()));
    }
    reset_tallies(run);
}

// The limit is reached: no further bar is handed on, and the run's wait ends.
void reach_limit(nb::handle self, nb::handle run) {
    run[nb::str("limit_reached")] = nb::bool_(true);
    log_line("Reached max_cycles (" + fmt(run["max_cycles"]) + "). Stopping.");
    nb::setattr(self, "is_running", nb::bool_(false));
}

// As on the batch road, the limit is checked once an interval has run: a limit
// below one still lets the first interval run.
bool at_limit(nb::handle run) {
    nb::object limit = run["max_cycles"];
    nb::object cycles = run["cycles"];
    return !limit.is_none() && compare(cycles, nb::int_(1), Py_GE) && compare(cycles, limit, Py_GE);
}

}  // namespace

void stream_run_begin(nb::handle self, nb::handle max_cycles) {
    nb::dict run;
    run["cycles"] = nb::int_(0);
    run["max_cycles"] = max_cycles;
    run["interval"] = nb::none();
    run["closed"] = nb::set();
    run["open"] = nb::bool_(false);
    run["limit_reached"] = nb::bool_(false);
    reset_tallies(run);
    nb::setattr(self, kRun, run);
}

bool stream_bar_admitted(nb::handle self, nb::handle bar) {
    nb::object run = run_state(self);
    if (!run.is_valid()) return true;
    if (truthy(run["limit_reached"])) return false;
    nb::object when = bar.attr("timestamp");
    nb::object current = run["interval"];
    if (current.is_none() || compare(when, current, Py_GT)) {
        close_interval(self, run);
        if (at_limit(run)) {
            reach_limit(self, run);
            return false;
        }
        run["cycles"] = nb::int_(nb::cast<long long>(run["cycles"]) + 1);
        run["interval"] = when;
        run["closed"] = nb::set();
        run["open"] = nb::bool_(true);
    }
    if (compare(when, run["interval"], Py_EQ)) nb::borrow<nb::set>(run["closed"]).add(bar.attr("symbol").attr("upper")());
    return true;
}

void stream_bar_handled(nb::handle self) {
    nb::object run = run_state(self);
    if (!run.is_valid() || truthy(run["limit_reached"]) || !truthy(run["open"])) return;
    nb::object closed = run["closed"];
    for (nb::handle symbol : self.attr("symbols"))
        if (!contains(closed, symbol)) return;
    close_interval(self, run);
    if (at_limit(run)) reach_limit(self, run);
}

nb::object stream_run_end(nb::handle self) {
    nb::object run = run_state(self);
    if (!run.is_valid()) return nb::none();
    close_interval(self, run);
    nb::setattr(self, kRun, nb::none());
    return run;
}

void record_stream_fill(nb::handle self, nb::handle ts, nb::handle symbol, nb::handle side, nb::handle quantity,
                        double price, nb::handle trade, double commission, double slippage_bps,
                        double slippage_value) {
    nb::object run = run_state(self);
    if (run.is_valid()) {
        double shares = to_float(quantity);
        run[nb::str("fees")] = nb::float_(tally(run, "fees") + commission);
        run[nb::str("slippage_weighted")] = nb::float_(tally(run, "slippage_weighted") + slippage_bps * shares);
        run[nb::str("slippage_quantity")] = nb::float_(tally(run, "slippage_quantity") + shares);
    }
    write_trade_row(self, ts, symbol, side, quantity, price, trade, slippage_value);
}

void write_trade_row(nb::handle self, nb::handle ts, nb::handle symbol, nb::handle side, nb::handle quantity,
                     double price, nb::handle trade, double slippage_value) {
    try {
        FillValuation after = value_after_fill(self, symbol, price);
        self.attr("csv_writer").attr("write_trade")(
            "timestamp"_a = ts, "symbol"_a = symbol, "side"_a = side, "quantity"_a = quantity,
            "price"_a = price, "realized_pnl"_a = to_float(trade.attr("pnl_realized")), "cash_after"_a = after.cash,
            "equity_after"_a = after.equity, "slippage_value"_a = slippage_value);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Trades CSV row not written: " + str_of(e.value()));
    }
}

}  // namespace talvex::cyclomat
