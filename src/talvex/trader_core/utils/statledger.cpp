// Run records of a paper-trading run as three append-only CSV files: one
// metrics row per batch cycle, one trades row per trade, and one positions row
// per held position per cycle. Headers are written once, when a file is
// created; afterwards rows are only appended (open, append, close per row), so
// readers in other processes always see complete rows.
//
// Cells are written exactly as Python's csv module writes them with its
// default dialect: None empty, anything else through str() (a float in its
// shortest round-trip form); minimal quoting and CR LF row ends.
#include <Python.h>

#include <cstdlib>

#include "core/csvtext.hpp"
#include "core/fileio.hpp"
#include "rt/fspath.hpp"
#include "rt/mapget.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::statledger {
constexpr const char *kModule = "talvex.trader_core.utils.statledger";
constexpr const char *kClass = "MetricsCSVWriter";

using core::csv::RowWriter;

// write_metrics emits its 22 cells in exactly this order, with nothing but position tying a cell
// to its name. A change here needs the same change there. Files that already exist keep their old
// header, so new rows would no longer fit under it.
constexpr const char *kMetricsHeader[] = {
    "timestamp", "equity", "cash", "positions_value", "total_return_pct", "daily_return_pct",
    "session_return_pct", "cumulative_return_pct", "unrealized_pnl", "realized_pnl", "sharpe_ratio",
    "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "drawdown", "volatility_pct",
    "win_loss_ratio", "exposure_pct", "turnover_pct", "total_fees", "avg_slippage_bps", "positions_snapshot"};
// Matched by position with the nine cells of write_trade, of which the last may be empty.
constexpr const char *kTradesHeader[] = {"timestamp", "symbol", "side", "quantity", "price",
                                         "realized_pnl", "cash_after", "equity_after", "slippage_value"};
// Matched by position with write_positions. The avg_price cell is filled from the position's
// "avg_cost" key.
constexpr const char *kPositionsHeader[] = {"timestamp", "symbol", "qty", "avg_price",
                                            "market_price", "unrealized_pnl", "market_value"};

// ---------------------------------------------------------------- cells

// repr(x) of a float: shortest round trip, ".0" kept, nan / inf in lower case.
static void put_float(RowWriter &w, double x) {
    // 0.1 gives "0.1", 5.0 gives "5.0" and 1e16 gives "1e+16". The text is allocated by Python and
    // must go back through PyMem_Free.
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) rt::throw_current();
    w.field(s);
    PyMem_Free(s);
}

static void put_int(RowWriter &w, long long v) {
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
    // room. It writes no terminating zero, which is why the length is passed on.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    w.field(std::string_view(buf, (size_t)(r.ptr - buf)));
}

static void put_text(RowWriter &w, PyObject *s) {
    Py_ssize_t n = 0;
    // The bytes belong to the string object, so s must outlive this call. The explicit length
    // keeps text after an embedded zero character. A string with a lone surrogate has no UTF-8
    // form and raises.
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) rt::throw_current();
    w.field(std::string_view(p, (size_t)n));
}

// Any value the way csv.writer turns it into a cell: None empty, everything
// else str(value) (subclasses of str, int and float through their own __str__).
static void put(RowWriter &w, nb::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None) return w.field("");
    // The exact-type tests are shortcuts for the common cells. A bool is a subclass of int, so it
    // misses them and comes out as "True" or "False" through str().
    if (PyUnicode_CheckExact(o)) return put_text(w, o);
    if (PyFloat_CheckExact(o)) return put_float(w, PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is both a valid value and the error marker, so it counts as a failure only with an
        // error pending. An int beyond 64 bits, such as 2 ** 70, sets overflow and is written
        // through str() below.
        if (!overflow && !(v == -1 && PyErr_Occurred())) return put_int(w, v);
        // PyObject_Str must not be called with an error pending.
        PyErr_Clear();
    }
    // The object keeps the text alive while put_text reads its bytes.
    nb::object text = nb::steal(PyObject_Str(o));
    if (!text.is_valid()) rt::throw_current();
    put_text(w, text.ptr());
}

