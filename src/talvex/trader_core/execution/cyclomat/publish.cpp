// Cycle and snapshot publishing: the trade dictionary every paper fill is
// reported as, today's trades that reports carry, the "ok" cycle report with
// the portfolio update sent to the backend, the snapshot report that stands
// in for a cycle without prices, and the run's state (running or stopped,
// with its tally of strategy evaluations) handed to the in-process push.
#include "engine.hpp"

#include "core/consolefmt.hpp"
#include "rt/mapget.hpp"

#include <algorithm>
#include <cmath>

namespace talvex::cyclomat {

namespace {

namespace fmtc = core::consolefmt;

// The subclass-aware instance test returns -1 with a Python error pending, and that error is
// raised here rather than read as "no". A plain date without a time is not a datetime and gives
// false.
bool is_datetime(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), G.get("datetime").ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// Passes the value through a C++ double, so reports hold plain Python floats whatever numeric type
// the record carried.
nb::object float_of(nb::handle value) { return nb::float_(to_float(value)); }

// ---------------------------------------------------------------- trade dictionary

nb::object serialize_trade(nb::handle self, nb::handle trade) {
    // Attributes read with attr() must exist on the trade, and a missing one raises to the caller.
    // Just the fee and slippage fields below tolerate absence.
    nb::dict out;
    out["id"] = trade.attr("id");
    nb::object ts = trade.attr("ts");
    // Anything that is not a datetime, text included, is reported as None. The recent-trades
    // entries differ here, since they pass text stamps through.
    out["timestamp"] = is_datetime(ts) ? ts.attr("isoformat")() : nb::none();
    out["symbol"] = trade.attr("symbol");
    out["side"] = trade.attr("side");
    // Quantity keeps the type the record holds, while the money fields after it are forced to
    // float.
    out["quantity"] = trade.attr("quantity");
    out["price"] = float_of(trade.attr("price"));
    out["cost"] = float_of(trade.attr("cost"));
    out["pnl_realized"] = float_of(trade.attr("pnl_realized"));
    // Each pair is the reported key and the attribute it is read from, so the record's `fees`
    // comes out as `commission`. An absent attribute and a None both become 0.0, so readers of the
    // report need no None check.
    for (auto [key, attr] : {std::pair{"commission", "fees"}, std::pair{"slippage_bps", "slippage_bps"}}) {
        nb::object v = rt::getattr_or(trade, attr, nb::none());
        out[key] = v.is_none() ? nb::float_(0.0) : float_of(v);
    }
    // The bot and the strategy come from the engine, not from the trade, so a trade is labelled
    // with the strategy name held at the time of serializing.
    out["source"] = self.attr("bot_id");
    out["strategy_name"] = self.attr("_strategy_name");
    out["execution_type"] = "average_cost";
    return out;
}

// ---------------------------------------------------------------- recent trades

// Reads ledger stamps: ISO 8601 text ("Z" read as +00:00) or a date-time as
// it is; invalid when the stamp is neither.
struct StampReader {
    // The class and its parser are looked up once per reader and reused for each trade.
    // fromisoformat is initialized from datetime_cls, so the two fields must stay in this order.
    nb::object datetime_cls = G.get("datetime");
    nb::object fromisoformat = datetime_cls.attr("fromisoformat");
    nb::str z{"Z"}, utc_offset{"+00:00"};

