// Console reports of the engine: the cycle report after each batch cycle
// (one compact line, or with detailed logs a block of metric lines, the
// portfolio summary, the positions table and today's trades), the hourly
// summary and the closing session summary.
//
// Two channels: "log lines" go through the platform's log_line, the tables
// and rules are written straight to standard output (rt/console.hpp). Number
// formats and colours come from core/consolefmt.hpp.
#include "engine.hpp"

#include "core/consolefmt.hpp"
#include "rt/console.hpp"
#include "rt/mapget.hpp"

#include <limits>

namespace talvex::cyclomat {

namespace {

namespace cf = core::consolefmt;

// ---------------------------------------------------------------- channels and formats

void out(const std::string &line) { rt::console_line(line); }

// Goes through the engine's `_colorize` attribute instead of calling the formatter directly, so
// the console check is applied in one place and an override in Python also affects the reports
// below.
std::string colorize(nb::handle self, const std::string &s, const char *colour) {
    return str_of(self.attr("_colorize")(text(s), colour));
}

std::string whole(nb::handle v) { return cf::grouped_whole(to_float(v)); }
std::string signed_whole(nb::handle v) { return cf::signed_grouped_whole(to_float(v)); }
std::string two(nb::handle v) { return cf::fixed(to_float(v), 2); }
std::string plain(nb::handle v) { return str_of(v); }

// `PyObject_IsInstance` answers -1 with a Python error pending. It has to be turned into an
// exception at once; treated as a plain "no", the error would stay set and surface at some
// unrelated later call.
bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

nb::object get(nb::handle mapping, const char *key, nb::handle dflt) { return rt::mapping_get(mapping, key, dflt); }

const std::string kRule = cf::rule();

// ---------------------------------------------------------------- _colorize

nb::object colorize_method(nb::handle self, nb::handle text_arg, nb::handle color) {
    // Both arguments are read as text before the console is asked, so this step runs the same way
    // whether or not colours are on.
    std::string s = rt::arg_str("text", text_arg);
    std::string c = rt::arg_str("color", color);
    // Without colour support the caller's own object is returned, not a rebuilt copy.
    if (!truthy(self.attr("_supports_color"))) return nb::borrow(text_arg);
    return text(cf::colourise(s, c, true));
}

// ---------------------------------------------------------------- _log_metrics

// A TradeMetrics built from a dictionary of metric values.
nb::object metrics_from_values(nb::handle m) {
    // Missing keys become 0.0 in most fields, so a sparse dictionary still yields a complete
    // record. The helpers below differ in how they treat an absent value, a None and a zero, and
    // that difference decides what the report prints.
    nb::object none = nb::none();
    nb::object zero = nb::float_(0.0);
    auto plain_value = [&](const char *key) { return nb::float_(to_float(get(m, key, zero))); };
    // The fallback depends on the key being present, not on its value. With {daily_return_pct:
    // 1.2} the session return is 1.2; with {session_return_pct: 0.0, daily_return_pct: 1.2} it
    // stays 0.0. When both are missing it is 0.0.
    auto with_fallback = [&](const char *key, const char *fallback) {
        nb::object v = contains(m, nb::str(key)) ? nb::object(m[key]) : get(m, fallback, zero);
        return nb::float_(to_float(v));
    };
    // A missing ratio, a None and a zero all become 0.0 here, so the number alone cannot tell "not
    // computable" from "zero". The matching availability flag carries that distinction.
    auto ratio = [&](const char *key) {
        nb::object v = get(m, key, none);
        return nb::float_(truthy(v) ? to_float(v) : 0.0);
    };
    // An explicit flag wins. Without one, a ratio counts as available when it is present and not
    // None: sharpe_ratio 0.0 gives True and prints as "0.00", sharpe_ratio None gives False and
    // prints as "-".
    auto flag = [&](const char *key, const char *ratio_key) {
        nb::object v = get(m, key, none);
        if (!v.is_none()) return nb::bool_(truthy(v));
        return nb::bool_(!get(m, ratio_key, none).is_none());
    };
    nb::dict kw;
    kw["total_return_pct"] = plain_value("total_return_pct");
    kw["daily_return_pct"] = plain_value("daily_return_pct");
    kw["session_return_pct"] = with_fallback("session_return_pct", "daily_return_pct");
    kw["cumulative_return_pct"] = with_fallback("cumulative_return_pct", "total_return_pct");
    kw["sharpe_ratio"] = ratio("sharpe_ratio");
    kw["session_sharpe_ratio"] = ratio("session_sharpe_ratio");
    kw["sortino_ratio"] = ratio("sortino_ratio");
    kw["max_drawdown_pct"] = plain_value("max_drawdown_pct");
    kw["volatility_pct"] = ratio("volatility_pct");
    kw["win_loss_ratio"] = ratio("win_loss_ratio");
    kw["exposure_pct"] = plain_value("exposure_pct");
    kw["turnover_pct"] = plain_value("turnover_pct");
    kw["cumulative_pnl"] = plain_value("cumulative_pnl");
    kw["sharpe_ratio_available"] = flag("sharpe_ratio_available", "sharpe_ratio");
    kw["session_sharpe_ratio_available"] = flag("session_sharpe_ratio_available", "session_sharpe_ratio");
    kw["sortino_ratio_available"] = flag("sortino_ratio_available", "sortino_ratio");
    kw["volatility_available"] = flag("volatility_available", "volatility_pct");
    kw["win_loss_ratio_available"] = flag("win_loss_ratio_available", "win_loss_ratio");
    return G.get("TradeMetrics")(**kw);
}

// Accepts three shapes: a dictionary that wraps the metrics under its own "metrics" key, a ready
// TradeMetrics, or a flat dictionary of values. The wrapped value is returned as it is, so it must
// already offer the metrics as attributes, because the report reads them that way. A payload
// without metrics gives a record of zeros with every ratio marked unavailable.
nb::object cycle_metrics(nb::handle payload) {
    nb::object m = get(payload, "metrics", nb::dict());
    if (PyDict_Check(m.ptr()) && contains(m, nb::str("metrics"))) return m["metrics"];
    if (is_instance(m, G.get("TradeMetrics"))) return m;
    return metrics_from_values(m);
}

// Rows rebuilt from the ledger summary when the payload carries none.
nb::list rows_from_summary(nb::handle summary_positions, nb::handle payload) {
    nb::list rows;
    nb::object zero = nb::int_(0);
    nb::object prices = get(payload, "prices", nb::dict());
    for (nb::handle pos : summary_positions) {
        nb::object qty = get(pos, "qty", zero);
        // Quantities of zero or below produce no row, so a closed position left in the ledger is
        // not listed.
        if (compare(qty, zero, Py_LE)) continue;
        nb::object symbol = pos["symbol"];
        nb::object avg = get(pos, "avg_cost", nb::float_(0.0));
        // Without a price for the symbol the average cost stands in. A holding of 10 at 50 then
        // shows a market value of 500 and an unrealized PnL of 0, since price and cost are equal.
        nb::object price = prices.attr("get")(symbol, avg);
        nb::dict row;
        row["symbol"] = symbol;
        row["qty"] = qty;
        row["avg_cost"] = avg;
        row["current_price"] = price;
        row["market_value"] = price * qty;
        rows.append(row);
    }
    return rows;
}

// The flag decides, not the value: an unavailable ratio gives "-" and drops the suffix too, so
// volatility never appears as "-%".
std::string ratio_text(nb::handle metrics, const char *value, const char *flag, const char *suffix = "") {
    return truthy(metrics.attr(flag)) ? two(metrics.attr(value)) + suffix : "-";
}

void position_table(nb::handle self, nb::handle rows) {
    out("\nPOSITIONS");
    out(kRule);
    out(cf::left("Symbol", 10) + " " + cf::right("Qty", 8) + " " + cf::right("Avg Cost", 12) + " " +
        cf::right("Price", 12) + " " + cf::right("Unreal PnL", 15) + " " + cf::right("Value", 15));
    out(kRule);
    for (nb::handle row : rows) {
        nb::object symbol = get(row, "symbol", nb::str(""));
        // Conversion to a Python integer cuts the fraction off toward zero, so a quantity of 0.7
        // becomes 0 and the row is skipped by the test below. The call returns a new reference,
        // hence `steal`, and a null result means a Python error is pending.
        nb::object qty_obj = nb::steal(PyNumber_Long(get(row, "qty", nb::int_(0)).ptr()));
        if (!qty_obj.is_valid()) rt::throw_current();
        if (!truthy(symbol) || compare(qty_obj, nb::int_(0), Py_LE)) continue;
        double qty = to_float(qty_obj);
        double avg = to_float(get(row, "avg_cost", nb::float_(0.0)));
        // A row without a current price is shown at its average cost, which makes its unrealized
        // PnL 0.
        double price = to_float(get(row, "current_price", nb::float_(avg)));
        // With average cost 100, price 104.5 and quantity 20 the unrealized PnL is 90. The value
        // column prefers the row's own market_value and only computes price times quantity, here
        // 2090, when the row has none.
        double unrealized = (price - avg) * qty;
        double value = to_float(get(row, "market_value", nb::float_(price * qty)));
        std::string profit = colorize(self, cf::signed_grouped_whole(unrealized), unrealized >= 0 ? "green" : "red");
        out(cf::left(plain(symbol), 10) + " " + cf::right(plain(qty_obj), 8) + " " + cf::right(cf::fixed(avg, 2), 12) +
            " " + cf::right(cf::fixed(price, 2), 12) + " " + cf::right(profit, 15) + " " +
            cf::right(cf::grouped_whole(value), 15));
    }
    out(kRule);
}

// "Z" read as +00:00; invalid when the text does not parse.
nb::object parse_iso(nb::handle s) {
    // The suffix is rewritten because older Python versions of `fromisoformat` do not accept "Z".
    // An ordinary Python error means "not a timestamp" and gives an invalid object, which callers
    // must test with `is_valid()` since it is not None; other errors pass through.
    try {
        return G.get("datetime").attr("fromisoformat")(nb::borrow(s).attr("replace")("Z", "+00:00"));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return nb::object();
}

void trades_section(nb::handle self, nb::handle trades) {
    out("\nRECENT TRADES (since open)");
    out(kRule);
    nb::object none = nb::none();
    for (nb::handle trade : trades) {
        nb::object raw = get(trade, "timestamp", none);
        // The test is for truth, not presence, so an empty "timestamp" also gives way to "ts".
        if (!truthy(raw)) raw = get(trade, "ts", none);
        // Kept before parsing so that a stamp which cannot be read is still printed in its raw
        // form. Only a trade whose stamp is None shows "-".
        std::string fallback = raw.is_none() ? "-" : plain(raw);
        nb::object parsed;
        // Text is parsed and a datetime, or an instance of a subclass, is used directly. Anything
        // else leaves `parsed` invalid and ends in the fallback text.
        if (PyUnicode_Check(raw.ptr()))
            parsed = parse_iso(raw);
        else if (is_instance(raw, G.get("datetime")))
            parsed = raw;
        std::string when = parsed.is_valid() ? str_of(self.attr("_format_local_time")(parsed)) : fallback;
        nb::object symbol = get(trade, "symbol", nb::str(""));
        nb::object side = get(trade, "side", nb::str(""));
        nb::object quantity = get(trade, "quantity", nb::int_(0));
        double price = to_float(get(trade, "price", nb::float_(0.0)));
        double profit = to_float(get(trade, "pnl_realized", nb::float_(0.0)));
        std::string side_text = plain(side);
        // Exactly "BUY" and "SELL" are coloured; another value, or a missing side, is printed as
        // it is.
        if (compare(side, nb::str("BUY"), Py_EQ))
            side_text = colorize(self, side_text, "green");
        else if (compare(side, nb::str("SELL"), Py_EQ))
            side_text = colorize(self, side_text, "red");
        std::string profit_text = colorize(self, cf::signed_grouped_whole(profit), profit >= 0 ? "green" : "red");
        out(when + " | " + cf::left(side_text, 4) + " " + cf::right(plain(quantity), 4) + " " +
            cf::left(plain(symbol), 8) + " @ " + cf::right(cf::fixed(price, 2), 8) + " | PnL: " + profit_text);
    }
    out(kRule);
}

// Gathers its figures first, then takes one of three exits: silent for a quiet warm-start cycle,
// one line without detailed logs, or the full block. The payload is preferred for equity, cash and
// rows, with the portfolio's summary filling the gaps.
void log_metrics(nb::handle self, nb::handle payload, nb::handle cycle_end, nb::handle warm_start_arg,
                 nb::handle recent_trades) {
    rt::check_dict("payload", payload);
    if (!recent_trades.is_none()) rt::check_list("recent_trades", recent_trades);
    bool warm_start = truthy(warm_start_arg);

    nb::object metrics = cycle_metrics(payload);
    nb::object summary = self.attr("portfolio").attr("get_summary")();
    double equity = to_float(get(payload, "equity", summary.attr("equity")));
    double cash = to_float(get(payload, "cash", summary.attr("cash")));
    nb::object given_rows = get(payload, "positions", nb::none());
    // An empty "positions" list is treated like a missing one: if the ledger still holds
    // positions, the rows are rebuilt from its summary. The table is therefore empty only when
    // neither source yields a row.
    nb::object rows = truthy(given_rows) ? given_rows : nb::object(nb::list());
    nb::object summary_positions = summary.attr("positions");
    if (!truthy(rows) && truthy(summary_positions)) rows = rows_from_summary(summary_positions, payload);
    std::string local_time = str_of(self.attr("_format_local_time")(cycle_end));

    nb::object config = self.attr("config");
    // This return comes after the metrics, the summary and the local time have been computed, so a
    // malformed payload raises even in a warm-start cycle that would print nothing.
    if (warm_start && !truthy(config.attr("verbose_warm_start"))) return;

    // Total PnL is the ledger's realized plus unrealized sum, for example 1200 and -300 give 900.
    // It is not taken from the payload's metrics, although equity and cash may be.
    double pnl = to_float(summary.attr("realized_pnl")) + to_float(summary.attr("unrealized_pnl"));
    // A stopped engine shows STOP even during warm start; WARM is chosen only while it is running.
    const char *status = !truthy(self.attr("is_running")) ? "STOP" : warm_start ? "WARM" : "RUN";
    size_t n_rows = nb::len(rows);

    if (!truthy(config.attr("detailed_logs"))) {
        log_line(std::string(status) + " " + local_time + " | Cash " + cf::grouped_whole(cash) + " | Equity " +
                 cf::grouped_whole(equity) + " | PnL " + cf::signed_grouped_whole(pnl) + " | Session " +
                 two(metrics.attr("session_return_pct")) + "% | Total " + two(metrics.attr("total_return_pct")) +
                 "% | Positions " + std::to_string(n_rows) + " | Exposure " + two(metrics.attr("exposure_pct")) + "%");
        return;
    }

    std::string sharpe = ratio_text(metrics, "sharpe_ratio", "sharpe_ratio_available");
    std::string session_sharpe = ratio_text(metrics, "session_sharpe_ratio", "session_sharpe_ratio_available");
    std::string sortino = ratio_text(metrics, "sortino_ratio", "sortino_ratio_available");
    std::string win_loss = ratio_text(metrics, "win_loss_ratio", "win_loss_ratio_available");
    std::string volatility = ratio_text(metrics, "volatility_pct", "volatility_available", "%");
    log_line("Portfolio " + two(metrics.attr("session_return_pct")) + "% today | Total " +
             two(metrics.attr("total_return_pct")) + "% | Sharpe " + sharpe + " | Session Sharpe " + session_sharpe +
             " | Sortino " + sortino + " | MaxDD " + two(metrics.attr("max_drawdown_pct")) + "% | Vol " + volatility +
             " | Win/Loss " + win_loss + " | Exposure " + two(metrics.attr("exposure_pct")) + "% | Turnover " +
             two(metrics.attr("turnover_pct")) + "%");
    if (n_rows > 0) {
        std::string top;
        size_t shown = 0;
        for (nb::handle row : rows) {
            // The counter is compared before it is raised, so three rows are listed and the loop
            // ends on reaching the fourth. The rows are taken in the order they arrive; nothing
            // here sorts them by value.
            if (shown++ == 3) break;
            if (!top.empty()) top += " | ";
            // These keys are read by subscript, without defaults, so each row needs symbol, qty,
            // current_price and market_value. The table further down is more lenient and fills in
            // missing ones.
            top += plain(row["symbol"]) + " " + plain(row["qty"]) + " @ " + two(row["current_price"]) + " (" +
                   whole(row["market_value"]) + ")";
        }
        log_line("Top positions: " + top);
    }
    double fees = to_float(get(payload, "total_fees", nb::float_(0.0)));
    double slippage = to_float(get(payload, "avg_slippage_bps", nb::float_(0.0)));
    // The line appears if either figure is non-zero, so a cycle with no fees but some slippage
    // still reports both.
    if (fees != 0.0 || slippage != 0.0)
        log_line("Cycle fees " + cf::fixed(fees, 2) + " | Avg slippage " + cf::fixed(slippage, 2) + " bps");

    out("");
    out("\n" + kRule);
    out("PORTFOLIO SUMMARY");
    out(kRule);
    out("Cash:        " + cf::grouped_whole(cash) + " PKR");
    out("Equity:      " + cf::grouped_whole(equity) + " PKR");
    out(colorize(self, "Total PnL:   " + cf::signed_grouped_whole(pnl) + " PKR", pnl >= 0 ? "green" : "red"));
    if (n_rows > 0) {
        double total_value = 0.0;
        // A row without a market value adds 0 to the total instead of stopping the report.
        for (nb::handle row : rows) total_value += to_float(get(row, "market_value", nb::float_(0.0)));
        out("Positions:   " + std::to_string(n_rows) + " open | Total Value: " + cf::grouped_whole(total_value) +
            " PKR");
    } else {
        out("Positions:   0 open");
    }
    out(std::string("Status:      ") + status);
    out(kRule);
    if (n_rows > 0)
        position_table(self, rows);
    else
        out("\nPOSITIONS: None");

    // A list passed by the caller is used even if it is empty, and then no trades section is
    // printed. Only None makes the engine fetch the trades itself.
    nb::object trades = nb::borrow(recent_trades);
    if (trades.is_none()) {
        trades = self.attr("_get_recent_trades")();
        // The fetch goes through a Python attribute that may be replaced, so its result is checked
        // before it is measured and iterated.
        if (!trades.is_none() && !PyList_Check(trades.ptr()))
            rt::raise_type_error("_get_recent_trades() must return a list or None, not " + rt::py_type_name(trades));
    }
    if (!trades.is_none() && nb::len(trades) > 0) trades_section(self, trades);
    out("");
}

// ---------------------------------------------------------------- summaries

// What both summaries start from: the last metrics-history record, its
// metrics and the ledger summary. Invalid `latest` without any record.
struct LastCycle {
    // Both summaries unpack this struct with a structured binding, which goes by position. All
    // members have the same type, so changing their order would swap the values without a compile
    // error.
    nb::object history, latest, metrics, portfolio, summary;
};

LastCycle last_cycle(nb::handle self) {
    LastCycle c;
    c.history = self.attr("metrics_history");
    // An empty history returns before index -1 is used, which would raise on an empty list. The
    // remaining members stay invalid, and callers stop on `latest`.
    if (!truthy(c.history)) return c;
    c.latest = c.history[nb::int_(-1)];
    c.metrics = c.latest["metrics"];
    c.portfolio = self.attr("portfolio");
    c.summary = c.portfolio.attr("get_summary")();
    return c;
}

void print_hourly_summary(nb::handle self, nb::handle now) {
    auto [history, latest, metrics, portfolio, summary] = last_cycle(self);
    if (!latest.is_valid()) return;

    nb::object best_symbol = nb::none(), worst_symbol = nb::none();
    // Starting from the infinities lets the first row with a finite profit become both best and
    // worst. A single position is therefore reported in both lines. The comparisons are strict, so
    // on a tie the earlier row stays: profits of 120, -40 and 120 give the first 120 as best and
    // -40 as worst.
    nb::object best = nb::float_(-std::numeric_limits<double>::infinity());
    nb::object worst = nb::float_(std::numeric_limits<double>::infinity());
    for (nb::handle row : get(latest, "positions", nb::list())) {
        nb::object profit = get(row, "unrealized_pnl", nb::float_(0.0));
        nb::object symbol = get(row, "symbol", nb::str(""));
        if (compare(profit, best, Py_GT)) {
            best = profit;
            best_symbol = symbol;
        }
        if (compare(profit, worst, Py_LT)) {
            worst = profit;
            worst_symbol = symbol;
        }
    }

    // A trade counts when its stamp is at or after this moment, with no upper limit at `now`.
    // Python refuses to order a stamp without a time zone against one that has it; that error is
    // ordinary and skips the trade.
    nb::object hour_ago = nb::borrow(now) - G.get("timedelta")("hours"_a = 1);
    size_t counted = 0, wins = 0, losses = 0;
    for (nb::handle trade : portfolio.attr("get_trades")("limit"_a = 10000)) {
        try {  // a stamp that cannot be read, parsed or compared skips the trade
            nb::object ts = get(trade, "ts", nb::str(""));
            if (!PyUnicode_Check(ts.ptr())) continue;
            nb::object when = G.get("datetime").attr("fromisoformat")(ts.attr("replace")("Z", "+00:00"));
            if (!compare(when, hour_ago, Py_GE)) continue;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            continue;
        }
        ++counted;
        // Read outside the try block, so an unusable PnL value raises and is not skipped like a
        // bad timestamp.
        double pnl = to_float(get(trade, "pnl_realized", nb::float_(0.0)));
        if (pnl > 0) ++wins;
        if (pnl < 0) ++losses;
    }
    // Trades with a PnL of exactly 0 count as trades but neither as wins nor losses. Five trades
    // with two wins, one loss and two at 0 give 2 / 3, printed as 66.7% (2W/1L). With no win or
    // loss the rate is 0, which avoids dividing by zero.
    double win_rate = wins + losses > 0 ? (double)wins / (double)(wins + losses) * 100.0 : 0.0;

    std::string short_time = str_of(self.attr("_format_local_time")(now));
    std::string full_time = str_of(self.attr("_format_local_time")(now, "%Y-%m-%d %H:%M:%S %Z"));
    out("");
    out(kRule);
    log_line("HOURLY SUMMARY at " + short_time);
    out(kRule);
    log_line("Equity:              " + whole(summary.attr("equity")) + " PKR");
    log_line("Total PnL:           " + signed_whole(metrics.attr("cumulative_pnl")) + " PKR");
    // A best row with an empty symbol is reported as None too, the same as having no positions at
    // all.
    if (!best_symbol.is_none() && truthy(best_symbol)) {
        std::string line = "Best Performer:      " + plain(best_symbol) + " (" + signed_whole(best) + " PKR)";
        // Green is used only for a result of 0 or more: when every position is losing, the best
        // one is still named but uncoloured. The worst line mirrors this and turns red only below
        // 0.
        log_line(compare(best, nb::int_(0), Py_GE) ? colorize(self, line, "green") : line);
    } else {
        log_line("Best Performer:      None");
    }
    if (!worst_symbol.is_none() && truthy(worst_symbol)) {
        std::string line = "Worst Performer:     " + plain(worst_symbol) + " (" + signed_whole(worst) + " PKR)";
        log_line(compare(worst, nb::int_(0), Py_LT) ? colorize(self, line, "red") : line);
    } else {
        log_line("Worst Performer:     None");
    }
    log_line("Trades This Hour:    " + std::to_string(counted));
    log_line("Win Rate:            " + cf::fixed(win_rate, 1) + "% (" + std::to_string(wins) + "W/" +
             std::to_string(losses) + "L)");
    log_line("Drawdown:            " + two(metrics.attr("max_drawdown_pct")) + "%");
    log_line("Last Heartbeat:       " + full_time);
    out(kRule);
    out("");
}

void print_session_summary(nb::handle self) {
    auto [history, latest, metrics, portfolio, summary] = last_cycle(self);
    if (!latest.is_valid()) return;

    std::string sharpe = ratio_text(metrics, "sharpe_ratio", "sharpe_ratio_available");
    // The baseline is subtracted so that only trades counted since it was taken are reported: a
    // count of 12 with a baseline of 7 gives 5. Should the count be lower than the baseline, the
    // result is held at 0.
    nb::object total_trades = self.attr("_current_trade_count")() - self.attr("_trade_count_baseline");
    if (compare(total_trades, nb::int_(0), Py_LT)) total_trades = nb::int_(0);
    nb::object cycles = nb::int_(nb::len(history));
    nb::object warm = self.attr("_warm_start_cycles");
    // The history covers warm-start cycles as well, so live cycles are the remainder: 40 records
    // with 12 warm-start cycles leave 28.
    nb::object live = cycles - warm;

    nb::object start = self.attr("_session_start_equity");
    // A session start equity of None or 0 cannot serve as a base for a return, so the portfolio's
    // initial cash takes its place.
    if (start.is_none() || !truthy(start)) start = portfolio.attr("initial_cash");
    double start_equity = to_float(start);
    // From 100000 to 101250 this gives 1.25, printed with its sign. A base of 0 or below, possible
    // even after the fallback above, yields 0 instead of a division.
    double session_return =
        start_equity > 0 ? (to_float(summary.attr("equity")) - start_equity) / start_equity * 100.0 : 0.0;
    std::string return_text =
        colorize(self, cf::signed_fixed(session_return, 2) + "%", session_return >= 0 ? "green" : "red");

    nb::object writer = self.attr("csv_writer");
    nb::object metrics_path = G.get("Path")(writer.attr("metrics_path"));
    nb::object positions_path =
        metrics_path.attr("parent") / nb::str(text(str_of(metrics_path.attr("stem")) + "_positions.csv"));

    out("\n" + kRule);
    out("SESSION SUMMARY");
    out(kRule);
    out("Total Cycles: " + plain(cycles) + " (" + plain(warm) + " warm-start + " + plain(live) + " live)");
    out(std::string("Joined Mid-Session: ") + (truthy(self.attr("_joined_mid_session")) ? "Yes" : "No"));
    out("Total Trades: " + plain(total_trades));
    out("Final Equity: " + whole(summary.attr("equity")) + " PKR");
    out("Final Cash: " + whole(summary.attr("cash")) + " PKR");
    out("Total Return: " + return_text);
    out("Sharpe Ratio: " + sharpe);
    out("Max Drawdown: " + two(metrics.attr("max_drawdown_pct")) + "%");
    // The rows belong to the last recorded cycle, while equity and cash above come from the ledger
    // as it stands now.
    nb::object rows = get(latest, "positions", nb::list());
    if (truthy(rows)) {
        std::string listed;
        for (nb::handle row : rows) {
            if (!listed.empty()) listed += " | ";
            listed += plain(row["symbol"]) + " " + plain(row["qty"]) + " @ " + two(row["current_price"]);
        }
        log_line("Positions: " + listed);
    } else {
        log_line("Positions: None");
    }
    log_line("Metrics CSV: " + plain(writer.attr("metrics_path")));
    log_line("Trades CSV: " + plain(writer.attr("trades_path")));
    // The positions file is mentioned only if it exists on disk; the two paths before it are
    // printed without such a check.
    if (truthy(positions_path.attr("exists")())) log_line("Positions CSV: " + plain(positions_path));
    out("");
}

}  // namespace

// In each entry the number is how many leading parameters are required, self included, and the
// tuple holds defaults for the rest: `_log_metrics` has 5 names, 3 required and 2 defaults. Those
// defaults are repeated in the nanobind arguments, so both places must change together. `.none()`
// lets None reach the function, where its own checks handle it.
CYCLOMAT_MEMBERS(report_members) {
    nb::object none = nb::none();
    members.method("_colorize",
                   "`text` wrapped in the ANSI code of `color` (green, red, yellow, blue, cyan, reset, bold) and the "
                   "reset code when the console takes colours; `text` unchanged otherwise.",
                   {"self", "text", "color"}, 3, nb::tuple(), colorize_method, "self"_a, "text"_a.none(),
                   "color"_a.none());
    members.method("_log_metrics",
                   "Print the console report of one batch cycle: one compact line, or with detailed_logs the metric "
                   "lines, portfolio summary, positions table and today's trades. A warm-start cycle prints nothing "
                   "unless verbose_warm_start is set.",
                   {"self", "payload", "cycle_end", "warm_start", "recent_trades"}, 3, nb::make_tuple(false, none),
                   log_metrics, "self"_a, "payload"_a.none(), "cycle_end"_a.none(), "warm_start"_a.none() = false,
                   "recent_trades"_a.none() = none);
    members.method("_print_hourly_summary",
                   "Print the hourly summary at `now`: equity, total PnL, best and worst position, the last hour's "
                   "trades and win rate, drawdown.",
                   {"self", "now"}, 2, nb::tuple(), print_hourly_summary, "self"_a, "now"_a.none());
    members.method("_print_session_summary",
                   "Print the closing summary of the run: cycles, trades, final equity and cash, return, Sharpe, "
                   "drawdown, positions and the run-record file paths.",
                   {"self"}, 1, nb::tuple(), print_session_summary, "self"_a);
}

}  // namespace talvex::cyclomat
