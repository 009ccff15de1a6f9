// Intraday history on the batch-cycle road: a symbol's recent trades from the
// data service become the intraday frame of one exchange day (today up to
// the cut-off, or the latest day with trades when asked), starting at the
// symbol's first trade of the day. Trades newer than the last one seen may
// be published to the telemetry sink; `_last_seen_ts` keeps a trade from
// being published twice.
#include "engine.hpp"

namespace talvex::cyclomat {

namespace {

// The limit separates the two units for present-day times: 1e12 read as milliseconds falls in
// September 2001, while read as seconds it lies tens of thousands of years ahead.
constexpr double kMillisecondsAbove = 1e12;  // epoch numbers above this are milliseconds

bool has_column(nb::handle df, const char *name) { return contains(df.attr("columns"), nb::str(name)); }

nb::object rename(nb::handle df, const char *from, const char *to) {
    nb::dict map;
    map[from] = to;
    return df.attr("rename")("columns"_a = map);
}

// Rows keep their original index labels through this boolean selection, so after several filters
// the labels have gaps and positions must be taken with iloc or from a list.
nb::object where(nb::handle df, nb::handle mask) { return df.attr("loc")[mask]; }

// a <op> b as an object: an element-wise mask for a Series.
nb::object mask(nb::handle a, nb::handle b, int op) {
    // The raw comparison result is kept because a Series has no single truth value; a null result
    // means a Python error is pending, and it is rethrown here.
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r.is_valid()) rt::throw_current();
    return r;
}

// Date-time values and texts in UTC (naive ones taken as UTC): ISO 8601 in
// one pass, then any other form the general parser reads, value by value.
nb::object parse_times(nb::handle column) {
    nb::object pd = G.get("pd");
    nb::object to_datetime = pd.attr("to_datetime");
    nb::object parsed;
    try {
        parsed = to_datetime(column, "utc"_a = true, "errors"_a = "coerce", "format"_a = "ISO8601");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return to_datetime(column, "utc"_a = true, "errors"_a = "coerce", "format"_a = "mixed");
    }
    // Coercion turns unreadable values into NaT, so a value that is missing now but was present in
    // the input is one the ISO pass could not read. Inputs that were missing from the start are
    // not tried again.
    nb::object unread = parsed.attr("isna")() & nb::borrow(column).attr("notna")();
    if (truthy(unread.attr("any")())) {
        nb::object again = to_datetime(nb::borrow(column)[unread], "utc"_a = true, "errors"_a = "coerce",
                                       "format"_a = "mixed");
        // `again` holds just the retried rows; `where` lines it up by index label, so each second
        // reading lands in its own row and the ISO results stay untouched.
        parsed = parsed.attr("where")(~unread, again);
    }
    return parsed;
}

// Epoch numbers (seconds, or milliseconds when the first value says so), or
// date-time values and texts; anything unreadable becomes missing.
nb::object utc_times(nb::handle column) {
    nb::object pd = G.get("pd");
    bool numeric = truthy(pd.attr("api").attr("types").attr("is_numeric_dtype")(column));
    if (!numeric) return parse_times(column);
    try {
        // The first value settles the unit for the whole column: 1700000000 is read as seconds,
        // 1700000000000 as milliseconds. An ordinary error in this reading or in the conversion
        // falls through to the text parser below.
        double first = to_float(column.attr("iloc")[nb::int_(0)]);
        const char *unit = first > kMillisecondsAbove ? "ms" : "s";
        return pd.attr("to_datetime")(column, "unit"_a = unit, "utc"_a = true, "errors"_a = "coerce");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return parse_times(column);
}

// The order of the steps matters: columns get their common names before rows are dropped, rows are
// sorted before the first trade is taken, the day is chosen before the cut-off applies, and the
// last-seen mark moves after publishing.
nb::object load_symbol_history(nb::handle self, nb::handle symbol, nb::handle up_to, nb::handle use_cache,
                               nb::handle publish, nb::handle fallback_to_recent) {
    rt::arg_str("symbol", symbol);
    nb::object live = G.get("sourcegate").attr("TradingMode").attr("LIVE");
    // Both conditions must hold to raise; a websocket run in another trading mode still goes on to
    // the fetch.
    if (truthy(self.attr("_using_websocket")) && compare(self.attr("_trading_mode"), live, Py_EQ))
        rt::raise_runtime_error(
            "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for " + str_of(symbol) +
            " in WebSocket LIVE mode. This method uses REST endpoints (VelquinService).\n"
            "For LIVE mode, use WebSocket bar history instead:\n"
            "  history_df = self.service.get_bar_history(symbol)\n"
            "Historical data should be seeded separately using seed_historical_bars() from velquin library "
            "(separate installation).");

    nb::object records;
    try {
        records = self.attr("service").attr("get_intraday")(
            symbol, "lookback_days"_a = self.attr("config").attr("lookback_days"), "use_cache"_a = use_cache);
    } catch (nb::python_error &e) {
        // Other kinds of error pass through to the caller; a provider error alone is logged and
        // answered with a substitute frame.
        if (!e.matches(G.get("DataProviderError"))) throw;
        std::string line = "Intraday fetch failed for " + str_of(symbol) + ": " + str_of(e.value());
        log_line(line);
        self.attr("_log_system_event")("event"_a = "data_provider_error", "message"_a = text(line),
                                       "level"_a = "error", "symbol"_a = symbol);
        nb::object cache = self.attr("_intraday_cache");
        // The cached frame is returned as it stands: the cut-off, the session start and the
        // publishing below are not applied to it.
        if (contains(cache, symbol)) return cache[symbol];
        return G.get("_empty_intraday_frame")();
    }
    if (records.is_none() || nb::len(records) == 0) return G.get("_empty_intraday_frame")();

    nb::object pd = G.get("pd");
    nb::object df = pd.attr("DataFrame")(records);
    // Renaming only when no `ts` exists avoids two columns of that name, for which df["ts"] would
    // give a frame instead of a Series.
    if (has_column(df, "timestamp") && !has_column(df, "ts")) df = rename(df, "timestamp", "ts");
    if (!has_column(df, "price") && has_column(df, "PRICE")) df = rename(df, "PRICE", "price");
    if (!has_column(df, "volume")) {
        if (has_column(df, "VOLUME"))
            df = rename(df, "VOLUME", "volume");
        else
            df = df.attr("assign")("volume"_a = 0);
    }
    // Times are converted before the drop below, so that a time which could not be read, now NaT,
    // takes its row out with it.
    if (has_column(df, "ts")) df = df.attr("assign")("ts"_a = utc_times(df["ts"]));
    nb::list key_columns;
    key_columns.append("ts");
    key_columns.append("price");
    df = df.attr("dropna")("subset"_a = key_columns);
    // A missing or unreadable volume counts as 0 and its row stays, unlike a missing time or
    // price, which removes the row.
    nb::object volume = pd.attr("to_numeric")(df["volume"], "errors"_a = "coerce").attr("fillna")(0);
    // The stable sort keeps trades of equal time in the order the service gave them, and the
    // first-row lookup below relies on the sorting.
    df = df.attr("assign")("volume"_a = volume).attr("sort_values")(nb::str("ts"), "kind"_a = "stable");

    // A date already set wins over the clock; the clock is asked only while the field is None.
    if (self.attr("_today_date").is_none()) nb::setattr(self, "_today_date", G.get("now_tz")().attr("date")());
    nb::object today = self.attr("_today_date");
    nb::object zone = exchange_zone(self);
    if (zone.is_none()) zone = nb::str("UTC");
    // The day is the calendar date in the exchange's zone, not in UTC: with a New York zone, a
    // trade at 01:00 UTC on 3 January belongs to 2 January.
    nb::object ts_local = df["ts"].attr("dt").attr("tz_convert")(zone);
    df = df.attr("assign")("ts_local"_a = ts_local, "ts_date"_a = ts_local.attr("dt").attr("date"));

    nb::object target = today;
    bool has_today = truthy(mask(df["ts_date"], today, Py_EQ).attr("any")());
    // Without the fallback the target remains today, so the filter below leaves an empty frame
    // when today has no trades.
    if (!has_today && truthy(fallback_to_recent) && nb::len(df) > 0) {
        target = df["ts_date"].attr("max")();
        log_line(tag_of(str_of(symbol)) + "No data for today. Falling back to most recent data: " +
                 str_of(target.attr("isoformat")()));
    }
    df = where(df, mask(df["ts_date"], target, Py_EQ));
    bool is_today = compare(target, today, Py_EQ);
    // An earlier day skips this block: it is not cut at `up_to`, and its first trade is not
    // recorded.
    if (is_today) {
        // The cut-off is inclusive, so a trade stamped exactly `up_to` stays.
        nb::object cutoff = self.attr("_to_utc_timestamp")(up_to);
        df = where(df, mask(df["ts"], cutoff, Py_LE));
        if (nb::len(df) > 0) {
            nb::object first = df.attr("iloc")[nb::int_(0)];
            nb::object first_ts = first["ts"];
            if (!truthy(pd.attr("isna")(first_ts)))
                self.attr("_record_symbol_first_trade")(symbol, first_ts, nb::float_(to_float(first["price"])));
        }
    }
    nb::object session_start = self.attr("_get_symbol_session_start")(symbol);
    // While this stays None, neither the filter below nor the start check in the publishing loop
    // applies.
    nb::object start_utc = nb::none();
    if (!session_start.is_none()) {
        start_utc = self.attr("_to_utc_timestamp")(session_start);
        df = where(df, mask(df["ts"], start_utc, Py_GE));
    }

    if (nb::len(df) > 0) {
        nb::object last_seen = self.attr("_last_seen_ts");
        nb::object seen = last_seen.attr("get")(symbol);
        // The comparison is strict: with 15:00:00 last seen, trades at 14:59:59 and 15:00:00 are
        // left out and one at 15:00:01 is fresh. A symbol without a mark has its whole frame
        // fresh.
        nb::object fresh = seen.is_none() ? df : where(df, mask(df["ts"], seen, Py_GT));
        if (truthy(publish) && nb::len(fresh) > 0) {
            nb::list points;
            bool with_volume = has_column(fresh, "volume");
            // Plain lists give access by position, which the gapped index labels of the filtered
            // frame would not.
            nb::object ts_values = fresh["ts"].attr("tolist")();
            nb::object prices = fresh["price"].attr("tolist")();
            nb::object volumes = with_volume ? fresh["volume"].attr("tolist")() : nb::none();
            nb::object isna = pd.attr("isna");
            size_t n = nb::len(ts_values);
            for (size_t i = 0; i < n; ++i) {
                nb::object ts = ts_values[i];
                if (truthy(isna(ts))) continue;
                // Only today's trades go out; on a fallback day each point is skipped here, the
                // list stays empty and the sink is not called.
                if (!compare(ts.attr("tz_convert")(zone).attr("date")(), today, Py_EQ)) continue;
                if (!start_utc.is_none() && compare(ts, start_utc, Py_LT)) continue;
                nb::dict point;
                point["ts"] = ts.attr("isoformat")();
                point["price"] = nb::float_(to_float(prices[i]));
                nb::object vol = with_volume ? nb::object(volumes[i]) : nb::object(nb::int_(0));
                point["volume"] = nb::float_(vol.is_none() ? 0.0 : to_float(vol));
                points.append(point);
            }
            if (nb::len(points) > 0) self.attr("_telemetry").attr("publish_intraday")(symbol, points);
        }
        // The mark moves for any non-empty frame, whether or not `publish` was asked. Coming after
        // the sink call, it stays put if that call raises, so the same trades are still fresh next
        // time.
        nb::object newest = df["ts"].attr("max")();
        if (!truthy(pd.attr("isna")(newest))) last_seen[symbol] = newest;
    }

    nb::list working;
    working.append("ts_local");
    working.append("ts_date");
    // The helper columns are removed and the rows renumbered from 0, so callers see neither the
    // local dates nor the gaps left by filtering.
    return df.attr("drop")("columns"_a = working, "errors"_a = "ignore").attr("reset_index")("drop"_a = true);
}

}  // namespace

// The `.none()` marks let None past the binding's own argument check, which leaves judging
// `symbol` to the check at the start of the function.
CYCLOMAT_MEMBERS(history_members) {
    members.method_kw(
        "_load_symbol_history",
        "The symbol's intraday frame (ts in UTC, price, volume, further source columns) of one exchange day: "
        "today's trades up to `up_to` from the symbol's first trade of the day, or with `fallback_to_recent` the "
        "latest day with trades when today has none. With `publish`, trades newer than the last one seen go to "
        "the telemetry sink. A failed fetch answers the cached frame, else an empty frame.",
        {"self", "symbol", "up_to", "use_cache", "publish", "fallback_to_recent"}, 5, nb::make_tuple(false), 2,
        load_symbol_history, "self"_a, "symbol"_a.none(), "up_to"_a.none(), "use_cache"_a.none(),
        "publish"_a.none(), "fallback_to_recent"_a.none() = false);
}

}  // namespace talvex::cyclomat