    bool is_datetime(nb::handle value) const {
        int r = PyObject_IsInstance(value.ptr(), datetime_cls.ptr());
        if (r < 0) rt::throw_current();
        return r == 1;
    }
    // Signals failure by returning an invalid object instead of raising, so callers must test
    // is_valid() before using the result. Text such as "14:30:00Z" at the end of a stamp is parsed
    // as "14:30:00+00:00", giving an aware datetime; text without an offset gives a naive one.
    nb::object parse(nb::handle ts) const {
        if (PyUnicode_Check(ts.ptr())) {
            try {
                // The -1 replaces every "Z" in the text. The call returns a new reference, hence
                // steal, and a null result means a Python error is pending.
                nb::object iso = nb::steal(PyUnicode_Replace(ts.ptr(), z.ptr(), utc_offset.ptr(), -1));
                if (!iso.is_valid()) rt::throw_current();
                return fromisoformat(iso);
            } catch (nb::python_error &e) {
                // Errors that rt::is_ordinary does not accept keep propagating; the others mean
                // only that the text is not a stamp.
                if (!rt::is_ordinary(e)) throw;
                return nb::object();
            }
        }
        return is_datetime(ts) ? nb::borrow(ts) : nb::object();
    }
};

// The order of today's entries: stamped entries by instant (a naive stamp is
// read in the exchange zone, or UTC without one), oldest first; entries whose
// stamp did not parse follow, by their text. Stable, as the ledger gave them.
struct SortKey {
    // Selects which of the other two fields counts: instant when true, text when false.
    bool stamped;
    // Seconds since the epoch, so stamps with different offsets compare correctly.
    double instant;
    // The raw stamp of an entry that did not parse, which need not be a string; None for stamped
    // entries.
    nb::object text;
};

// Fetches trades from the ledger, drops those whose parsed stamp falls on another day, reshapes
// the rest, sorts them and cuts the list to the limit. It lets errors out; get_recent_trades turns
// them into an empty list.
nb::object recent_trades_of(nb::handle self, nb::handle limit) {
    nb::object none = nb::none();
    // A limit of 0 is falsy and therefore means no limit, the same as None.
    bool limited = !limit.is_none() && truthy(limit);
    // The ledger is asked for `limit` trades before the day filter runs, so fewer than `limit` can
    // come back when some of them belong to another day. Without a limit the request is for 10000.
    nb::object trades =
        self.attr("portfolio").attr("get_trades")("limit"_a = limited ? nb::borrow(limit) : nb::int_(10000));
    if (!truthy(trades)) return nb::list();

    // The engine's own trading date decides what counts as today; the clock is asked only when
    // that date is unset.
    nb::object today = self.attr("_today_date");
    if (!truthy(today)) today = G.get("now_tz")().attr("date")();
    nb::object local_tz = self.attr("_local_tz");
    bool convert = truthy(local_tz);
    nb::object naive_zone = convert ? local_tz : G.get("timezone").attr("utc");
    StampReader reader;
    // k_timestamp and k_posix are the same word in two roles: the key of the output entry and the
    // datetime method that gives epoch seconds.
    nb::handle k_ts = CYCLOMAT_KEY("ts"), k_timestamp = CYCLOMAT_KEY("timestamp"), k_symbol = CYCLOMAT_KEY("symbol"),
               k_side = CYCLOMAT_KEY("side"), k_quantity = CYCLOMAT_KEY("quantity"), k_price = CYCLOMAT_KEY("price"),
               k_pnl = CYCLOMAT_KEY("pnl_realized"), k_astimezone = CYCLOMAT_KEY("astimezone"),
               k_date = CYCLOMAT_KEY("date"), k_tzinfo = CYCLOMAT_KEY("tzinfo"),
               k_posix = CYCLOMAT_KEY("timestamp");
    nb::object empty = nb::str(""), zero = nb::int_(0), zero_f = nb::float_(0.0);

    // Both halves of a pair own their references, so entries and keys stay alive while the sort
    // moves them.
    std::vector<std::pair<nb::object, SortKey>> entries;
    for (nb::handle trade : trades) {
        nb::object ts = get_key(trade, k_ts, empty);
        nb::object parsed = reader.parse(ts);
        if (parsed.is_valid()) {
            // The day is judged in the exchange zone. A trade at 01:30 UTC is 20:30 of the
            // previous day at UTC-5, so it is compared with today under that earlier date.
            nb::object local = convert ? parsed.attr(k_astimezone)(local_tz) : parsed;
            // Only a parsed stamp can exclude a trade. One whose stamp cannot be read skips this
            // test and stays in the list.
            if (compare(local.attr(k_date)(), today, Py_NE)) continue;
        }
        nb::object entry = nb::steal(PyDict_New());
        if (!entry.is_valid()) rt::throw_current();
        // A datetime is written as ISO text, while a text stamp is kept exactly as the ledger gave
        // it, including a trailing "Z"; the normalized form serves only filtering and sorting.
        put(entry, k_timestamp, reader.is_datetime(ts) ? ts.attr("isoformat")() : ts);
        put(entry, k_symbol, get_key(trade, k_symbol, empty));
        put(entry, k_side, get_key(trade, k_side, empty));
        put(entry, k_quantity, get_key(trade, k_quantity, zero));
        put(entry, k_price, float_of(get_key(trade, k_price, zero_f)));
        put(entry, k_pnl, float_of(get_key(trade, k_pnl, zero_f)));
        SortKey key{false, 0.0, ts};
        if (parsed.is_valid()) {
            nb::object aware = parsed;
            // replace() attaches the zone without moving the clock time. Without it, timestamp()
            // would read a naive value in the machine's own zone and the order would depend on the
            // host.
            if (parsed.attr(k_tzinfo).is_none()) aware = parsed.attr("replace")("tzinfo"_a = naive_zone);
            key = SortKey{true, to_float(aware.attr(k_posix)()), none};
        }
        entries.emplace_back(entry, key);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        const SortKey &x = a.second, &y = b.second;
        // For a mixed pair the answer is true exactly when the left entry is the stamped one,
        // which puts stamped entries first.
        if (x.stamped != y.stamped) return x.stamped;
        if (x.stamped) return x.instant < y.instant;
        if (!PyUnicode_Check(x.text.ptr()) || !PyUnicode_Check(y.text.ptr())) return false;
        return compare(x.text, y.text, Py_LT);
    });
    nb::list out;
    for (auto &e : entries) out.append(e.first);
    // Builds the Python slice [-limit:]. With five entries and a limit of 3, slice(-3, None) keeps
    // the last three; a limit above the length keeps them all. Entries with unreadable stamps sit
    // at the end, so they are kept ahead of older stamped ones.
    if (limited) {
        nb::object start = nb::steal(PyNumber_Negative(limit.ptr()));
        if (!start.is_valid()) rt::throw_current();
        nb::object tail = nb::steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!tail.is_valid()) rt::throw_current();
        return nb::object(out)[tail];
    }
    return out;
}

