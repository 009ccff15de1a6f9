// The wait between two batch cycles: a fixed pause under fixed pacing, a wait
// for the next opening (an hour at most per call) while the market is closed,
// else a wait for the next boundary of the cycle grid, during which held
// positions are revalued every 15 seconds and an idle cycle report is
// published.
#include "engine.hpp"

#include "core/cycletiming.hpp"
#include "rt/mapget.hpp"
#include "rt/pyco.hpp"

namespace talvex::cyclomat {

namespace {

namespace ct = core::cycletiming;

nb::object asyncio() { return G.get("asyncio"); }

// Signed: the result is negative when `later` lies before `earlier`. Both waits below pass it
// through a ct function before sleeping.
double seconds_between(nb::handle later, nb::handle earlier) {
    return to_float((nb::borrow(later) - nb::borrow(earlier)).attr("total_seconds")());
}

// The bound is inclusive: a cycle of exactly kMinutesPerDay already takes the long path.
bool is_long_cycle(nb::handle minutes) { return compare(minutes, nb::int_(ct::kMinutesPerDay), Py_GE); }

// `when` in the exchange zone (when the engine has one) as console text.
std::string local_text(nb::handle self, nb::handle when) {
    nb::object tz = rt::getattr_or(self, "_local_tz", nb::none());
    nb::object moment = truthy(tz) ? nb::borrow(when).attr("astimezone")(tz) : nb::borrow(when);
    return str_of(self.attr("_format_local_time")(moment));
}

// Python counts weekdays from Monday as 0, so 5 and 6 are Saturday and Sunday. Dates and datetimes
// both have weekday(), and next_cycle_ts passes either kind.
bool is_weekend(nb::handle when) { return compare(nb::borrow(when).attr("weekday")(), nb::int_(5), Py_GE); }

// The window is computed unless both ends are set; if one is None, both are replaced. A window
// already set is kept whatever `now` is. The stored end lies 15 minutes after the close, so a
// close of 15:30 gives 15:45.
void fill_session_window(nb::handle self, nb::handle now) {
    if (!self.attr("_session_start").is_none() && !self.attr("_session_end").is_none()) return;
    auto [open, close] = unpack2(G.get("today_session_window")(now));
    nb::setattr(self, "_session_start", open);
    nb::setattr(self, "_session_end", close + G.get("timedelta")("minutes"_a = 15));
}

// ---------------------------------------------------------------- next boundary

nb::object next_cycle_ts(nb::handle self, nb::handle now) {
    nb::object minutes = self.attr("config").attr("cycle_minutes");
    bool long_cycle = is_long_cycle(minutes);
    // Has to come before the intraday tests below, which compare against `_session_end`.
    fill_session_window(self, now);
    nb::object one_day = G.get("timedelta")("days"_a = 1);
    nb::object window = G.get("today_session_window");
    nb::object delta = self.attr("_cycle_delta");
    nb::object last = self.attr("_last_cycle_close");
    if (last.is_none()) {
        if (long_cycle) {
            // Whole days only: a cycle of two and a half days gives 2. The result is at least 1,
            // because the long path starts at one full day.
            nb::object days = nb::steal(PyNumber_FloorDivide(minutes.ptr(), nb::int_(ct::kMinutesPerDay).ptr()));
            if (!days.is_valid()) rt::throw_current();
            // The first long cycle counts from today's date and then rolls over the weekend: a
            // one-day cycle asked for on a Friday lands on Saturday and moves to Monday.
            nb::object day = nb::borrow(now).attr("date")() + G.get("timedelta")("days"_a = days);
            while (is_weekend(day)) day = day + one_day;
            nb::object clock = G.get("settings").attr("bourseclock");
            nb::object at = G.get("dt_time")(clock.attr("open_hour"), clock.attr("open_minute"));
            nb::object opening = G.get("datetime").attr("combine")(day, at, "tzinfo"_a = now.attr("tzinfo"));
            // The combined instant serves as the argument for the session window; what is returned
            // is the window's own opening.
            return window(opening)[0];
        }
        // The first intraday cycle ends at the next grid step: if `now` floors to 10:00 and the
        // step is 15 minutes, the answer is 10:15. The session end is not consulted on this path.
        return self.attr("_floor_to_cycle")(now) + delta;
    }
    // Counting from the last close instead of from `now` keeps the boundaries on the grid even
    // when a cycle finishes late.
    nb::object next = last + delta;
    if (long_cycle) {
        while (is_weekend(next)) next = next + one_day;
        nb::object start = window(next)[0];
        if (compare(next, start, Py_LT)) return start;
        // Latest time accepted for a long cycle, on the day of that opening. Exactly 15:30 is
        // kept, whereas 15:31 moves on to the opening that follows `next`.
        nb::object latest = start.attr("replace")("hour"_a = 15, "minute"_a = 30);
        if (compare(next, latest, Py_GT)) return G.get("next_market_open")(next);
        return next;
    }
    nb::object session_end = self.attr("_session_end");
    // A boundary equal to the session end already counts as past it. With an end of 15:45, a last
    // close of 15:30 and a 15-minute step, the result is the next opening after `now`.
    if (!session_end.is_none() && compare(next, session_end, Py_GE)) return G.get("next_market_open")(now);
    // The boundary has already gone by, so the grid is taken up again from `now` and tested
    // against the session end once more.
    if (compare(next, now, Py_LE)) {
        nb::object candidate = self.attr("_floor_to_cycle")(now) + delta;
        if (!session_end.is_none() && compare(candidate, session_end, Py_GE))
            return G.get("next_market_open")(now);
        // Leaves at least five seconds before the next cycle. At 10:14:58 with a candidate of
        // 10:15:00, the result is 10:15:03.
        nb::object soon = nb::borrow(now) + G.get("timedelta")("seconds"_a = 5);
        return compare(soon, candidate, Py_GT) ? soon : candidate;
    }
    return next;
}

// ---------------------------------------------------------------- idle revaluation

// The quantity of `symbol` in the wait's first summary (0.0 without one).
double held_qty(nb::handle positions, nb::handle symbol) {
    for (nb::handle pos : positions) {
        if (!compare(rt::mapping_get(pos, "symbol", nb::none()), symbol, Py_EQ)) continue;
        nb::object qty = rt::mapping_get(pos, "qty", nb::int_(0));
        return truthy(qty) ? to_float(qty) : 0.0;
    }
    return 0.0;
}

// Prices the held symbols first, then uses one timestamp and one price map for the snapshot, the
// summary, the metrics and the report, so that they all describe the same moment.
void idle_revaluation(nb::handle self, nb::handle held, nb::handle first_positions) {
    nb::dict prices;
    nb::object service = self.attr("service");
    nb::object get_price = rt::getattr_opt(service, "get_price");
    nb::object mark = rt::import("talvex.data.fillskew").attr("mark_to_market_price");
    for (nb::handle symbol : held) {
        try {
            // A service without get_price leaves every symbol unpriced, and the function then
            // returns at the empty-price test without publishing.
            if (!get_price.is_valid()) continue;
            nb::object quote = get_price(symbol);
            if (!truthy(quote) || !truthy(quote["price"])) continue;
            // The quantity comes from the summary taken when the wait began, not from a fresh one.
            prices[symbol] = mark(quote, "qty"_a = held_qty(first_positions, symbol));
        } catch (nb::python_error &e) {
            // A failing quote costs that one symbol its price; the loop goes on with the rest.
            if (!rt::is_ordinary(e)) throw;
        }
    }
    if (nb::len(prices) == 0) return;
    nb::object ts = G.get("now_tz")();
    nb::object portfolio = self.attr("portfolio");
    portfolio.attr("revalue_and_snapshot")(ts, prices);
    nb::object summary = portfolio.attr("get_summary")(prices);
    double positions_value = 0.0;
    for (nb::handle pos : summary.attr("positions")) {
        nb::object symbol = rt::mapping_get(pos, "symbol", nb::none());
        bool priced = contains(prices, symbol);
        nb::object avg = rt::mapping_get(pos, "avg_cost", nb::none());
        // A position with neither a fresh price nor an average cost adds nothing to the value.
        // Without a price, the average cost stands in: 10 units marked at 101.5 and 5 unpriced
        // units with an average cost of 40 give 1015 + 200 = 1215.
        if (!priced && !truthy(avg)) continue;
        nb::object qty = rt::mapping_get(pos, "qty", nb::int_(0));
        double q = truthy(qty) ? to_float(qty) : 0.0;
        double price = priced ? to_float(prices[symbol]) : (truthy(avg) ? to_float(avg) : 0.0);
        positions_value += q * price;
    }
    double cash = to_float(summary.attr("cash"));
    nb::object recent = self.attr("_get_recent_trades")();
    nb::object computed = G.get("compute_portfolio_metrics")(
        "portfolio"_a = portfolio, "timestamp"_a = ts, "latest_prices"_a = prices, "trades_snapshot"_a = recent,
        "initial_capital"_a = self.attr("_initial_capital"));
    // No cycle ran, so `trades` and `batches` are empty lists; earlier trades travel in
    // `recent_trades`.
    nb::object report = G.get("CycleReport")(
        "bot_id"_a = self.attr("bot_id"), "timestamp"_a = ts, "status"_a = "running",
        "equity"_a = cash + positions_value, "cash"_a = cash, "positions_value"_a = positions_value,
        "metrics"_a = computed["metrics"], "positions"_a = summary.attr("positions"), "trades"_a = nb::list(),
        "prices"_a = prices, "batches"_a = nb::list(), "recent_trades"_a = recent);
    nb::object telemetry = self.attr("_telemetry");
    if (truthy(telemetry)) telemetry.attr("publish")(report);
}

// ---------------------------------------------------------------- the wait

rt::CoroNone sleep_until_next_cycle(nb::object self) {
    rt::Local fixed = self.attr("_sleep_seconds");
    // The test is for None, not for truth: a fixed pause of 0 also takes this path, and market
    // hours are then not looked at.
    if (!fixed.is_none()) {
        nb::object pause = asyncio().attr("sleep")(fixed);
        co_await rt::await(std::move(pause));
        co_return;
    }
    rt::Local now = G.get("now_tz")();
    rt::Local minutes = self.attr("config").attr("cycle_minutes");
    if (!truthy(G.get("is_market_open")(now))) {
        rt::Local next_open = G.get("next_market_open")(now);
        double wait = ct::closed_wait(seconds_between(next_open, now));
        log_line("Market closed at " + local_text(self, now) + ". Waiting until next session at " +
                 local_text(self, next_open) + "...");
        nb::object pause = asyncio().attr("sleep")(wait);
        co_await rt::await(std::move(pause));
        // Returns after a single bounded sleep even if the opening is still ahead, so a caller has
        // to check the market again and may need to call several times.
        co_return;
    }
    // Looked up as a Python attribute, so an override of the method on the engine is honoured.
    rt::Local next = self.attr("_next_cycle_ts")(now);
    double wait = ct::open_wait(seconds_between(next, now));
    // An absolute wake time keeps the work done while waiting from adding to the wait. With 60 s
    // to go, 15 s of sleep and a revaluation of 2 s leave 43 s.
    double wake = to_float(now.attr("timestamp")()) + wait;
    if (wait > ct::kLoggedWait) {
        std::string at = local_text(self, next);
        if (is_long_cycle(minutes)) {
            long long m = nb::cast<long long>(nb::int_(minutes));
            log_line("Waiting for next " + ct::long_cycle_label(m) + " cycle at " + at + "...");
        } else {
            log_line("Waiting for next " + fmt(minutes) + "-minute batch at " + at + "...");
        }
    }
    rt::Local held = nb::list();
    rt::Local first_positions = nb::list();
    try {
        nb::object positions = self.attr("portfolio").attr("get_summary")().attr("positions");
        nb::list symbols;
        for (nb::handle pos : positions) {
            nb::object symbol = rt::mapping_get(pos, "symbol", nb::none());
            if (truthy(symbol)) symbols.append(symbol);
        }
        // Both variables are assigned after all the symbols have been read, so an error on the way
        // leaves them empty. The wait then becomes one plain sleep without revaluation.
        first_positions = positions;
        held = symbols;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        held = nb::list();
    }
    while (true) {
        double remaining = wake - to_float(G.get("now_tz")().attr("timestamp")());
        if (remaining <= 0) co_return;
        // The last stretch, shorter than one revaluation interval, is slept through in one go. A
        // wait of 40 s with an interval of 15 s runs as 15, revalue, 15, revalue, 10, return.
        if (remaining < ct::kIdleRevaluation || nb::len(held) == 0) {
            nb::object pause = asyncio().attr("sleep")(remaining);
            co_await rt::await(std::move(pause));
            co_return;
        }
        nb::object pause = asyncio().attr("sleep")(std::min(remaining, ct::kIdleRevaluation));
        // The sleep stands outside the try below, so an error raised while sleeping, such as a
        // cancellation, ends the wait instead of being dropped.
        co_await rt::await(std::move(pause));
        try {
            idle_revaluation(self, held, first_positions);
        } catch (nb::python_error &e) {
            // A failed revaluation is dropped and the wait goes on; the next interval tries again
            // with fresh quotes.
            if (!rt::is_ordinary(e)) throw;
        }
    }
}

}  // namespace

CYCLOMAT_MEMBERS(timing_members) {
    members.coroutine("_sleep_until_next_cycle",
                      "Wait for the next batch cycle: a fixed pause under fast_sleep_seconds; while the market is "
                      "closed up to an hour towards the next opening; else until the next grid boundary (at least 5 "
                      "s), revaluing held positions every 15 s and publishing an idle report.", sleep_until_next_cycle);
    members.method("_next_cycle_ts",
                   "The next cycle boundary after `now`: the next grid step after the last processed cycle, moved "
                   "to the next opening past the session end (long cycles: past weekends and 15:30).",
                   {"self", "now"}, 2, nb::tuple(), next_cycle_ts, "self"_a, "now"_a.none());
}

}  // namespace talvex::cyclomat
