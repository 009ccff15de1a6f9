// Paper fills. Two roads lead an order into the ledger:
// - the signal fill of a batch pass (`_execute_signal`) fills a sized signal
//   at its signal price plus slippage against the pass's own books (held
//   quantity per symbol and a cash bucket), so later symbols of the pass see
//   what earlier fills left; refusals are notes in the batch summary;
// - order execution (`execute_order`, and `execute_immediate` for the SDK)
//   fills any order at a given price or at a discovered price marked to the
//   ask or bid, checks it against the ledger's summary and answers an order
//   result; refusals are results, never exceptions.
// Neither road lets cash go below zero: a BUY whose one lot is not
// affordable is refused rather than handed to the ledger. After a fill the
// ledger has booked come its paper-log entry and then the saved paper
// account, so a kill between the steps leaves the later files behind the
// ledger, never ahead of it (construction catches them up).
#include "engine.hpp"

#include "core/engine_math.hpp"
#include "rt/kwcall.hpp"
#include "rt/mapget.hpp"

#include <cmath>
#include <optional>

namespace talvex::cyclomat {

namespace {

namespace em = core::engine;

// A cost setting: zero, empty or None counts as 0.0.
double cost_setting(nb::handle value) { return truthy(value) ? to_float(value) : 0.0; }

// Every sizing or order call reads these settings from the config again, so a changed setting
// counts from the next call on and is never held across fills.
struct FillSettings {
    double bps, per_share, rate;
    bool allow_short;
    // The smallest unit a BUY is sized in, derived from the config's min_lot. The SELL branches
    // below do not round to it.
    int64_t lot;
};

FillSettings fill_settings(nb::handle self) {
    nb::object config = self.attr(CYCLOMAT_KEY("config"));
    return {cost_setting(config.attr(CYCLOMAT_KEY("slippage_bps"))),
            cost_setting(config.attr(CYCLOMAT_KEY("commission_per_share"))),
            cost_setting(config.attr(CYCLOMAT_KEY("commission_pct_notional"))),
            truthy(config.attr(CYCLOMAT_KEY("allow_short"))),
            em::lot_of(rt::arg_int("min_lot", config.attr(CYCLOMAT_KEY("min_lot"))))};
}

// PyLong_FromDouble drops the fraction (7.9 becomes 7) and raises on NaN or an infinity. That
// pending Python error is turned into a C++ exception here, so no caller sees an empty object.
nb::object as_int(double v) {
    nb::object out = nb::steal(PyLong_FromDouble(v));
    if (!out.is_valid()) rt::throw_current();
    return out;
}

// The overload for Python numbers also cuts toward zero, so a holding of 12.5 becomes 12 and one
// of -0.5 becomes 0. Callers that need shares to sell must test the result again.
nb::object as_int(nb::handle v) {
    nb::object out = nb::steal(PyNumber_Long(v.ptr()));
    if (!out.is_valid()) rt::throw_current();
    return out;
}

// A ValueError from the ledger is read as a refused trade and becomes a note or an error result.
// Both fill roads pass every other exception on, since it says nothing about the order.
bool is_value_error(const nb::python_error &e) { return e.matches(PyExc_ValueError); }

// The quantity the ledger summary holds of SYMBOL (0 without a position).
nb::object held_in(nb::handle summary, nb::handle symbol) {
    // SYMBOL has to be in upper case already, because only the position's own symbol is
    // upper-cased for the comparison. The first matching position decides.
    nb::object none = nb::none();
    for (nb::handle position : summary.attr(CYCLOMAT_KEY("positions"))) {
        nb::object sym = rt::mapping_get(position, "symbol", none);
        if (compare(sym.attr(CYCLOMAT_KEY("upper"))(), symbol, Py_EQ))
            return rt::mapping_get(position, "qty", nb::int_(0));
    }
    // An integer zero instead of None lets callers compare and subtract the holding without a
    // separate test.
    return nb::int_(0);
}

// Asks the ledger how many shares the cash covers, with fees and slippage counted in. The slippage
// is an argument of its own because callers pass the value already signed for the order's side,
// not the configured fs.bps. The answer stays a Python object so that it can be compared before it
// is converted.
nb::object affordable_quantity(nb::handle self, double price, const FillSettings &fs, double slip, double cash) {
    // The names are built once and kept for later calls. They pair with the values by position, so
    // a new argument must go into both lists at the same place.
    static const rt::KwNames kNames{"price", "fees_per_share", "fees_pct_notional", "slippage_bps", "available_cash"};
    nb::object fn = self.attr(CYCLOMAT_KEY("portfolio")).attr(CYCLOMAT_KEY("calculate_affordable_quantity"));
    return kNames.call(fn, {nb::float_(price), nb::float_(fs.per_share), nb::float_(fs.rate), nb::float_(slip),
                            nb::float_(cash)});
}

// Books the trade in the ledger, the step that every other record of the fill has to follow. The
// price is the fill price after slippage, and the slippage goes along as a separate figure. Errors
// are not caught here: each caller decides what a refusal looks like.
nb::object record_trade(nb::handle self, nb::handle ts, nb::handle symbol, nb::handle side, nb::handle quantity,
                        double price, double fees, double slip) {
    static const rt::KwNames kNames{"ts", "symbol", "side", "quantity", "price", "fees", "slippage_bps"};
    nb::object fn = self.attr(CYCLOMAT_KEY("portfolio")).attr(CYCLOMAT_KEY("record_trade"));
    return kNames.call(fn, {ts, symbol, side, quantity, nb::float_(price), nb::float_(fees), nb::float_(slip)});
}

// One row for the paper log, gathered by the caller. The handle members own nothing, so the
// objects behind them must outlive the log_paper_trade call; the nb::object members hold their own
// references.
struct PaperTrade {
    nb::handle ts, symbol, side, quantity;
    double price, notional, commission, slippage_value;
    // Only the two "after" values may stay unset. The "before" values cannot be recovered once the
    // ledger has booked the fill, so callers must always supply them.
    nb::object cash_before, cash_after, position_before, position_after;  // unset: taken from the ledger after the fill
    nb::handle trade;
};

}  // namespace

// Call this after the ledger has booked the fill, since the summary is read afresh. Equity is the
// cash plus the second item of the positions snapshot, and the unrealized figure is its third:
// cash 400 with a second item of 600 gives equity 1000.
FillValuation value_after_fill(nb::handle self, nb::handle symbol, double price) {
    nb::object post = self.attr(CYCLOMAT_KEY("portfolio")).attr(CYCLOMAT_KEY("get_summary"))();
    // Working on a copy keeps this valuation from changing the shared last seen prices; the fill
    // price replaces the symbol's entry in the copy alone.
    nb::object prices = self.attr(CYCLOMAT_KEY("_last_seen_price")).attr(CYCLOMAT_KEY("copy"))();
    prices[symbol] = nb::float_(price);
    nb::object positions = post.attr(CYCLOMAT_KEY("positions"));
    nb::object snap = self.attr(CYCLOMAT_KEY("_build_positions_snapshot"))(positions, prices);
    double cash = to_float(post.attr(CYCLOMAT_KEY("cash")));
    return {post, cash, cash + to_float(snap[1]), to_float(snap[2])};
}

// Decides quantity, fill price and costs without touching the books or the ledger; book_signal
// applies the outcome later. A set note means refusal and leaves the quantity unset, so callers
// must test the note first. A BUY reads only the cash bucket and a SELL only the held positions.
SignalSize size_signal(nb::handle self, nb::handle snapshot, nb::handle positions, nb::handle cash_bucket) {
    SignalSize s;
    nb::object side = snapshot.attr(CYCLOMAT_KEY("side"));
    // The comparison is exact, so only the upper-case words count as a signal. Anything else, None
    // included, ends as no_signal before the config or a price is read.
    s.buy = compare(side, nb::str("BUY"), Py_EQ);
    if (!s.buy && !compare(side, nb::str("SELL"), Py_EQ)) {
        s.note = "no_signal";
        return s;
    }
    FillSettings fs = fill_settings(self);
    s.price = to_float(snapshot.attr(CYCLOMAT_KEY("signal_price")));
    s.slip = em::signed_slippage(fs.bps, s.buy);
    s.fill = em::slipped(s.price, s.slip);
    // Kept as a positive amount per share whichever way the slippage moves the price: 100.0 filled
    // at 99.9 or at 100.1 gives about 0.1.
    s.slippage_value = std::fabs(s.fill - s.price);
    long long target = rt::arg_int("target_qty", snapshot.attr(CYCLOMAT_KEY("target_qty")));
    // A signal asks for at least one share: a target of 0 or -5 becomes 1, while 25 stays 25. It
    // is stored before the cash and position tests, so the summary can show the wish even when the
    // order is refused.
    s.requested = nb::int_(target > 1 ? target : 1);

    nb::object zero = nb::int_(0);
    if (s.buy) {
        // The bucket holds what earlier fills of the pass have left, not the ledger's own cash,
        // and a missing entry counts as no cash.
        double cash = to_float(cash_bucket.attr("get")("value", nb::float_(0.0)));
        nb::object affordable = affordable_quantity(self, s.price, fs, s.slip, cash);
        if (compare(affordable, zero, Py_LE)) {
            s.note = "insufficient_cash";
            return s;
        }
        double can = to_float(affordable);
        double q = em::buy_quantity(to_float(s.requested), can, fs.lot);
        if (q > can) {  // not even one lot: cash would go negative
            s.note = "insufficient_cash";
            return s;
        }
        s.quantity = as_int(q);
    } else {
        // A symbol missing from the books counts as zero held, which leads to the same branch as a
        // negative holding.
        nb::object held = positions.attr("get")(snapshot.attr(CYCLOMAT_KEY("symbol")), zero);
        if (compare(held, zero, Py_LE)) {
            if (!fs.allow_short) {
                s.note = "no_position_to_sell";
                return s;
            }
            s.quantity = s.requested;  // a short sale
        } else {
            // A long position is closed whole: a SELL sized anew at another
            // price would leave shares behind, and they would block every
            // later BUY of the symbol. Where short sales are allowed the SELL
            // trades its own size, cut to the holding.
            nb::object quantity = held;
            // With short sales allowed, a request of 30 against 100 held sells 30, and a request
            // of 150 sells 100. The sale therefore stops at flat and does not turn a long position
            // short in one step.
            if (fs.allow_short && compare(s.requested, held, Py_LT)) quantity = s.requested;
            // A whole number held as a float, such as 50.0, is sold as the integer 50. A
            // fractional holding such as 12.5 keeps its fraction, so that closing it leaves
            // nothing behind.
            if (PyFloat_Check(quantity.ptr()) && std::floor(to_float(quantity)) == to_float(quantity))
                quantity = as_int(quantity);
            s.quantity = quantity;
        }
    }
    // Costs follow the fill price and the final quantity, not the signal price or the requested
    // size, so they match what the ledger is asked to book.
    em::Costs costs = em::costs(s.fill, to_float(s.quantity), fs.per_share, fs.rate);
    s.notional = costs.notional;
    s.commission = costs.commission;
    return s;
}

// Carries a sized signal into the pass's books. It must run only for a signal without a note,
// because a refused one has no quantity. With credit_sale false the shares leave the books but the
// proceeds are not added, so later BUYs of the pass cannot spend them.
void book_signal(const SignalSize &sized, nb::handle symbol, nb::handle positions, nb::handle cash_bucket,
                 bool credit_sale) {
    nb::object previous = positions.attr("get")(symbol, nb::int_(0));
    double before = to_float(cash_bucket.attr("get")("value", nb::float_(0.0)));
    if (sized.buy) {
        positions[symbol] = previous + sized.quantity;
        double left = before - sized.notional - sized.commission;
        // The floor keeps a small overshoot from leaving negative cash: 1000 less a notional of
        // 998 and a commission of 3 would be -1 and is stored as 0.
        cash_bucket["value"] = nb::float_(left > 0.0 ? left : 0.0);
    } else {
        // Nothing stops at zero here, so a short sale of 10 from an empty book leaves -10, which a
        // later signal of the pass sees as its holding.
        positions[symbol] = previous - sized.quantity;
        if (credit_sale) cash_bucket["value"] = nb::float_(before + sized.notional - sized.commission);
    }
}

namespace {

// The paper log's trade entry, valued at the last seen prices with the fill's
// own price for its symbol.
void log_paper_trade(nb::handle self, PaperTrade &t) {
    // Without a logger the function returns before the valuation, so the ledger summary and
    // positions snapshot are not computed for nothing.
    nb::object logger = rt::getattr_or(self, "_paper_logger", nb::none());
    if (!truthy(logger)) return;
    FillValuation after = value_after_fill(self, t.symbol, t.price);
    double cash = after.cash;
    // Values given by the caller win. The signal fill passes the pass's own books, while order
    // execution leaves these two unset and gets the ledger's state after the fill.
    if (!t.cash_after.is_valid()) t.cash_after = nb::float_(cash);
    if (!t.position_after.is_valid()) t.position_after = held_in(after.summary, t.symbol);
    // Fifteen names pair by position with the fifteen values below; a shifted entry would be
    // logged under the wrong name without any error.
    static const rt::KwNames kLogTrade{"timestamp",      "symbol",       "side",          "quantity",
                                       "price",          "cost",         "commission",    "cash_before",
                                       "cash_after",     "position_before", "position_after", "realized_pnl",
                                       "equity_after",   "unrealized_after", "slippage_value"};
    kLogTrade.call(logger.attr(CYCLOMAT_KEY("log_trade")),
                   {t.ts, t.symbol, t.side, t.quantity, nb::float_(t.price), nb::float_(t.notional),
                    nb::float_(t.commission), t.cash_before, t.cash_after, t.position_before, t.position_after,
                    nb::float_(to_float(t.trade.attr(CYCLOMAT_KEY("pnl_realized")))),
                    nb::float_(after.equity), nb::float_(after.unrealized),
                    nb::float_(t.slippage_value)});
}

// ---------------------------------------------------------------- signal fill

nb::dict signal_result(nb::handle summary, nb::handle trade, double commission, double slippage) {
    // The dictionary holds the caller's own summary object, not a copy, so notes and figures
    // written to the summary before or after show up in the result.
    nb::dict r;
    r["summary"] = summary;
    r["trade"] = trade;
    r["commission"] = nb::float_(commission);
    r["slippage_bps"] = nb::float_(slippage);
    return r;
}

// Sizes the signal, books it in the ledger, then updates the pass's books, the summary and the
// snapshot, and last writes the log and the saved account. The order matters: nothing of the
// pass's books changes until the ledger has accepted the trade, so a refused signal leaves cash
// and holdings as they were for the next symbol.
nb::object execute_signal(nb::handle self, nb::handle snapshot, nb::handle summary, nb::handle cycle_end,
                          nb::handle positions_snapshot, nb::handle cash_bucket) {
    // The checks come before the casts because nb::borrow takes the object as a dict without
    // testing its type.
    rt::check_dict("summary", summary);
    rt::check_dict("positions_snapshot", positions_snapshot);
    rt::check_dict("cash_bucket", cash_bucket);
    nb::dict books = nb::borrow<nb::dict>(positions_snapshot);
    nb::dict bucket = nb::borrow<nb::dict>(cash_bucket);
    nb::object none = nb::none();
    auto unfilled = [&](const std::string &note) {
        summary["note"] = text(note);
        return signal_result(summary, none, 0.0, 0.0);
    };

    nb::object symbol = snapshot.attr(CYCLOMAT_KEY("symbol"));
    nb::object side = snapshot.attr(CYCLOMAT_KEY("side"));
    // An empty or missing side is reported as HOLD, though the sizing itself still works from the
    // snapshot's own side.
    summary["execution_side"] = truthy(side) ? side : nb::object(nb::str("HOLD"));
    SignalSize sized = size_signal(self, snapshot, books, bucket);
    // A no_signal result has no requested size and leaves the key out; refusals for cash or
    // position still carry it.
    if (sized.requested.is_valid()) summary["requested_qty"] = sized.requested;
    if (sized.note) return unfilled(sized.note);
    nb::object quantity = sized.quantity;
    double signal_price = sized.price, fill = sized.fill, slip = sized.slip, slippage_value = sized.slippage_value;
    em::Costs costs{sized.notional, sized.commission};
    nb::object trade;
    try {
        trade = record_trade(self, cycle_end, symbol, side, quantity, fill, costs.commission, slip);
    } catch (nb::python_error &e) {
        if (!is_value_error(e)) throw;
        nb::object message = nb::str(e.value());
        // The ledger's message is brought into the form of the other notes: "Insufficient cash"
        // becomes "insufficient_cash". The system event keeps the message as it was worded.
        nb::object note = message.attr("lower")().attr("replace")(" ", "_");
        summary["note"] = note;
        self.attr("_log_system_event")("event"_a = "order_rejected", "message"_a = message, "level"_a = "warning",
                                       "symbol"_a = symbol, "side"_a = side);
        return signal_result(summary, none, 0.0, 0.0);
    }

    // Holding and cash must be read before book_signal overwrites them, because the log entry
    // needs the state on both sides of the fill.
    nb::object previous = books.get(symbol, nb::int_(0));
    nb::object cash_before = nb::float_(to_float(bucket.get("value", nb::float_(0.0))));
    book_signal(sized, symbol, books, bucket, true);
    nb::object position_after = books[symbol];

    summary["executed_qty"] = quantity;
    summary["execution_price"] = nb::float_(fill);
    summary["execution_price_raw"] = nb::float_(signal_price);
    summary["slippage_bps"] = nb::float_(slip);
    summary["slippage_value"] = nb::float_(slippage_value);
    summary["commission"] = nb::float_(costs.commission);
    summary["realized_pnl"] = nb::float_(to_float(trade.attr(CYCLOMAT_KEY("pnl_realized"))));
    // The execution time is stamped only once the ledger has booked the trade, so a refused signal
    // does not look executed.
    nb::setattr(snapshot, "executed_at", cycle_end);

    // The serialized trade is extended with the signal's context and both prices, so a reader of
    // the payload can tell the signal price from the fill price without the snapshot.
    nb::object payload = self.attr(CYCLOMAT_KEY("_serialize_trade"))(trade);
    payload["bias"] = snapshot.attr(CYCLOMAT_KEY("bias"));
    payload["strategy_signal"] = snapshot.attr(CYCLOMAT_KEY("strategy_signal"));
    payload["vwap"] = snapshot.attr(CYCLOMAT_KEY("vwap"));
    payload["volume"] = rt::mapping_get(summary, "total_volume", nb::float_(0.0));
    payload["window_end"] = rt::mapping_get(summary, "window_end", none);
    payload["commission"] = nb::float_(costs.commission);
    payload["slippage_bps"] = nb::float_(slip);
    payload["slippage_value"] = nb::float_(slippage_value);
    payload["price_raw"] = nb::float_(signal_price);
    payload["price_executed"] = nb::float_(fill);

    // Cash and position come from the pass's books on both sides of the fill, while equity and
    // unrealized profit are still taken from the ledger inside log_paper_trade.
    PaperTrade entry{cycle_end, symbol, side, quantity, fill, costs.notional, costs.commission, slippage_value,
                     cash_before, nb::float_(to_float(bucket["value"])), previous, position_after, trade};
    log_paper_trade(self, entry);
    save_paper_account(self);
    return signal_result(summary, payload, costs.commission, slip);
}

// ---------------------------------------------------------------- order execution

nb::dict order_result(nb::object trade_or_error, bool ok, double price, nb::handle quantity, double commission,
                      double slippage) {
    // The text or trade goes under exactly one key, "trade" on success and "error" otherwise, so
    // callers should look at "success" before reading either.
    nb::dict r;
    put(r, CYCLOMAT_KEY("success"), nb::bool_(ok));
    put(r, ok ? CYCLOMAT_KEY("trade") : CYCLOMAT_KEY("error"), trade_or_error);
    put(r, CYCLOMAT_KEY("execution_price"), nb::float_(price));
    put(r, CYCLOMAT_KEY("quantity"), quantity);
    put(r, CYCLOMAT_KEY("commission"), nb::float_(commission));
    put(r, CYCLOMAT_KEY("slippage_bps"), nb::float_(slippage));
    return r;
}

// Nothing was traded, so quantity and commission are 0. Refusals made before a price is known keep
// price and slippage at 0; later ones pass the fill price and slippage they were judged at.
nb::dict refusal(const std::string &error, double price = 0.0, double slippage = 0.0) {
    return order_result(text(error), false, price, nb::int_(0), 0.0, slippage);
}

// A discovered price: a finite float, or nothing (None and values that are no
// price, NaN and infinities, count as not found).
std::optional<double> found_price(nb::handle value) {
    // Zero and negative numbers pass through as found, so the callers have to test the sign before
    // they trade at the result.
    if (value.is_none()) return std::nullopt;
    double v = to_float(value);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// The company snapshot's price: a dictionary's first truthy "current", "ldcp"
// or "current_price" entry, else an object's `current` or `ldcp`.
std::optional<double> snapshot_price(nb::handle service, nb::handle symbol) {
    // The conversion to a float stays inside the try as well, so a failing lookup and an unusable
    // value both end as "no price" rather than as an exception. Errors that rt::is_ordinary does
    // not accept still go up.
    try {
        nb::object snap = service.attr("get_company_snapshot")(symbol);
        nb::object value = nb::none();
        if (PyDict_Check(snap.ptr())) {
            nb::dict d = nb::borrow<nb::dict>(snap);
            // Zero is not truthy, so an empty quote falls through to the next key: a current of 0
            // with an ldcp of 88.5 gives 88.5.
            for (const char *key : {"current", "ldcp", "current_price"}) {
                value = d.get(key, nb::none());
                if (truthy(value)) break;
            }
        } else if (nb::object current = rt::getattr_opt(snap, "current"); current.is_valid()) {
            value = current;
        } else if (nb::object ldcp = rt::getattr_opt(snap, "ldcp"); ldcp.is_valid()) {
            value = ldcp;
        }
        return found_price(value);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return std::nullopt;
}

// Sources are tried in turn and the first finite number ends the search: the stream's latest price
// while the websocket is in use, then the last seen price, then the company snapshot, which is
// asked only when the others have nothing.
std::optional<double> discover_price(nb::handle self, nb::handle symbol) {
    nb::object service = self.attr(CYCLOMAT_KEY("service"));
    std::optional<double> price;
    if (truthy(self.attr(CYCLOMAT_KEY("_using_websocket")))) {
        nb::object latest = rt::getattr_opt(service, "get_latest_price");
        if (latest.is_valid()) price = found_price(latest(symbol));
    }
    if (!price) price = found_price(self.attr(CYCLOMAT_KEY("_last_seen_price")).attr(CYCLOMAT_KEY("get"))(symbol));
    if (!price) price = snapshot_price(service, symbol);
    return price;
}

// A discovered price marked to the ask (BUY) or bid (SELL) of the service's
// quote, or of the synthetic spread around the price; unchanged when no mark
// can be made.
double spread_mark(nb::handle self, nb::handle symbol, nb::handle side, double price) {
    nb::object service = self.attr(CYCLOMAT_KEY("service"));
    try {
        // The fallback quote carries the price alone; a full quote from the service replaces it
        // when there is one.
        nb::dict quote;
        quote["price"] = nb::float_(price);
        nb::object quote_obj = quote;
        if (nb::object get_price = rt::getattr_opt(service, "get_price"); get_price.is_valid()) {
            // The inner try covers only the quote request. If it fails, marking still goes ahead
            // with the fallback quote instead of giving up the spread altogether.
            try {
                nb::object answer = get_price(symbol);
                if (PyDict_CheckExact(answer.ptr())) quote_obj = answer;
            } catch (nb::python_error &e) {
                if (!rt::is_ordinary(e)) throw;
            }
        }
        nb::object mark = rt::import("talvex.data.fillskew").attr("mark_execution_price")(quote_obj, side);
        double marked = to_float(mark);
        // A mark that is zero, negative or not finite is dropped, so the caller gets back the
        // positive price it passed in.
        if (marked > 0.0 && std::isfinite(marked)) return marked;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return price;
}

// Arguments are checked first, then the price is settled, then quantity is cut or refused against
// a summary taken before the fill, and only then is the ledger asked. Until record_trade succeeds
// no shared state is written, so each refusal can return at once with nothing to undo.
nb::object execute_order(nb::handle self, nb::handle symbol_arg, nb::handle side_arg, nb::handle quantity_arg,
                         nb::handle execution_timestamp, nb::handle price_arg, nb::handle source) {
    rt::arg_str("symbol", symbol_arg);
    rt::arg_str("side", side_arg);
    nb::object quantity = rt::arg_int_object("quantity", quantity_arg);
    std::optional<double> given;
    if (!price_arg.is_none()) given = rt::arg_float("price", price_arg);
    rt::arg_str("source", source);

    // Upper case is needed beyond looks: held_in compares against it, and it is the key under
    // which the last seen price is read and stored.
    nb::object symbol = nb::borrow(symbol_arg).attr(CYCLOMAT_KEY("upper"))();
    nb::object side = nb::borrow(side_arg).attr(CYCLOMAT_KEY("upper"))();
    bool buy = compare(side, nb::str("BUY"), Py_EQ);
    if (!buy && !compare(side, nb::str("SELL"), Py_EQ))
        return refusal("Invalid side: " + str_of(side) + ". Must be 'BUY' or 'SELL'");
    nb::object zero = nb::int_(0);
    if (compare(quantity, zero, Py_LE)) return refusal("Invalid quantity: " + str_of(quantity) + ". Must be > 0");
    // A given price must be a price: a zero, negative or non-finite one would
    // otherwise reach the ledger as the fill price.
    if (given && !(std::isfinite(*given) && *given > 0.0))
        return refusal("Invalid price: " + str_of(price_arg) + ". Must be a positive finite number");

    nb::object portfolio = self.attr(CYCLOMAT_KEY("portfolio"));
    // This one summary supplies both the limits for the checks and the "before" values of the log
    // entry, so it has to be taken before the trade is recorded.
    nb::object summary = portfolio.attr(CYCLOMAT_KEY("get_summary"))();
    nb::object ts = execution_timestamp.is_none() ? G.get("now_tz")() : nb::borrow(execution_timestamp);

    double price;
    if (given) {
        // A price given by the caller is not marked to the ask or bid, but slippage is still
        // applied to it below.
        price = *given;
    } else {
        std::optional<double> found = discover_price(self, symbol);
        if (!found || !(*found > 0.0)) return refusal("Unable to determine execution price for " + str_of(symbol));
        price = spread_mark(self, symbol, side, *found);
    }

    FillSettings fs = fill_settings(self);
    double slip = em::signed_slippage(fs.bps, buy);
    double fill = em::slipped(price, slip);
    double slippage_value = std::fabs(fill - price);
    em::Costs costs = em::costs(fill, to_float(quantity), fs.per_share, fs.rate);
    nb::object requested = quantity;

    nb::object held = held_in(summary, symbol);
    double cash = to_float(summary.attr(CYCLOMAT_KEY("cash")));
    // With 30 held and 50 asked, the order is refused when short sales are off and cut to 30 when
    // they are on. This road therefore sells no more than is held, even where the config allows
    // shorts; the signal fill differs here.
    if (!buy && compare(held, quantity, Py_LT)) {
        std::string shortfall = "Insufficient position: have " + str_of(held) + ", need " + str_of(quantity);
        if (!fs.allow_short) return refusal(shortfall, fill, slip);
        quantity = as_int(held);
        // Nothing (or a short position) held: no shares to sell, and no
        // zero-quantity trade is recorded.
        if (compare(quantity, zero, Py_LE)) return refusal(shortfall, fill, slip);
    }
    if (buy) {
        // The commission belongs in the test: 100 shares at 10.00 with a commission of 5 need
        // 1005, which cash of 1000 does not cover although the notional alone would fit. Such a
        // BUY is made smaller, and refused only when no lot fits.
        double total = fill * to_float(quantity) + costs.commission;
        if (total > cash) {
            std::string shortfall = "Insufficient cash: need " + fmt(total, ".2f") + ", have " + fmt(cash, ".2f");
            nb::object affordable = affordable_quantity(self, fill, fs, slip, cash);
            if (compare(affordable, zero, Py_LE)) return refusal(shortfall, fill, slip);
            double can = to_float(affordable);
            double q = em::buy_quantity(to_float(quantity), can, fs.lot);
            if (q > can) return refusal(shortfall, fill, slip);  // not even one lot fits the cash
            quantity = as_int(q);
        }
    }
    // A cut order holds a new quantity object, and its costs must be worked out again; otherwise
    // the ledger would be charged the commission of the larger order.
    if (!quantity.is(requested)) costs = em::costs(fill, to_float(quantity), fs.per_share, fs.rate);

    nb::object trade;
    try {
        trade = record_trade(self, ts, symbol, side, quantity, fill, costs.commission, slip);
    } catch (nb::python_error &e) {
        if (!is_value_error(e)) throw;
        // Unlike refusal(), this answer keeps the quantity and commission that were put to the
        // ledger, so the caller sees which order was turned down.
        return order_result(nb::str(e.value()), false, fill, quantity, costs.commission, slip);
    }
    // Stored only after the booking, so a refused order does not alter the price that later
    // valuations and price searches use.
    self.attr(CYCLOMAT_KEY("_last_seen_price"))[symbol] = nb::float_(fill);

    // The two empty objects make log_paper_trade take cash and position from the ledger's state
    // after this fill.
    PaperTrade entry{ts, symbol, side, quantity, fill, costs.notional, costs.commission, slippage_value,
                     nb::float_(cash), nb::object(), held, nb::object(), trade};
    log_paper_trade(self, entry);
    save_paper_account(self);
    if (truthy(self.attr(CYCLOMAT_KEY("_using_websocket"))))
        record_stream_fill(self, ts, symbol, side, quantity, fill, trade, costs.commission, slip, slippage_value);
    log_line("✅ [" + str_of(source) + "] " + str_of(side) + " " + str_of(quantity) + " " + str_of(symbol) + " @ " +
             fmt(fill, ".2f") + " | Commission: " + fmt(costs.commission, ".2f") + " | Slippage: " + fmt(slip, ".1f") +
             " bps");

    nb::object payload = self.attr(CYCLOMAT_KEY("_serialize_trade"))(trade);
    // The item is set through the C API, which reports failure by a negative return; the check
    // turns that into an exception so that no key goes missing silently.
    auto set = [&](nb::handle key, nb::handle value) {
        if (PyObject_SetItem(payload.ptr(), key.ptr(), value.ptr()) < 0) rt::throw_current();
    };
    set(CYCLOMAT_KEY("source"), source);
    set(CYCLOMAT_KEY("execution_price"), nb::float_(fill));
    set(CYCLOMAT_KEY("price_raw"), nb::float_(price));
    set(CYCLOMAT_KEY("slippage_bps"), nb::float_(slip));
    set(CYCLOMAT_KEY("slippage_value"), nb::float_(slippage_value));
    set(CYCLOMAT_KEY("commission"), nb::float_(costs.commission));
    return order_result(payload, true, fill, quantity, costs.commission, slip);
}

// Arguments are checked here and then passed by keyword to the execute_order attribute of self,
// not to the C++ function, so a Python override of that method takes effect. A price of None is
// passed on as None and leads to price discovery.
nb::object execute_immediate(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity,
                             nb::handle price) {
    rt::arg_str("symbol", symbol);
    rt::arg_str("side", side);
    nb::object qty = rt::arg_int_object("quantity", quantity);
    nb::object px = price.is_none() ? nb::none() : nb::object(nb::float_(rt::arg_float("price", price)));
    static const rt::KwNames kOrder{"symbol", "side", "quantity", "execution_timestamp", "price", "source"};
    return kOrder.call(self.attr(CYCLOMAT_KEY("execute_order")),
                       {symbol, side, qty, G.get("now_tz")(), px, CYCLOMAT_KEY("strategy_immediate")});
}

}  // namespace

// Sets cash aside for BUYs that were handed over for execution elsewhere, so that other BUYs
// drawing on the same bucket do not spend it twice. Only the bucket and the reserved set change;
// the ledger is not touched. Entries that are not dictionaries, lack text for side or symbol, are
// not BUYs or are in skip cost nothing.
void reserve_handed_over(nb::handle self, nb::handle handoffs, nb::handle prices, nb::handle cash_bucket,
                         nb::handle reserved, nb::handle skip) {
    nb::object none = nb::none();
    FillSettings fs = fill_settings(self);
    for (nb::handle h : handoffs) {
        if (!PyDict_Check(h.ptr())) continue;
        nb::object side = rt::mapping_get(h, "side", none), symbol = rt::mapping_get(h, "symbol", none);
        if (!PyUnicode_Check(side.ptr()) || !PyUnicode_Check(symbol.ptr())) continue;
        if (!compare(side.attr("strip")().attr("upper")(), nb::str("BUY"), Py_EQ)) continue;
        symbol = symbol.attr("strip")().attr("upper")();
        if (contains(skip, symbol)) continue;
        nb::object id = rt::mapping_get(h, "id", none);
        // Without an id the pair of symbol and side serves as the key, so a second such handoff
        // with the same pair is taken as the same order and reserved once.
        nb::object key = id.is_none() ? nb::object(nb::make_tuple(symbol, side)) : id;
        if (contains(reserved, key)) continue;
        // Marked before the price is known, so the handoff is not charged again on a later call
        // with the same set, whatever the outcome below.
        reserved.attr("add")(key);
        std::optional<double> price = found_price(prices.attr("get")(symbol, none));
        // The caller's prices come first, and the wider search runs only when they hold no
        // positive price for the symbol.
        if (!price || *price <= 0.0) price = discover_price(self, symbol);
        double left = 0.0;
        if (price && *price > 0.0) {
            double quantity = to_float(rt::mapping_get(h, "quantity", nb::int_(0)));
            nb::object order_id = rt::mapping_get(h, "order_id", none);
            if (!order_id.is_none()) {
                // Shares of the order that are already executed are taken off, so only the open
                // rest is reserved: 100 ordered with 60 covered reserves the cost of 40.
                nb::object covered = executed_for(self, order_id);
                if (!covered.is_none()) quantity -= to_float(covered);
            }
            // A fully covered order leaves the bucket as it is. The negated test also skips a NaN
            // quantity, which would otherwise spoil the cash figure.
            if (!(quantity > 0.0)) continue;
            em::Costs costs = em::costs(em::slipped(*price, em::signed_slippage(fs.bps, true)), quantity,
                                        fs.per_share, fs.rate);
            // Cash of 1000 with an open rest costing 400 plus a commission of 2 leaves 598. A cost
            // above the cash ends at 0 through the floor below.
            left = to_float(cash_bucket.attr("get")("value", nb::float_(0.0))) - costs.notional - costs.commission;
        } else {
            log_line(bot_tag(self) + "⚠️ No price for " + fmt(symbol) +
                     ": what its BUY at the backend will cost is unknown, no cash is left for other BUYs now");
        }
        cash_bucket["value"] = nb::float_(left > 0.0 ? left : 0.0);
    }
}

// Writes the paper-log entry for a trade the ledger already holds, with figures read from the
// trade itself. The before argument must be a summary taken ahead of the booking. Slippage is
// logged as 0, and the paper account is not saved here, so that step stays with the caller.
void log_booked_fill(nb::handle self, nb::handle trade, nb::handle before) {
    // These locals own the references that the entry's bare handles point to, so they must stay in
    // scope until the log call is done.
    nb::object ts = trade.attr("ts"), symbol = trade.attr("symbol"), side = trade.attr("side"),
               quantity = trade.attr("quantity");
    PaperTrade entry{ts, symbol, side, quantity, to_float(trade.attr("price")), to_float(trade.attr("cost")),
                     to_float(trade.attr("fees")), 0.0, nb::float_(to_float(before.attr("cash"))), nb::object(),
                     held_in(before, symbol), nb::object(), trade};
    log_paper_trade(self, entry);
}

// Binds the functions above as members of the Python class. The .none() marks let None pass
// nanobind's own argument check, so that the functions' checks and None branches get to handle it.
CYCLOMAT_MEMBERS(execute_members) {
    nb::object none = nb::none();
    members.method("_execute_signal",
                   "Fill a sized signal on paper at its signal price plus slippage, against the pass's books "
                   "(`positions_snapshot` symbol -> held quantity, `cash_bucket` {\"value\": cash}), which it "
                   "updates with the summary and the snapshot's executed_at. Answers {summary, trade, commission, "
                   "slippage_bps}; a refusal is a note in the summary with trade None.",
                   {"self", "snapshot", "summary", "cycle_end", "positions_snapshot", "cash_bucket"}, 6, nb::tuple(),
                   execute_signal, "self"_a, "snapshot"_a.none(), "summary"_a.none(), "cycle_end"_a.none(),
                   "positions_snapshot"_a.none(), "cash_bucket"_a.none());
    // The defaults are given twice, in the tuple and in the nanobind arguments, and have to agree:
    // no timestamp, no price and the source "manual".
    members.method_kw(
        "execute_order",
        "Fill an order on paper and answer the order result {success, trade | error, execution_price, quantity, "
        "commission, slippage_bps}. Without `price` the price is discovered (stream provider, last seen price, "
        "company snapshot) and marked to the ask (BUY) or bid (SELL). A SELL is checked against the held "
        "position, a BUY against the cash; refusals are results, not exceptions.",
        {"self", "symbol", "side", "quantity", "execution_timestamp", "price", "source"}, 4,
        nb::make_tuple(none, none, "manual"), 4, execute_order, "self"_a, "symbol"_a.none(), "side"_a.none(),
        "quantity"_a.none(), "execution_timestamp"_a.none() = none, "price"_a.none() = none,
        "source"_a.none() = "manual");
    members.method_kw("execute_immediate",
                      "Execute an order now (the SDK's buy_now/sell_now): execute_order at the current exchange "
                      "time with the source \"strategy_immediate\"; answers its order result.",
                      {"self", "symbol", "side", "quantity", "price"}, 4, nb::make_tuple(none), 4, execute_immediate,
                      "self"_a, "symbol"_a.none(), "side"_a.none(), "quantity"_a.none(), "price"_a.none() = none);
}

}  // namespace talvex::cyclomat