// The limit is converted before the try block, so a bad argument raises to the caller, whereas a
// ledger failure is printed and answered with an empty list.
nb::object get_recent_trades(nb::handle self, nb::handle limit_arg) {
    nb::object limit = limit_arg.is_none() ? nb::none() : rt::arg_int_object("limit", limit_arg);
    try {
        return recent_trades_of(self, limit);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("Could not retrieve recent trades: " + str_of(e.value()));
    }
    return nb::list();
}

// ---------------------------------------------------------------- reports

nb::object zeroed_metrics(nb::handle cumulative_pnl) {
    // Builds the metrics for a report that has no computed ones. The ratios are 0.0 and their
    // availability flags false, so a reader can tell "not measured" from a true zero; only the
    // cumulative profit is real.
    nb::dict values;
    for (const char *key : {"total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct",
                            "sharpe_ratio", "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct",
                            "volatility_pct", "win_loss_ratio", "exposure_pct", "turnover_pct"})
        values[key] = nb::float_(0.0);
    values["cumulative_pnl"] = cumulative_pnl;
    for (const char *flag : {"sharpe_ratio_available", "session_sharpe_ratio_available", "sortino_ratio_available",
                             "volatility_available", "win_loss_ratio_available"})
        values[flag] = nb::bool_(false);
    // The dictionary keys become keyword arguments, so a field renamed in TradeMetrics has to be
    // renamed in the lists above too.
    return G.get("TradeMetrics")(**values);
}