// ---------------------------------------------------------------- files

using rt::fs_path;

static void write_text(nb::handle path, const std::string &data, core::fileio::Mode mode) {
    // The path is turned into a plain string while the GIL is held, because the lambda runs
    // without it and may touch no Python object.
    std::string p = fs_path(path);
    int err = rt::without_gil([&] { return core::fileio::write_file(p.c_str(), data, mode); });
    // The error code is carried out of the lambda and raised here, where the GIL is held again.
    if (err) rt::raise_os_error(err, p);
}

static void append_row(nb::handle path, const std::string &row) {
    write_text(path, row, core::fileio::Mode::Append);
}

// Write the header row into a new file; an existing file (or anything else
// at the path) is left as it is.
template <size_t N>
static void ensure_header(nb::handle path, const char *const (&names)[N]) {
    std::string p = fs_path(path);
    // Only existence is tested. The content is not compared with `names`, so a file with another
    // header is taken as it stands.
    if (rt::without_gil([&] { return core::fileio::exists(p.c_str()); })) return;
    std::string row;
    RowWriter w(row);
    for (const char *n : names) w.field(n);
    w.finish();
    // The whole header is built in memory first and handed over in a single write.
    write_text(path, row, core::fileio::Mode::Truncate);
}

// ---------------------------------------------------------------- look-ups

using rt::mapping_get;

