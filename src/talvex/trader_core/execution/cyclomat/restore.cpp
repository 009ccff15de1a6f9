// Paper-account restore and the first portfolio sync: the saved account's
// positions are written into the ledger when the engine is built, and when
// it starts the holdings are valued at the best prices known and published
// once as a "running" report. Also the getters of each symbol's first trade
// price and time of the day.
#include "engine.hpp"

#include "rt/mapget.hpp"
#include "rt/sqlite.hpp"

namespace talvex::cyclomat {

namespace {

void restore_positions_from_account(nb::handle self, nb::handle positions) {
    rt::check_dict("positions", positions);
    // An empty account ends here, before the portfolio service is imported or a database session
    // is opened.
    if (PyDict_GET_SIZE(positions.ptr()) == 0) return;
    nb::object service = rt::import("talvex.trader_core.portfolio.service");
    nb::object position_cls = service.attr("Position");
    nb::object session_cls = service.attr("Session");
    // `expire_on_commit` set to false leaves the attributes of loaded rows in place after the
    // commit, instead of marking them for a reload from the database.
    nb::object session = session_cls(self.attr("portfolio").attr("engine"), "expire_on_commit"_a = false);
    nb::object zero = nb::int_(0);
    nb::object zero_cost = nb::float_(0.0);
    rt::sqlite::with_context(session, [&](const nb::object &db) {
        for (auto [symbol, data] : nb::borrow<nb::dict>(positions)) {
            // The quantity is cut to a whole number toward zero, so 10.9 is stored as 10 and 0.4
            // becomes 0, which is skipped below. Negative quantities are not skipped: only an
            // exact 0 is.
            nb::object qty = nb::steal(PyNumber_Long(rt::mapping_get(data, "qty", zero).ptr()));
            if (!qty.is_valid()) rt::throw_current();
            nb::object avg_cost = nb::float_(to_float(rt::mapping_get(data, "avg_cost", zero_cost)));
            // The test follows both conversions, so an unreadable average cost raises even for an
            // entry with quantity 0.
            if (compare(qty, zero, Py_EQ)) continue;
            // The symbol is the lookup key that decides between insert and update. Existing rows
            // are overwritten, not added to, so restoring 100 shares over a row that already has
            // 100 leaves 100, and running the restore twice gives the same ledger.
            nb::object row = db.attr("get")(position_cls, symbol);
            std::string shown = fmt(symbol) + " x " + fmt(qty) + " @ " + fmt(avg_cost, ".2f");
            if (row.is_none()) {
                db.attr("add")(position_cls("symbol"_a = symbol, "quantity"_a = qty, "avg_cost"_a = avg_cost));
                log_line("Restored position: " + shown);
            } else {
                nb::setattr(row, "quantity", qty);
                nb::setattr(row, "avg_cost", avg_cost);
                log_line("Updated position: " + shown);
            }
        }
        // One commit after the loop: an error in any entry leaves the block before this point, so
        // the entries handled earlier are not committed on their own.
        db.attr("commit")();
    });
    log_line("Restored " + std::to_string(PyDict_GET_SIZE(positions.ptr())) + " positions from account state");
}

nb::object today_first_price(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object price = self.attr("_symbol_open_price_today").attr("get")(symbol);
    if (price.is_none()) return price;
    // Accepts what Python can convert to a float through `__float__` or `__index__`, and refuses
    // text such as "101.5", which the `float` constructor would parse. The number table is null
    // for types without numeric methods, so it is tested before its slots are read.
    auto *num = Py_TYPE(price.ptr())->tp_as_number;
    if (!PyFloat_Check(price.ptr()) && !(num && (num->nb_float || num->nb_index)))
        rt::raise_type_error("must be real number, not " + rt::py_type_name(price));
    return nb::float_(to_float(price));
}

nb::object today_first_trade_time(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    // The stored object is handed back as it is, with none of the conversion the price getter
    // applies; a symbol not in the mapping gives None.
    return self.attr("_symbol_first_trade_time").attr("get")(symbol);
}

// The price a position is valued at for the first sync: the last row of the
// symbol's cached day frame ("close", else "price"), else its last seen
// price, else the position's average cost; None unless the one taken is above 0.
nb::object known_price(nb::handle self, nb::handle symbol, nb::handle position) {
    nb::object zero = nb::int_(0);
    // A price of 0 or below counts as missing, just like None, so it moves the search on to the
    // next source. With a last close of 0.0, no last seen price and an average cost of 82.5, the
    // result is 82.5.
    auto missing = [&](const nb::object &p) { return p.is_none() || compare(p, zero, Py_LE); };
    nb::object price = nb::none();
    nb::object cache = self.attr("_intraday_cache");
    if (contains(cache, symbol)) {
        nb::object frame = cache[symbol];
        // An empty frame has no last row, and asking `iloc` for -1 would raise, so it is passed
        // over.
        if (!truthy(frame.attr("empty"))) {
            nb::object columns = frame.attr("columns");
            for (const char *column : {"close", "price"})
                if (contains(columns, nb::str(column))) {
                    price = nb::float_(to_float(frame[column].attr("iloc")[nb::int_(-1)]));
                    // The first column that exists settles the choice: "price" is not consulted
                    // when "close" is there but holds 0. The search then continues with the last
                    // seen price.
                    break;
                }
        }
    }
    if (missing(price)) price = self.attr("_last_seen_price").attr("get")(symbol);
    if (missing(price)) price = rt::mapping_get(position, "avg_cost", nb::float_(0.0));
    return (!price.is_none() && compare(price, zero, Py_GT)) ? price : nb::none();
}

// Each early return leaves without publishing: no telemetry sink with a `publish` attribute, no
// holdings, or no usable price. Past those checks the ledger is revalued first, then the rows are
// built and the report is sent.
void sync_initial_portfolio_steps(nb::handle self) {
    nb::object telemetry = self.attr("_telemetry");
    if (!truthy(telemetry) || !nb::hasattr(telemetry, "publish")) return;
    nb::object portfolio = self.attr("portfolio");
    nb::object summary = portfolio.attr("get_summary")();
    nb::object positions = summary.attr("positions");
    if (!truthy(positions)) return;

    nb::dict prices;
    nb::object none = nb::none();
    for (nb::handle position : positions) {
        nb::object symbol = rt::mapping_get(position, "symbol", none);
        if (!truthy(symbol)) continue;
        nb::object price = known_price(self, symbol, position);
        // A symbol without a usable price is left out of the dictionary, so a None never reaches
        // the revaluation or the report.
        if (!price.is_none()) prices[symbol] = price;
    }
    if (PyDict_GET_SIZE(prices.ptr()) == 0) {
        log_line("⚠️ No market prices available for initial sync, using avg_cost");
        nb::object zero = nb::int_(0);
        for (nb::handle position : positions) {
            nb::object symbol = rt::mapping_get(position, "symbol", none);
            nb::object avg_cost = rt::mapping_get(position, "avg_cost", nb::float_(0.0));
            if (truthy(symbol) && compare(avg_cost, zero, Py_GT)) prices[symbol] = avg_cost;
        }
    }
    if (PyDict_GET_SIZE(prices.ptr()) == 0) {
        log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
        return;
    }

    nb::object now_tz = G.get("now_tz");
    portfolio.attr("revalue_and_snapshot")(now_tz(), prices);
    // The lambda is called on the spot so that the two items of the returned snapshot can be bound
    // to names in one statement.
    auto [rows, total_value] = [&] {
        nb::object snap = self.attr("_build_positions_snapshot")(positions, prices);
        return std::pair<nb::object, nb::object>(snap[0], snap[1]);
    }();
    double cash = to_float(summary.attr("cash"));
    // Equity is built from the cash in the summary read at the start and the value of the rows
    // just priced: 40000 in cash and 60500 in holdings give 100500.
    double equity = cash + to_float(total_value);

    // No cycle has run yet, so there is nothing to measure and each metric starts at 0.0. The keys
    // become keyword arguments of TradeMetrics and must match its parameter names; the
    // availability flags are not passed.
    nb::dict zeroed;
    for (const char *key : {"total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct",
                            "sharpe_ratio", "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct",
                            "volatility_pct", "win_loss_ratio", "exposure_pct", "turnover_pct", "cumulative_pnl"})
        zeroed[key] = nb::float_(0.0);
    nb::object metrics = G.get("TradeMetrics")(**zeroed);
    nb::object report = G.get("CycleReport")(
        "bot_id"_a = self.attr("bot_id"), "timestamp"_a = now_tz(), "status"_a = "running",
        "equity"_a = nb::float_(equity), "cash"_a = nb::float_(cash), "positions_value"_a = total_value,
        "metrics"_a = metrics, "positions"_a = rows, "trades"_a = nb::list(), "prices"_a = prices,
        "batches"_a = nb::list());
    // Published before the success lines are logged, so a failing sink raises first and no success
    // is reported.
    telemetry.attr("publish")(report);

    log_line("✅ Synced initial portfolio to backend: " + std::to_string(nb::len(rows)) +
             " position(s), equity Rs. " + fmt(equity, ",.2f"));
    std::string listed;
    for (nb::handle row : rows) {
        if (!listed.empty()) listed += ", ";
        listed += fmt(row["symbol"]) + " x " + fmt(row["qty"]);
    }
    log_line("   Positions: " + listed);
}

void sync_initial_portfolio(nb::handle self) {
    try {
        sync_initial_portfolio_steps(self);
    } catch (nb::python_error &e) {
        // Ordinary Python errors end here, so a failed first sync does not prevent the engine from
        // starting. Others are passed on to the caller.
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Failed to sync initial portfolio: " + str_of(e.value()));
        // An exception can lack a traceback, which leaves this object invalid. None is passed in
        // that case, as `print_exception` accepts it.
        nb::object tb = e.traceback();
        rt::import("traceback").attr("print_exception")(nb::borrow(e.type()), nb::borrow(e.value()),
                                                        tb.is_valid() ? tb : nb::none());
    }
}

}  // namespace

// All four are bound as methods whose first argument is the engine, and none has optional
// parameters, which is why the tuples of defaults are empty.
CYCLOMAT_MEMBERS(restore_members) {
    members.method("_restore_positions_from_account",
                   "Write the saved account's positions {symbol: {qty, avg_cost}} into the ledger (quantity 0 "
                   "skipped), in one commit.",
                   {"self", "positions"}, 2, nb::tuple(), restore_positions_from_account, "self"_a,
                   "positions"_a.none());
    members.method("get_today_first_price",
                   "The price of the symbol's first trade today as a float, or None before its first trade.",
                   {"self", "symbol"}, 2, nb::tuple(), today_first_price, "self"_a, "symbol"_a.none());
    members.method("get_today_first_trade_time",
                   "The exchange time of the symbol's first trade today, or None before its first trade.",
                   {"self", "symbol"}, 2, nb::tuple(), today_first_trade_time, "self"_a, "symbol"_a.none());
    members.method("_sync_initial_portfolio",
                   "Value the ledger's holdings at the best known prices and publish one \"running\" report to "
                   "the telemetry sink; failures are printed, never raised.",
                   {"self"}, 1, nb::tuple(), sync_initial_portfolio, "self"_a);
}

}  // namespace talvex::cyclomat
