// The stream road's trading: at every bar close of the market stream provider
// the strategy sees the symbol's bar history and the orders it queues are
// filled at once through `execute_order`; every tick revalues the local books
// at the provider's mark prices unless the backend keeps the books. Bars of
// symbols the engine does not trade are ignored (their ticks still revalue
// the books), and so is every bar past the run's cycle limit. The first
// evaluation on bars the provider already holds (seeded history) runs the same
// per-symbol strategy step before the first live bar closes.
//
// No handler lets an ordinary error reach the provider: a failing bar, order
// or tick is reported and the stream goes on. Every evaluation of the
// strategy, and every one that failed, is counted for the run's result and
// told to the run's dashboard.
#include "engine.hpp"

#include "core/consolefmt.hpp"
#include "rt/kwcall.hpp"

namespace talvex::cyclomat {

namespace {

namespace cf = core::consolefmt;

constexpr const char *kBarCloseSource = "strategy_bar_close";

// A console line with the traceback of `error`: log_line(line, exc_info=True)
// with `error` as the exception being handled, as inside an except block.
void log_line_exc(const std::string &line, nb::handle error) {
    rt::HandlingException handling(error);
    G.get("log_line")(text(line), "exc_info"_a = true);
}

// Rows of a bar-history frame; a missing history has none.
size_t bar_count(nb::handle history) { return history.is_none() ? 0 : nb::len(history); }

// An order's refusal as `execute_order` answers it ({"success": False, "error": ...}),
// or invalid when the answer is not a refusal.
nb::object refusal_of(nb::handle result) {
    if (!PyDict_Check(result.ptr())) return nb::object();
    PyObject *ok = PyDict_GetItemString(result.ptr(), "success");
    if (!ok) return nb::object();
    int truth = PyObject_IsTrue(ok);
    if (truth < 0) rt::throw_current();
    if (truth) return nb::object();
    PyObject *error = PyDict_GetItemString(result.ptr(), "error");
    return error ? nb::borrow(error) : nb::object(nb::str("refused"));
}

// "<side> <quantity> <symbol>" of an order for a console line; the symbol
// alone when the order does not tell the rest.
std::string describe(nb::handle order, nb::handle order_symbol) {
    try {
        nb::object side = get_key(order, CYCLOMAT_KEY("side"), nb::str("BUY"));
        nb::object quantity = get_key(order, CYCLOMAT_KEY("quantity"), nb::int_(0));
        return fmt(side) + " " + fmt(quantity) + " " + str_of(order_symbol);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return str_of(order_symbol);
    }
}

// One evaluation of the strategy at a bar close (the body of
// `_execute_strategy_for_symbol`): counted, its orders filled, its failure
// counted and printed.
void evaluate_at_bar_close(nb::handle self, nb::handle symbol, nb::handle df, nb::handle timestamp) {
    static const rt::KwNames kOrder{"symbol", "side", "quantity", "execution_timestamp", "source"};
    count_strategy_evaluation(self);
    try {
        nb::object strategy = self.attr(CYCLOMAT_KEY("strategy"));
        nb::object on_data = rt::getattr_opt(strategy, "on_data");
        if (on_data.is_valid()) {
            nb::dict frames;
            frames[symbol] = df;
            on_data(frames);
        }
        nb::object orders = strategy.attr(CYCLOMAT_KEY("get_orders"))();
        if (orders.is_none() || !truthy(orders)) return;
        nb::object bar_symbol = symbol.attr("upper")();
        nb::object empty = nb::str(""), buy = nb::str("BUY"), zero = nb::int_(0);
        nb::object source = nb::str(kBarCloseSource);
        for (nb::handle order : orders) {
            nb::object raw_symbol = get_key(order, CYCLOMAT_KEY("symbol"), empty);
            if (!PyUnicode_Check(raw_symbol.ptr()))
                rt::raise_type_error("order symbol must be text, not " + rt::py_type_name(raw_symbol));
            nb::object order_symbol = raw_symbol.attr("upper")();
            if (!order_symbol.equal(bar_symbol) && rt::getattr_opt(strategy, "symbols").is_valid()) {
                log_line("⏭️  Strategy order " + describe(order, order_symbol) + " dropped at the " + str_of(symbol) +
                         " bar close: not this bar's symbol");
                continue;
            }
            try {
                nb::object side = get_key(order, CYCLOMAT_KEY("side"), buy);
                nb::object quantity = get_key(order, CYCLOMAT_KEY("quantity"), zero);
                nb::object result = kOrder.call(self.attr(CYCLOMAT_KEY("execute_order")), {},
                                                {order_symbol, side, quantity, timestamp, source});
                nb::object refused = refusal_of(result);
                if (refused.is_valid())
                    log_line("⚠️ Strategy order refused for " + str_of(order_symbol) + " (" + fmt(side) + " " +
                             fmt(quantity) + "): " + str_of(refused));
            } catch (nb::python_error &e) {
                if (!rt::is_ordinary(e)) throw;
                log_line_exc("Failed to execute strategy order for " + str_of(order_symbol) + ": " + str_of(e.value()),
                             e.value());
            }
        }
        strategy.attr(CYCLOMAT_KEY("clear_orders"))();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        std::string line = "Strategy execution error for " + str_of(symbol) + ": " + str_of(e.value());
        // A strategy that fails on every bar repeats one fault: its traceback
        // is shown the first time, each repeat is the line alone.
        if (count_strategy_error(self, line, e.value()))
            log_line_exc(line, e.value());
        else
            log_line(line);
    }
}

// Every evaluation, failed or not, tells the dashboard that the run goes on,
// at which bar, and how many of its evaluations failed so far.
void execute_strategy_for_symbol(nb::handle self, nb::handle symbol, nb::handle df, nb::handle timestamp) {
    evaluate_at_bar_close(self, symbol, df, timestamp);
    publish_run_state(self, timestamp, "running");
}

// Whether the engine trades `symbol`: the stream carries every symbol the
// backend streams, the engine acts on its own only.
bool own_symbol(nb::handle self, nb::handle symbol) {
    if (!PyUnicode_Check(symbol.ptr())) return false;
    return contains(self.attr(CYCLOMAT_KEY("symbols")), symbol.attr(CYCLOMAT_KEY("upper"))());
}

void on_websocket_bar_close(nb::handle self, nb::handle bar) {
    try {
        nb::object symbol = bar.attr("symbol");
        if (!own_symbol(self, symbol) || !stream_bar_admitted(self, bar)) return;
        nb::object history = self.attr("service").attr("get_bar_history")(symbol);
        std::string when = fmt(bar.attr("timestamp"), "%Y-%m-%d %H:%M:%S UTC");
        size_t count = bar_count(history);
        std::string name = str_of(symbol);
        log_line("📊 Bar closed: " + name + " @ " + when + " | OHLC: " + fmt(bar.attr("open"), ".2f") + "/" +
                 fmt(bar.attr("high"), ".2f") + "/" + fmt(bar.attr("low"), ".2f") + "/" +
                 fmt(bar.attr("close"), ".2f") + " | V:" + fmt(bar.attr("volume"), ",") +
                 " | Total bars: " + std::to_string(count) + " | Source: WebSocket (aggregated from ticks)");
        if (count > 0)
            self.attr("_execute_strategy_for_symbol")(symbol, history, bar.attr("timestamp"));
        else
            log_line("⚠️  " + name + ": No bar history available yet (first bar)");
        stream_bar_handled(self);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::object error = nb::borrow(e.value());
        nb::object name = rt::getattr_or(bar, "symbol", nb::str("<unknown>"));
        log_line_exc("❌ Error handling bar close for " + str_of(name) + ": " + str_of(error), error);
    }
}

void on_backend_heartbeat_tick(nb::handle self, nb::handle) {
    try {
        if (truthy(self.attr(CYCLOMAT_KEY("_backend_is_source_of_truth"))())) return;
        nb::object service = self.attr(CYCLOMAT_KEY("service"));
        nb::object get_mtm = rt::getattr_opt(service, "get_mtm_prices");
        if (!get_mtm.is_valid()) return;
        nb::object marks = get_mtm();
        if (!truthy(marks)) return;
        // A mark that is no price (zero, negative, not finite) leaves its holding
        // at its last valuation.
        nb::object prices = usable_prices(marks);
        if (nb::len(prices) == 0) return;
        self.attr(CYCLOMAT_KEY("portfolio")).attr(CYCLOMAT_KEY("revalue_and_snapshot"))(G.get("now_tz")(), prices);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        G.get("logger").attr("debug")("Heartbeat revalue skipped: %s", e.value());
    }
}

// The execution time of a seeded run: the frame's last "timestamp" as a plain
// date-time, else the current exchange time.
nb::object seeded_execution_time(nb::handle history) {
    nb::object columns = history.attr("columns");
    if (!contains(columns, nb::str("timestamp"))) return G.get("now_tz")();
    nb::object last = history["timestamp"].attr("iloc")[nb::int_(-1)];
    nb::object stamp = G.get("pd").attr("to_datetime")(last);
    nb::object plain = rt::getattr_opt(stamp, "to_pydatetime");
    return plain.is_valid() ? plain() : stamp;
}

void evaluate_strategy_with_seeded_data(nb::handle self) {
    if (!truthy(self.attr("_using_websocket"))) return;
    nb::object service = self.attr("service");
    if (!rt::getattr_opt(service, "get_bar_history").is_valid()) return;
    const std::string rule = cf::rule('=');
    log_line("\n" + rule);
    log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
    log_line(rule);
    long evaluated = 0, skipped = 0;
    for (nb::handle symbol : self.attr("symbols")) {
        std::string name = str_of(symbol);
        try {
            nb::object history = service.attr("get_bar_history")(symbol);
            size_t rows = bar_count(history);
            if (rows == 0) {
                ++skipped;
                log_line("  ⏭️  " + name + ": No historical bars (will wait for WebSocket bars)");
                continue;
            }
            log_line("  📊 " + name + ": " + std::to_string(rows) + " bar(s) available");
            nb::object when = seeded_execution_time(history);
            self.attr("_execute_strategy_for_symbol")(symbol, history, when);
            ++evaluated;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            ++skipped;
            log_line("  ❌ " + name + ": Error during initial evaluation: " + str_of(e.value()));
        }
    }
    log_line(rule);
    if (evaluated > 0) {
        log_line("✅ Initial evaluation complete: " + std::to_string(evaluated) + " symbol(s) evaluated");
        log_line("⏭️  Skipped: " + std::to_string(skipped) + " symbol(s) (no historical data)");
        log_line("📊 Strategy will now react to live WebSocket bar close events");
    } else {
        log_line("ℹ️  No symbols evaluated (no seeded historical data)");
        log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
    }
    log_line(rule + "\n");
}

}  // namespace

CYCLOMAT_MEMBERS(barclose_members) {
    members.method("_on_backend_heartbeat_tick",
                   "Revalue the local books at the stream provider's mark prices on every tick, unless the backend "
                   "is the source of truth. Errors are logged at debug level, never raised.",
                   {"self", "tick"}, 2, nb::tuple(), on_backend_heartbeat_tick, "self"_a, "tick"_a.none());
    members.method("_on_websocket_bar_close",
                   "Handle one closed bar of the stream provider: print it and run the strategy on the symbol's "
                   "bar history. Errors are printed, never raised.",
                   {"self", "bar"}, 2, nb::tuple(), on_websocket_bar_close, "self"_a, "bar"_a.none());
    members.method("_evaluate_strategy_with_seeded_data",
                   "Run the strategy once on the bars the stream provider already holds for each symbol, before "
                   "the first live bar closes, and print the outcome.",
                   {"self"}, 1, nb::tuple(), evaluate_strategy_with_seeded_data, "self"_a);
    members.method("_execute_strategy_for_symbol",
                   "Show the strategy the symbol's bar history, fill the orders it queued through execute_order "
                   "(source \"strategy_bar_close\") and clear its queue. Counts the evaluation; errors are counted and "
                   "printed (the traceback once per distinct fault), never raised. The run's state then goes to the "
                   "in-process push (the dashboard).",
                   {"self", "symbol", "df", "timestamp"}, 4, nb::tuple(), execute_strategy_for_symbol, "self"_a,
                   "symbol"_a.none(), "df"_a.none(), "timestamp"_a.none());
}

}  // namespace talvex::cyclomat