// Tells a key that is absent from one whose value is None, which a look-up with a None default
// cannot. It needs a real dict, which write_metrics has checked before calling.
static bool has(nb::handle dict, const char *key) {
    nb::str k(key);
    int r = PyDict_Contains(dict.ptr(), k.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// Accepts whatever object has an isoformat method; None raises AttributeError.
static nb::object isoformat(nb::handle timestamp) { return timestamp.attr("isoformat")(); }

// ---------------------------------------------------------------- operations

static void init(nb::handle self, nb::handle metrics_path, nb::handle trades_path) {
    nb::object path_cls = rt::import("pathlib").attr("Path");
    auto absolute = [&](nb::handle given, const char *dflt) {
        // Tests truth and not just None, so an empty text also selects the default name. Path
        // objects are true and are used as given.
        nb::object p = rt::arg_bool(given) ? path_cls(given) : path_cls(dflt);
        // The working directory is joined on once, at construction, so a later change of directory
        // does not move the files.
        if (!rt::arg_bool(p.attr("is_absolute")())) p = path_cls.attr("cwd")() / p;
        return p;
    };
    nb::setattr(self, "metrics_path", absolute(metrics_path, "talvex_metrics.csv"));
    nb::setattr(self, "trades_path", absolute(trades_path, "talvex_trades.csv"));
    // Both paths must be stored before these calls, which read them back from self. Going through
    // the instance lets a subclass replace either step. The positions file is not created here but
    // at the first write_positions call.
    self.attr("_init_statledger")();
    self.attr("_init_trades_csv")();
}

static void init_statledger(nb::handle self) { ensure_header(self.attr("metrics_path"), kMetricsHeader); }

static void init_trades_csv(nb::handle self) { ensure_header(self.attr("trades_path"), kTradesHeader); }

static void write_metrics(nb::handle self, nb::handle timestamp, nb::handle equity_, nb::handle cash_,
                          nb::handle positions_value_, nb::handle metrics, nb::handle total_fees_,
                          nb::handle avg_slippage_bps_, nb::handle positions_snapshot) {
    // The amounts and containers are checked before the row is begun, so a bad argument raises
    // with nothing written.
    double equity = rt::arg_float("equity", equity_);
    double cash = rt::arg_float("cash", cash_);
    double positions_value = rt::arg_float("positions_value", positions_value_);
    rt::check_dict("metrics", metrics);
    double total_fees = rt::arg_float("total_fees", total_fees_);
    double avg_slippage_bps = rt::arg_float("avg_slippage_bps", avg_slippage_bps_);
    if (!positions_snapshot.is_none()) rt::check_list("positions_snapshot", positions_snapshot);

    // A snapshot the encoder refuses leaves its column empty: the row matters more.
    nb::object snapshot_json = nb::str("");
    // None and an empty list both leave the cell empty; the text "[]" is not written.
    if (!positions_snapshot.is_none() && PyList_GET_SIZE(positions_snapshot.ptr()) > 0) {
        try {
            // The JSON holds commas and quotes, so the CSV layer quotes it: [{"qty": 1}] becomes
            // "[{""qty"": 1}]" in the file.
            snapshot_json = rt::import("json").attr("dumps")(positions_snapshot);
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on, so
            // an interrupt is not swallowed with an encoding error.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    nb::object zero = nb::float_(0.0);
    nb::object none = nb::none();
    std::string row;
    RowWriter w(row);
    // From here to finish() the cells follow kMetricsHeader. Missing amounts and percentages
    // default to 0.0, while most ratios default to an empty cell, so "no figure" stays apart from
    // a figure of 0.
    put(w, isoformat(timestamp));
    put_float(w, equity);
    put_float(w, cash);
    put_float(w, positions_value);
    put(w, mapping_get(metrics, "total_return_pct", zero));
    put(w, mapping_get(metrics, "daily_return_pct", zero));
    // The daily figure stands in only when the key is absent. A session_return_pct that is present
    // but None gives an empty cell, even with a daily return of 1.5 beside it.
    put(w, has(metrics, "session_return_pct") ? mapping_get(metrics, "session_return_pct", none)
                                              : mapping_get(metrics, "daily_return_pct", zero));
    put(w, has(metrics, "cumulative_return_pct") ? mapping_get(metrics, "cumulative_return_pct", none)
                                                 : mapping_get(metrics, "total_return_pct", zero));
    put(w, mapping_get(metrics, "unrealized_pnl", zero));
    put(w, mapping_get(metrics, "realized_pnl", zero));
    put(w, mapping_get(metrics, "sharpe_ratio", none));  // a zero ratio is still a value
    {
        // None and the empty text both count as "no value", while a ratio of 0.0 is unequal to ""
        // and is written as "0.0".
        nb::object v = mapping_get(metrics, "session_sharpe_ratio", none);
        bool blank = v.is_none();
        if (!blank) {
            int eq = PyObject_RichCompareBool(v.ptr(), nb::str("").ptr(), Py_EQ);
            // The comparison runs the value's own equality code, which may raise; the error is
            // passed on before the row is written.
            if (eq < 0) rt::throw_current();
            blank = eq == 1;
        }
        put(w, blank ? none : v);
    }
    // Unlike the two Sharpe columns, these keys treat 0 as "no value": a sortino_ratio of 0.0
    // leaves its cell empty.
    auto truthy_or_blank = [&](const char *key) {
        nb::object v = mapping_get(metrics, key, none);
        put(w, rt::arg_bool(v) ? v : none);
    };
    truthy_or_blank("sortino_ratio");
    // One look-up fills two neighbouring columns, max_drawdown_pct and drawdown, so they hold the
    // same figure. Dropping one of the two puts would shift the later cells one column to the
    // left.
    nb::object drawdown = mapping_get(metrics, "max_drawdown_pct", zero);
    put(w, drawdown);
    put(w, drawdown);
    truthy_or_blank("volatility_pct");
    truthy_or_blank("win_loss_ratio");
    put(w, mapping_get(metrics, "exposure_pct", zero));
    put(w, mapping_get(metrics, "turnover_pct", zero));
    put_float(w, total_fees);
    put_float(w, avg_slippage_bps);
    put(w, snapshot_json);
    w.finish();
    // The file is touched only now, so a failure in an earlier cell leaves it as it was. The path
    // is read from self at each call, so assigning a new one redirects later rows without giving
    // that file a header.
    append_row(self.attr("metrics_path"), row);
}

static void write_trade(nb::handle self, nb::handle timestamp, nb::handle symbol, nb::handle side,
                        nb::handle quantity_, nb::handle price_, nb::handle realized_pnl_, nb::handle cash_after_,
                        nb::handle equity_after_, nb::handle slippage_value_) {
    // Both must be strings, because put_text below reads them directly, without the str()
    // conversion that put applies.
    rt::arg_str("symbol", symbol);
    rt::arg_str("side", side);
    // Kept as a Python object and not a C integer, so put can also write a quantity beyond 64
    // bits.
    nb::object quantity = rt::arg_int_object("quantity", quantity_);
    double price = rt::arg_float("price", price_);
    double realized_pnl = rt::arg_float("realized_pnl", realized_pnl_);
    double cash_after = rt::arg_float("cash_after", cash_after_);
    double equity_after = rt::arg_float("equity_after", equity_after_);
    // Keeps "not given" apart from 0: None leaves the last cell empty, while 0.0 is written as
    // "0.0".
    std::optional<double> slippage;
    if (!slippage_value_.is_none()) slippage = rt::arg_float("slippage_value", slippage_value_);

    std::string row;
    RowWriter w(row);
    // The cells follow kTradesHeader from here on.
    put(w, isoformat(timestamp));
    put_text(w, symbol.ptr());
    put_text(w, side.ptr());
    put(w, quantity);
    put_float(w, price);
    put_float(w, realized_pnl);
    put_float(w, cash_after);
    put_float(w, equity_after);
    if (slippage) put_float(w, *slippage);
    else w.field("");
    w.finish();
    append_row(self.attr("trades_path"), row);
}

// <metrics dir>/<metrics stem>_positions.csv, derived afresh at every call.
static nb::object positions_path(nb::handle self) {
    // stem drops the last suffix only: /runs/a.csv leads to /runs/a_positions.csv, and a.b.csv to
    // a.b_positions.csv.
    nb::object metrics = rt::import("pathlib").attr("Path")(self.attr("metrics_path"));
    nb::object name = nb::str(metrics.attr("stem")) + nb::str("_positions.csv");
    return metrics.attr("parent") / name;
}

static void write_positions(nb::handle self, nb::handle timestamp, nb::handle positions, nb::handle prices) {
    // The list and dict macros used below do not check their argument's type, so these checks have
    // to come first.
    rt::check_list("positions", positions);
    rt::check_dict("prices", prices);
    nb::object path = positions_path(self);
    // Runs before the loop, so an empty list of positions still creates the file with its header.
    ensure_header(path, kPositionsHeader);

    nb::object empty = nb::str(""), zero_int = nb::int_(0), zero = nb::float_(0.0);
    // Each row reaches the file before the next position is looked at, so a
    // bad position later in the list leaves the earlier rows written.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions.ptr()); ++i) {
        // An owned reference, since the look-ups and arithmetic below can run Python code that
        // alters the list. For the same reason the loop reads the list size anew at each step.
        nb::object position = nb::borrow(PyList_GET_ITEM(positions.ptr(), i));
        nb::object symbol = mapping_get(position, "symbol", empty);
        nb::object qty = mapping_get(position, "qty", zero_int);
        nb::object avg_cost = mapping_get(position, "avg_cost", zero);
        // A null result means either "missing" or "failed", for instance on an unhashable symbol;
        // only the pending error tells them apart.
        PyObject *found = PyDict_GetItemWithError(prices.ptr(), symbol.ptr());
        if (!found && PyErr_Occurred()) rt::throw_current();
        // Valuing a position without a price at its cost makes its unrealized figure 0. The
        // look-up returns a borrowed reference, so the object takes one of its own before more
        // Python code runs.
        nb::object market = nb::borrow(found ? found : avg_cost.ptr());
        // Ten units bought at 100 and priced at 105 give 50 here and 1050 as the value. A quantity
        // of -10 gives -50 and -1050, so a short position needs no case of its own.
        nb::object unrealized = (market - avg_cost) * qty;
        nb::object value = market * qty;

        std::string row;
        RowWriter w(row);
        // The cells follow kPositionsHeader; the price and value cells go through put because they
        // are whatever type the arithmetic returned.
        put(w, isoformat(timestamp));
        put(w, symbol);
        put(w, qty);
        put(w, avg_cost);
        put(w, market);
        put(w, unrealized);
        put(w, value);
        w.finish();
        // Uses the path worked out before the loop, so one call's rows go to one file even if
        // metrics_path is changed meanwhile.
        append_row(path, row);
    }
}

}  // namespace talvex::statledger

NB_MODULE(statledger, m) {
    talvex::rt::install_error_texts();
    using namespace talvex;
    using namespace talvex::statledger;
    m.doc() = "Append-only CSV run records: metrics per batch cycle, trades, and positions per cycle.";

    // Collects the docstring and the methods first; the class is built from this dict at the end,
    // so entries must be added before that.
    nb::dict ns;
    ns["__doc__"] =
        "Writer of a run's metrics, trades and positions CSV files.\n\n"
        "metrics_path and trades_path (path objects or texts; defaults \"talvex_metrics.csv\" and "
        "\"talvex_trades.csv\") are made absolute against the working directory at construction. "
        "Each file gets its header when it is created; rows are appended one open-append-close at a "
        "time. The positions file is <metrics dir>/<metrics stem>_positions.csv.";
    // .none() on the paths lets None through to init, where it selects the default names.
    ns["__init__"] = rt::method_doc(kModule, kClass, "__init__",
                                    "Store both paths (made absolute) and create the missing files with their headers.",
                                    init, "self"_a, "metrics_path"_a.none() = nb::none(),
                                    "trades_path"_a.none() = nb::none());
    ns["_init_statledger"] = rt::method_doc(kModule, kClass, "_init_statledger",
                                            "Write the metrics header if no file exists at metrics_path.",
                                            init_statledger, "self"_a);
    ns["_init_trades_csv"] = rt::method_doc(kModule, kClass, "_init_trades_csv",
                                            "Write the trades header if no file exists at trades_path.",
                                            init_trades_csv, "self"_a);
    // The annotations follow the parameter order of write_metrics. The last three have defaults,
    // so a caller without fees, slippage or a snapshot can leave them out.
    ns["write_metrics"] = rt::method_doc(
        kModule, kClass, "write_metrics",
        "Append one metrics row: the cycle's amounts, the named keys of `metrics` (a dict) and the "
        "JSON of a non-empty positions_snapshot list.",
        write_metrics, "self"_a, "timestamp"_a.none(), "equity"_a.none(), "cash"_a.none(),
        "positions_value"_a.none(), "metrics"_a.none(), "total_fees"_a.none() = 0.0,
        "avg_slippage_bps"_a.none() = 0.0, "positions_snapshot"_a.none() = nb::none());
    // slippage_value defaults to None and not 0.0, so a trade recorded without it gets an empty
    // cell.
    ns["write_trade"] = rt::method_doc(
        kModule, kClass, "write_trade", "Append one trades row (quantity truncated to an integer).", write_trade,
        "self"_a, "timestamp"_a.none(), "symbol"_a.none(), "side"_a.none(), "quantity"_a.none(), "price"_a.none(),
        "realized_pnl"_a.none() = 0.0, "cash_after"_a.none() = 0.0, "equity_after"_a.none() = 0.0,
        "slippage_value"_a.none() = nb::none());
    ns["write_positions"] = rt::method_doc(
        kModule, kClass, "write_positions",
        "Append one positions row per position dict; a symbol missing from `prices` is valued at its "
        "average cost. Creates the positions file with its header when missing.",
        write_positions, "self"_a, "timestamp"_a.none(), "positions"_a.none(), "prices"_a.none());

    // The empty tuple means no explicit base classes.
    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(), ns);
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
