// Batch summaries: the engine's record, per symbol and cycle, of the trades it
// looked at -- the day's running VWAP, its drift since the symbol's previous
// summary and the bias that drift gives -- and, later, of what it decided and
// filled. The arithmetic runs on the frame's numeric buffers.
#include "engine.hpp"

#include "core/engine_math.hpp"
#include "rt/frames.hpp"
#include "rt/mapget.hpp"

namespace talvex::cyclomat {

namespace {

namespace em = core::engine;

// None passes the binding but has no isoformat, so a missing window bound throws here before any
// summary exists.
nb::object iso(nb::handle when) { return nb::borrow(when).attr("isoformat")(); }

// The fifteen base keys with the values of a window with trades.
nb::dict base_summary(nb::handle symbol, nb::handle start, nb::handle end) {
    // Each call builds a fresh dict, so callers may overwrite keys freely; the shared none and
    // hold objects are immutable.
    nb::dict s;
    nb::object none = nb::none();
    nb::object hold = nb::str("HOLD");
    s["symbol"] = symbol;
    s["window_start"] = iso(start);
    s["window_end"] = iso(end);
    s["status"] = "ok";
    s["bias"] = "NEUTRAL";
    s["delta_pct"] = nb::float_(0.0);
    s["total_volume"] = nb::float_(0.0);
    s["trades"] = nb::int_(0);
    s["vwap"] = none;
    // Neither builder below changes the signal, side, quantity or execution price, so a new
    // summary always carries these neutral values.
    s["strategy_signal"] = hold;
    s["execution_side"] = hold;
    s["executed_qty"] = nb::int_(0);
    s["execution_price"] = none;
    s["note"] = "";
    s["last_price"] = none;
    return s;
}

// Leaves _last_vwap alone, so after a gap the next window with trades still measures its drift
// from the last VWAP stored before it.
nb::object summarize_empty_batch(nb::handle self, nb::handle symbol, nb::handle cycle_start, nb::handle cycle_end) {
    nb::dict s = base_summary(symbol, cycle_start, cycle_end);
    s["status"] = "no_data";
    s["note"] = "no trades in window";
    return s;
}

nb::object summarize_batch(nb::handle self, nb::handle symbol, nb::handle batch_df, nb::handle cycle_start,
                           nb::handle cycle_end) {
    nb::dict s = base_summary(symbol, cycle_start, cycle_end);
    // An empty frame returns before the price columns are read and before _last_vwap is written.
    // This summary keeps the empty note and has no first_price key.
    if (nb::len(batch_df) == 0) {
        s["status"] = "no_trades";
        return s;
    }
    rt::pd::FrameDoubles prices(batch_df, "price"), volumes(batch_df, "volume");
    // The shorter column bounds the pass, so no index runs past either buffer: 5 prices and 4
    // volumes give n = 4.
    size_t n = prices.size() < volumes.size() ? prices.size() : volumes.size();
    em::BatchTotals totals = em::batch_totals(prices, volumes, n);
    double vwap = em::vwap(totals);

    nb::object last_vwap = self.attr("_last_vwap");
    nb::object prev = last_vwap.attr("get")(symbol);
    // The 0.0 is only a filler; the flag passed to drift_pct tells a symbol without history from
    // one whose stored VWAP is 0.0.
    double prev_vwap = prev.is_none() ? 0.0 : to_float(prev);
    double delta = em::drift_pct(vwap, !prev.is_none(), prev_vwap, totals.first_price, totals.last_price);
    double threshold = to_float(self.attr("config").attr("bias_threshold_pct"));
    // Stored only after the old value has been read, or the drift would compare the VWAP with
    // itself. A second call on the same frame does exactly that, so summarize each window once. A
    // throw further up leaves the old entry in place.
    last_vwap[symbol] = nb::float_(vwap);

    s["bias"] = em::bias_text(em::bias_of(delta, threshold));
    s["delta_pct"] = nb::float_(delta);
    s["total_volume"] = nb::float_(totals.volume);
    // Counts the frame's rows, not n.
    s["trades"] = nb::int_(nb::len(batch_df));
    s["vwap"] = nb::float_(vwap);
    s["last_price"] = nb::float_(totals.last_price);
    s["first_price"] = nb::float_(totals.first_price);
    return s;
}

}  // namespace

CYCLOMAT_MEMBERS(batch_members) {
    members.method("_summarize_empty_batch",
                   "The batch summary of a window without any trades: status \"no_data\", note \"no trades in "
                   "window\", neutral values elsewhere.",
                   {"self", "symbol", "cycle_start", "cycle_end"}, 4, nb::tuple(), summarize_empty_batch, "self"_a,
                   "symbol"_a.none(), "cycle_start"_a.none(), "cycle_end"_a.none());
    // The argument annotations bind by position, so their order must follow the C++ parameters.
    members.method("_summarize_batch",
                   "The batch summary of an intraday frame: total volume, VWAP, first and last price, the drift "
                   "in percent (against the symbol's previous VWAP, else first to last price) and the bias it "
                   "gives against config.bias_threshold_pct. Remembers the VWAP in _last_vwap.",
                   {"self", "symbol", "batch_df", "cycle_start", "cycle_end"}, 5, nb::tuple(), summarize_batch,
                   "self"_a, "symbol"_a.none(), "batch_df"_a.none(), "cycle_start"_a.none(), "cycle_end"_a.none());
}

}  // namespace talvex::cyclomat