void publish_cycle(nb::handle self, nb::handle ts, nb::handle payload, nb::handle prices, nb::handle trades,
                   nb::handle batches, nb::handle total_fees, nb::handle avg_slippage_bps, nb::handle recent_trades) {
    // All container types are checked before anything is published, so a wrong argument cannot
    // leave a cycle half reported. PyList_GET_SIZE below also depends on this, because it does not
    // check its operand.
    rt::check_dict("payload", payload);
    rt::check_dict("prices", prices);
    rt::check_list("trades", trades);
    rt::check_list("batches", batches);
    if (!recent_trades.is_none()) rt::check_list("recent_trades", recent_trades);

    double equity = to_float(payload["equity"]);
    double cash = to_float(payload["cash"]);
    double positions_value = to_float(payload["positions_value"]);
    nb::object metrics = payload["metrics"];
    nb::object positions = payload["positions"];
    // The prices are copied into a new dictionary as floats, leaving the caller's mapping
    // untouched.
    nb::dict price_map;
    for (auto [symbol, price] : nb::borrow<nb::dict>(prices)) price_map[symbol] = float_of(price);
    // None and an empty list both become a fresh empty list; a filled list is passed on as the
    // same object, to the report and to the backend.
    nb::object recent = (!recent_trades.is_none() && PyList_GET_SIZE(recent_trades.ptr()) > 0)
                            ? nb::borrow(recent_trades)
                            : nb::object(nb::list());
    nb::object initial_cash = self.attr("portfolio").attr("initial_cash");
    nb::object report = G.get("CycleReport")(
        "bot_id"_a = self.attr("bot_id"), "timestamp"_a = ts, "status"_a = "ok", "equity"_a = equity,
        "cash"_a = cash, "positions_value"_a = positions_value, "metrics"_a = metrics, "positions"_a = positions,
        "trades"_a = trades, "prices"_a = price_map, "batches"_a = batches,
        "total_fees"_a = to_float(total_fees), "avg_slippage_bps"_a = to_float(avg_slippage_bps),
        "recent_trades"_a = recent, "initial_cash"_a = initial_cash);

    std::string tag = bot_tag(self);
    log_line(tag + "Publishing cycle report: equity=" + fmtc::fixed(equity, 2) +
             ", positions=" + std::to_string(nb::len(positions)));
    // Telemetry goes first, then the run state, then the backend. An error raised by this publish
    // reaches the caller and the later two steps do not run.
    self.attr("_telemetry").attr("publish")(report);
    publish_run_state(self, ts, "running");

    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) return;
    // The report is already out at this point, so an ordinary backend failure is only logged and
    // the cycle carries on.
    try {
        client.attr("update_portfolio")("equity"_a = equity, "cash"_a = cash, "positions"_a = positions,
                                        "positions_value"_a = positions_value, "timestamp"_a = ts,
                                        "status"_a = "ok", "recent_trades"_a = recent,
                                        "initial_cash"_a = initial_cash);
        log_line(tag + "✓ Portfolio state sent to backend (equity=" + fmtc::fixed(equity, 2) + ")");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line(tag + "⚠ Warning: Failed to send portfolio update to backend: " + str_of(e.value()));
    }
}

void publish_snapshot(nb::handle self, nb::handle ts, nb::handle status) {
    // Takes its figures from the portfolio rather than from a cycle payload, and sends nothing to
    // the backend client.
    rt::arg_str("status", status);
    nb::object summary = self.attr("portfolio").attr("get_summary")();
    // Called without a limit, so today's trades are not cut. A ledger failure arrives here as an
    // empty list and does not stop the snapshot.
    nb::object recent = self.attr("_get_recent_trades")();
    double equity = to_float(summary.attr("equity"));
    double cash = to_float(summary.attr("cash"));
    // The value of positions is what equity holds beyond cash, floored at zero: equity 1500 with
    // cash 1000 gives 500, equity 950 with cash 1000 gives 0.
    double positions_value = equity - cash < 0.0 ? 0.0 : equity - cash;
    nb::object pnl = summary.attr("realized_pnl") + summary.attr("unrealized_pnl");
    nb::object report = G.get("CycleReport")(
        "bot_id"_a = self.attr("bot_id"), "timestamp"_a = ts, "status"_a = status, "equity"_a = equity,
        "cash"_a = cash, "positions_value"_a = positions_value, "metrics"_a = zeroed_metrics(float_of(pnl)),
        "positions"_a = summary.attr("positions"), "trades"_a = nb::list(), "prices"_a = nb::dict(),
        "batches"_a = nb::list(), "total_fees"_a = 0.0, "avg_slippage_bps"_a = 0.0,
        "recent_trades"_a = truthy(recent) ? recent : nb::object(nb::list()));
    self.attr("_telemetry").attr("publish")(report);
    // The run state says "running" whatever status the report carries.
    publish_run_state(self, ts, "running");
}

}  // namespace

// ---------------------------------------------------------------- run state

