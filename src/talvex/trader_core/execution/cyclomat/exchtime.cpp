// Exchange-time helpers of the engine: the cycle grid of the trading session,
// exchange-time text for console lines, UTC timestamps, and each symbol's
// first trade of the day.
#include "engine.hpp"

#include "core/cyclegrid.hpp"

#include <datetime.h>

namespace talvex::cyclomat {

// Places moments on the session's cycle grid, turns them into exchange-time text or UTC
// timestamps, and keeps each symbol's first trade of the day. The text, UTC and first-trade paths
// get their zone here: it is built once from the settings and cached on the engine as `_local_tz`.
// A failed build yields None and is not cached, so the next call tries again, and each caller has
// its own fallback for None. First trades live in two engine dicts, time and price, filled
// together by the recorder and read by the lookup and the daily listing.
nb::object exchange_zone(nb::handle self) {
    nb::object tz = self.attr("_local_tz");
    if (!tz.is_none()) return tz;
    try {
        nb::object name = rt::getattr_or(G.get("settings"), "timezone", nb::str("Asia/Karachi"));
        tz = G.get("ZoneInfo")(name);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return nb::none();
    }
    nb::setattr(self, "_local_tz", tz);
    return tz;
}

namespace {

// span.total_seconds(): read from the fields of an exact timedelta (the same
// correctly rounded value), else asked of the object.
double total_seconds(nb::handle span) {
    if (!PyDateTimeAPI) {  // this file's own handle on the datetime C API
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) rt::throw_current();
    }
    if (PyDelta_CheckExact(span.ptr())) {
        // A negative timedelta has negative days but non-negative seconds, so the parts must be
        // summed: minus one second is days -1, seconds 86399, giving -1000000 microseconds and
        // -1.0.
        long long us = ((long long)PyDateTime_DELTA_GET_DAYS(span.ptr()) * 86400LL +
                        PyDateTime_DELTA_GET_SECONDS(span.ptr())) * 1000000LL +
                       PyDateTime_DELTA_GET_MICROSECONDS(span.ptr());
        // Below 2^53 the count converts to double exactly, so the division is the only rounding
        // step.
        if (us > -(1LL << 53) && us < (1LL << 53)) return (double)us / 1e6;
    }
    return to_float(span.attr("total_seconds")());
}

nb::object session_open(nb::handle when) { return G.get("today_session_window")(when)[0]; }

nb::object floor_to_cycle(nb::handle self, nb::handle when) {
    nb::object minutes = self.attr(CYCLOMAT_KEY("config")).attr(CYCLOMAT_KEY("cycle_minutes"));
    bool daily;
    if (PyLong_CheckExact(minutes.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(minutes.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) rt::throw_current();
        // On overflow v is just -1, so the sign decides: a huge positive value is daily, a huge
        // negative one falls through to the grid.
        daily = overflow ? overflow > 0 : v >= core::cyclegrid::kDailyCycleMinutes;
    } else {
        daily = compare(minutes, nb::int_(core::cyclegrid::kDailyCycleMinutes), Py_GE);
    }
    if (daily) {
        // Opening of `when`'s day, or of the next Monday for a weekend day.
        nb::object start = session_open(when);
        // Each step asks for the session window afresh, so the result carries that day's own
        // opening time. From a Saturday (weekday 5) it passes Sunday (6) and stops at Monday (0).
        nb::object one_day = G.get("timedelta")("days"_a = 1);
        while (compare(start.attr("weekday")(), nb::int_(5), Py_GE)) start = session_open(start + one_day);
        return start;
    }
    nb::handle k_origin = CYCLOMAT_KEY("_session_start");
    nb::object origin = self.attr(k_origin);
    // The first call that finds no origin fixes it for later calls, so they all share one grid
    // even when their `when` falls on another day.
    if (origin.is_none()) {
        origin = session_open(when);
        nb::setattr(self, k_origin, origin);
    }
    // A time before the origin is moved up to it, so here the result can be later than `when`.
    if (compare(when, origin, Py_LE)) return origin;
    nb::object delta = self.attr(CYCLOMAT_KEY("_cycle_delta"));
    double cycle = total_seconds(delta);
    // Written as a negated comparison so that NaN is refused along with zero and negative steps.
    if (!(cycle > 0.0)) rt::raise_value_error("cycle_minutes must be positive to place a time on the cycle grid");
    double elapsed = total_seconds(nb::borrow(when) - origin);
    // A Python int keeps the multiplication by the timedelta exact. With origin 09:30 and
    // 15-minute cycles, 10:07 is 2220 s elapsed, 2 whole cycles of 900 s, hence 10:00.
    nb::object n = nb::steal(PyLong_FromDouble(core::cyclegrid::whole_cycles(elapsed, cycle)));
    if (!n.is_valid()) rt::throw_current();
    return origin + n * delta;
}

nb::object format_local_time(nb::handle self, nb::handle when, nb::handle fmt_arg) {
    rt::arg_str("fmt", fmt_arg);
    nb::object tz = exchange_zone(self);
    nb::object moment = nb::borrow(when);
    if (tz.is_none()) tz = moment.attr("tzinfo");
    // `replace` labels a naive time without shifting it: 10:00 stays 10:00 in the exchange zone.
    if (moment.attr("tzinfo").is_none() && !tz.is_none()) moment = moment.attr("replace")("tzinfo"_a = tz);
    // With no zone on either side, `astimezone` would assume the machine's local zone, so the time
    // is formatted as it stands.
    if (tz.is_none()) return moment.attr("strftime")(fmt_arg);
    return moment.attr("astimezone")(tz).attr("strftime")(fmt_arg);
}

nb::object to_utc_timestamp(nb::handle self, nb::handle value) {
    nb::object pd = G.get("pd");
    nb::object ts = pd.attr("Timestamp")(value);
    // NaT is a single shared object, so an identity test finds it.
    if (ts.is(pd.attr("NaT"))) rt::raise_value_error("Cannot convert NaT to UTC timestamp");
    if (ts.attr("tzinfo").is_none()) {
        nb::object tz = exchange_zone(self);
        // Localizing keeps the clock reading: a naive 09:30 in Asia/Karachi becomes 04:30 UTC
        // below. Without a zone the value stays naive and is returned unconverted.
        if (!tz.is_none()) ts = ts.attr("tz_localize")(tz);
    }
    if (!ts.attr("tzinfo").is_none()) ts = ts.attr("tz_convert")("UTC");
    return ts;
}

void record_symbol_first_trade(nb::handle self, nb::handle symbol, nb::handle ts_utc, nb::handle price_arg) {
    rt::arg_str("symbol", symbol);
    double price = rt::arg_float("price", price_arg);
    nb::object first_times = self.attr("_symbol_first_trade_time");
    // The first recorded trade wins; nothing here clears the entry for a new day.
    if (contains(first_times, symbol)) return;
    nb::object tz = exchange_zone(self);
    nb::object local = tz.is_none() ? nb::borrow(ts_utc) : nb::borrow(ts_utc).attr("tz_convert")(tz);
    nb::object plain = rt::getattr_opt(local, "to_pydatetime");
    // Stores a standard datetime where the object can give one, otherwise the object itself. From
    // this point on the symbol counts as recorded.
    first_times[symbol] = plain.is_valid() ? plain() : local;
    nb::object price_obj = nb::float_(price);
    self.attr("_symbol_open_price_today")[symbol] = price_obj;
    log_line(tag_of(str_of(symbol)) + "First trade today: " + str_of(local.attr("strftime")("%H:%M:%S %Z")) +
             " @ " + fmt(price_obj, ".2f"));
}

nb::object get_symbol_session_start(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    return self.attr("_symbol_first_trade_time").attr("get")(symbol);
}

void log_daily_first_trades(nb::handle self) {
    nb::object first_times = self.attr("_symbol_first_trade_time");
    if (!truthy(first_times)) {
        log_line("No first trades recorded yet today.");
        return;
    }
    log_line("Today's first trades (PKT):");
    nb::object prices = self.attr("_symbol_open_price_today");
    // Follows the engine's symbol list, so a recorded symbol outside that list is not printed.
    for (nb::handle symbol : self.attr("symbols")) {
        nb::object first = first_times.attr("get")(symbol);
        std::string tag = tag_of(fmt(symbol));
        if (first.is_none()) {
            log_line(tag + "No trades yet today.");
            continue;
        }
        nb::object price = prices.attr("get")(symbol);
        std::string price_text = price.is_none() ? "n/a" : fmt(price, ".2f");
        // Called through the engine attribute rather than directly, so a replaced
        // `_format_local_time` is honoured; the format is that method's default.
        log_line(tag + str_of(self.attr("_format_local_time")(first)) + " @ " + price_text);
    }
}

}  // namespace

// Binds the functions above as engine methods; `.none()` lets a None argument reach the function
// body instead of being rejected at the call.
CYCLOMAT_MEMBERS(exchange_time_members) {
    members.method("_floor_to_cycle",
                   "The cycle boundary at or before `when`: with cycles of 1440 minutes or more the opening of "
                   "`when`'s trading day (the next Monday's for a weekend day); otherwise the grid of "
                   "`_cycle_delta` steps from `_session_start` (set to the day's opening when unset).",
                   {"self", "when"}, 2, nb::tuple(), floor_to_cycle, "self"_a, "when"_a.none());
    members.method("_format_local_time",
                   "`when` as exchange-time text (a naive `when` is taken as exchange time); unconverted when no "
                   "exchange zone can be built.",
                   {"self", "when", "fmt"}, 2, nb::make_tuple("%H:%M %Z"), format_local_time, "self"_a,
                   "when"_a.none(), "fmt"_a.none() = "%H:%M %Z");
    members.method("_get_symbol_session_start", "The recorded time of the symbol's first trade today, or None.",
                   {"self", "symbol"}, 2, nb::tuple(), get_symbol_session_start, "self"_a, "symbol"_a.none());
    members.method("_record_symbol_first_trade",
                   "Remember the symbol's first trade of the day (exchange time and price) and print it; later "
                   "calls for the same symbol change nothing.",
                   {"self", "symbol", "ts_utc", "price"}, 4, nb::tuple(), record_symbol_first_trade, "self"_a,
                   "symbol"_a.none(), "ts_utc"_a.none(), "price"_a.none());
    members.method("_to_utc_timestamp",
                   "A pandas timestamp in UTC; a naive value is read as exchange time. ValueError for a missing "
                   "time.",
                   {"self", "value"}, 2, nb::tuple(), to_utc_timestamp, "self"_a, "value"_a.none());
    members.method("_log_daily_first_trades", "Print today's first trade of each engine symbol.", {"self"}, 1,
                   nb::tuple(), log_daily_first_trades, "self"_a);
}

}  // namespace talvex::cyclomat