void deliver_in_process(nb::handle telemetry, nb::handle payload) {
    // Hands the payload to callback sinks only, either the telemetry object itself or the direct
    // members of a composite. A composite nested inside another is not opened.
    nb::object callback_cls = G.get("CallbackTelemetry");
    auto deliver = [&](nb::handle sink) {
        int r = PyObject_IsInstance(sink.ptr(), callback_cls.ptr());
        if (r < 0) rt::throw_current();
        if (r == 0) return;
        nb::object callback = rt::getattr_opt(sink, "_callback");
        if (!callback.is_valid() || !truthy(callback)) return;
        // Each callback is guarded by itself, so one that fails does not keep the payload from the
        // sinks after it. They all receive the same dictionary, so a change made by one is seen by
        // the next.
        try {
            callback(payload);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
        }
    };
    int composite = PyObject_IsInstance(telemetry.ptr(), G.get("CompositeTelemetry").ptr());
    if (composite < 0) rt::throw_current();
    if (composite == 0) return deliver(telemetry);
    for (nb::handle sink : telemetry.attr("_sinks")) deliver(sink);
}

void publish_run_state(nb::handle self, nb::handle when, const char *status) {
    // The guard covers the whole body, attribute reads included, so an ordinary failure in
    // reporting the state ends in a debug line instead of interrupting the caller's cycle.
    try {
        nb::object telemetry = rt::getattr_or(self, "_telemetry", nb::none());
        if (!truthy(telemetry)) return;
        nb::object none = nb::none();
        nb::dict payload;
        payload["type"] = "run";
        payload["bot_id"] = self.attr("bot_id");
        payload["status"] = status;
        payload["timestamp"] = when.is_none() ? G.get("now_tz")() : nb::borrow(when);
        // The tallies are optional on the engine: missing counters read as 0 and missing error
        // texts as None.
        payload["evaluations"] = rt::getattr_or(self, "strategy_evaluations", nb::int_(0));
        payload["failed"] = rt::getattr_or(self, "strategy_errors", nb::int_(0));
        payload["first_error"] = rt::getattr_or(self, "first_strategy_error", none);
        payload["last_error"] = rt::getattr_or(self, "last_strategy_error", none);
        deliver_in_process(telemetry, payload);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        G.get("logger").attr("debug")("Run state not published: %s", e.value());
    }
}

// Functions in the unnamed namespace can be reached from outside only through these registrations.
// publish_snapshot itself calls _get_recent_trades by its registered name, so a rename must cover
// both.
CYCLOMAT_MEMBERS(publish_members) {
    nb::object none = nb::none();
    members.method("_serialize_trade",
                   "The trade dictionary of a ledger trade record: id, ISO timestamp, symbol, side, quantity, price, "
                   "cost, pnl_realized, commission, slippage_bps, source (bot id), strategy_name, execution_type.",
                   {"self", "trade"}, 2, nb::tuple(), serialize_trade, "self"_a, "trade"_a.none());
    members.method("_get_recent_trades",
                   "Today's ledger trades, oldest first, as {timestamp, symbol, side, quantity, price, "
                   "pnl_realized}; the last `limit` of them when a limit is given. An empty list when the ledger "
                   "cannot tell (the failure is printed).",
                   {"self", "limit"}, 1, nb::make_tuple(none), get_recent_trades, "self"_a, "limit"_a.none() = none);
    // The arguments after self admit None at the binding, which leaves it to the checks in
    // publish_cycle to reject a None payload, prices, trades or batches.
    members.method_kw(
        "_publish_cycle",
        "Publish the cycle's \"ok\" report to the telemetry sink, then send the portfolio state to the backend "
        "client when there is one (a failed send is printed, not raised).",
        {"self", "ts", "payload", "prices", "trades", "batches", "total_fees", "avg_slippage_bps", "recent_trades"},
        8, nb::make_tuple(none), 6, publish_cycle, "self"_a, "ts"_a.none(), "payload"_a.none(), "prices"_a.none(),
        "trades"_a.none(), "batches"_a.none(), "total_fees"_a.none(), "avg_slippage_bps"_a.none(),
        "recent_trades"_a.none() = none);
    members.method("_publish_snapshot",
                   "Publish a report of the ledger's current state with the given status, zeroed metrics and "
                   "today's trades.",
                   {"self", "ts", "status"}, 3, nb::tuple(), publish_snapshot, "self"_a, "ts"_a.none(),
                   "status"_a.none());
}

}  // namespace talvex::cyclomat
