// Replay of the backend's executions: orders the engine queued at the backend
// while the market was closed are executed there at the open; each cycle
// step brings those executions into the books as buys and sells.
//
// Each execution is taken in once, across restarts and kills. Its identity
// (its id; without one its time and content, or the record's text) is what
// the books remember: the engine's own ledger records it in the same
// transaction as the trade that books it, or on its own when the books cannot
// take it (a malformed record, an unknown side, a refusal of the books), so a
// restart at any moment resumes from the ledger. Such an execution is reported
// once and the executions after it are booked; any other error fails the pass,
// and the next pass tries the execution again. A portfolio that keeps no such
// record (a caller's own) is guarded by the identities taken in during this
// run. An identity met again with other content is skipped with a line.
//
// `_last_sync_time` is the time after which the next pass asks: just before
// the newest usable execution time of a complete pass (more executions of
// that time may follow: a page cut short, or made later), or, while a pass
// goes on, the newest time below one met later, up to which every execution
// has been taken in (executions of one time may span pages, and a pass may
// stop among them). A time is usable when it reads
// (every form Python 3.11's fromisoformat reads) and is not in the far
// future; executions without one are reported and never move the replay on.
// The backend answers the executions strictly after `since`, oldest first. A
// restart asks from just before the newest usable time its ledger holds, and
// skips what the ledger already has. A full page is followed by the page
// after the newest time below its last one; a client that takes `offset` (our
// own) then also skips what was already met at the page's newest time, and
// pages by offset through a page of one time. An execution that names its
// order ("order_id") is recorded with it, so the books tell how much of an
// order they hold.
//
// A trade booked for an execution waits in the ledger for its trades CSV row;
// the first pass of a run writes the rows that a stop cut off.
#include "engine.hpp"

#include "core/iso8601.hpp"
#include "core/utctime.hpp"
#include "rt/pyco.hpp"

#include <limits>
#include <optional>
#include <vector>

namespace talvex::cyclomat {

namespace {

constexpr long kPageSize = 100;
constexpr const char *kApplied = "_applied_executions";  // identity -> content, without a ledger record
constexpr const char *kReused = "_reused_execution_ids";  // identities met again with other content
constexpr const char *kRowsChecked = "_execution_rows_checked";
// How far past the engine's clock an execution time may lie (clocks differ)
// before it is no place to resume from.
constexpr int kFutureDays = 1;

// Text that can go into the ledger and onto the console: lone surrogates
// written as backslash escapes.
nb::object clean_text(nb::object s) {
    if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr)) return s;
    PyErr_Clear();
    return s.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

// An execution time text as UTC, read as Python 3.11's fromisoformat reads
// it on every interpreter version (and a final "z"); None when it cannot be
// read or lies beyond the dates a datetime holds.
nb::object utc_time(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) {
        PyErr_Clear();  // lone surrogates: not a time
        return nb::none();
    }
    core::iso8601::Leniency lenient{true, true, true};
    auto parsed = core::iso8601::parse(std::string_view(s, (size_t)n), lenient);
    if (!parsed) return nb::none();
    const auto &d = *parsed;
    namespace ut = core::utctime;
    int64_t us = ut::epoch_us({d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond}) -
                 ((int64_t)d.offset_seconds * 1000000 + d.offset_microseconds);
    ut::Fields f{};
    if (!ut::fields_of(us, &f)) return nb::none();
    return G.get("datetime")(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond,
                             "tzinfo"_a = G.get("timezone").attr(CYCLOMAT_KEY("utc")));
}

bool text_is(nb::handle text, nb::handle expected) {
    int r = PyUnicode_Compare(text.ptr(), expected.ptr());
    if (r == -1 && PyErr_Occurred()) rt::throw_current();
    return r == 0;
}

// What the replay reads of one record the backend sent.
struct Execution {
    nb::object key;              // its identity (text)
    nb::object when;             // its time as UTC when usable, else None
    std::string time_problem;    // why a time it carries is not used
    std::string problem;         // why the books cannot take it ("": they are asked)
    bool unknown_side = false;
    bool buy = false;
    nb::object symbol, quantity, price, content;
    nb::object order;            // the backend's order it belongs to (text), or None
    std::string label;           // "<id> " for the lines that name it
    std::string what;            // "SELL 536 PPL" as the backend wrote it
};

// A record's time: usable (UTC, not beyond `bound`), or why not.
void read_time(nb::handle raw, nb::handle bound, Execution &x) {
    x.when = nb::none();
    if (raw.is_none()) return;
    if (PyUnicode_Check(raw.ptr())) {
        x.when = utc_time(raw);
    } else if (PyObject_IsInstance(raw.ptr(), G.get("datetime").ptr()) == 1) {
        try {
            nb::object utc = G.get("timezone").attr(CYCLOMAT_KEY("utc"));
            x.when = raw.attr(CYCLOMAT_KEY("utcoffset"))().is_none() ? raw.attr("replace")("tzinfo"_a = utc)
                                                                      : raw.attr(CYCLOMAT_KEY("astimezone"))(utc);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
        }
    } else {
        PyErr_Clear();
    }
    if (x.when.is_none()) {
        x.time_problem = "execution time " + str_of(nb::repr(raw)) + " does not read";
    } else if (compare(x.when, bound, Py_GT)) {
        x.time_problem = "execution time " + str_of(x.when.attr("isoformat")()) + " is in the far future";
        x.when = nb::none();
    }
}

bool is_reading_error(nb::python_error &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) ||
           e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError);
}

// A positive finite number of the record (`name`), or the problem with it.
nb::object positive_number(nb::handle value, const char *name, std::string &problem) {
    double v = 0.0;
    try {
        v = to_float(value);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e) || !is_reading_error(e)) throw;
        problem = std::string(name) + " " + str_of(nb::repr(value)) + " is not a number";
        return nb::none();
    }
    if (!(v > 0.0 && v < std::numeric_limits<double>::infinity())) {
        problem = std::string(name) + " " + str_of(nb::repr(value)) + " is not a positive finite number";
        return nb::none();
    }
    return nb::float_(v);
}

// Read one record: its identity ("id:<id>", or without an id "at:" and its
// time and content, so that it is taken in at most once), its time and what
// the books are asked to book, or why they cannot be.
Execution read_execution(nb::handle record, nb::handle mapping_type, nb::handle bound) {
    Execution x;
    x.when = nb::none();
    x.symbol = x.quantity = x.price = x.content = x.order = nb::none();
    bool mapping = PyDict_Check(record.ptr()) || PyObject_IsInstance(record.ptr(), mapping_type.ptr()) == 1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (!mapping) {
        nb::object shown = nb::repr(record);
        x.key = nb::str("raw:{}").format(shown);
        x.problem = "not an execution record: " + str_of(shown);
        return x;
    }
    nb::object none = nb::none();
    nb::object id = get_key(record, CYCLOMAT_KEY("id"), none);
    nb::object at = get_key(record, CYCLOMAT_KEY("executed_at"), none);
    if (!id.is_none()) {
        x.key = clean_text(nb::str("id:{}").format(id));
        x.label = str_of(id) + " ";
    } else {
        nb::object content = nb::make_tuple(nb::str(at), nb::str(get_key(record, CYCLOMAT_KEY("symbol"), none)),
                                            nb::str(get_key(record, CYCLOMAT_KEY("side"), none)),
                                            nb::str(get_key(record, CYCLOMAT_KEY("quantity"), none)),
                                            nb::str(get_key(record, CYCLOMAT_KEY("price"), none)));
        x.key = clean_text(nb::str("at:{!r}").format(content));
    }
    read_time(at, bound, x);
    nb::object order = get_key(record, CYCLOMAT_KEY("order_id"), none);
    if (!order.is_none()) x.order = clean_text(nb::str(order));

    nb::object missing = nb::steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    if (!missing.is_valid()) rt::throw_current();
    nb::object fields[4];
    const char *names[4] = {"symbol", "quantity", "price", "side"};
    for (int i = 0; i < 4; ++i) {
        fields[i] = get_key(record, nb::str(names[i]), missing);
        if (fields[i].is(missing)) {
            x.problem = std::string("no \"") + names[i] + "\"";
            return x;
        }
    }
    nb::object symbol = fields[0], raw_quantity = fields[1], raw_price = fields[2], side = fields[3];
    x.what = str_of(side) + " " + str_of(raw_quantity) + " " + str_of(symbol);
    if (!PyUnicode_Check(symbol.ptr()) || !truthy(symbol.attr(CYCLOMAT_KEY("strip"))())) {
        x.problem = "symbol " + str_of(nb::repr(symbol)) + " is not a ticker";
        return x;
    }
    x.symbol = symbol;
    x.quantity = positive_number(raw_quantity, "quantity", x.problem);
    if (!x.problem.empty()) return x;
    x.price = positive_number(raw_price, "price", x.problem);
    if (!x.problem.empty()) return x;
    nb::object side_text = PyUnicode_Check(side.ptr())
                               ? side.attr(CYCLOMAT_KEY("strip"))().attr(CYCLOMAT_KEY("upper"))()
                               : nb::object(nb::str(""));
    x.buy = text_is(side_text, CYCLOMAT_KEY("BUY"));
    if (!x.buy && !text_is(side_text, CYCLOMAT_KEY("SELL"))) {
        x.unknown_side = true;
        x.problem = "unknown side " + str_of(nb::repr(side));
        return x;
    }
    x.what = str_of(side_text) + " " + str_of(raw_quantity) + " " + str_of(symbol);
    x.content = clean_text(nb::str("{} {!r} {} @ {!r}").format(side_text, x.quantity, symbol, x.price));
    return x;
}

// Whether an error of the books is their refusal of the trade (the ledger's
// refusal type, or a ValueError worded as its refusals are), not a fault.
bool is_refusal(nb::python_error &e) {
    if (!e.matches(PyExc_ValueError)) return false;
    try {
        nb::object service = rt::import("talvex.trader_core.portfolio.service");
        int r = PyObject_IsInstance(e.value().ptr(), service.attr("TradeRefused").ptr());
        if (r < 0) rt::throw_current();
        if (r == 1) return true;
        nb::object reason = nb::str(e.value());
        return truthy(reason.attr("startswith")(nb::tuple(service.attr("REFUSALS"))));
    } catch (nb::python_error &inner) {
        if (!rt::is_ordinary(inner)) throw;
        return false;
    }
}

// Where the replay keeps what it has taken in: the engine's ledger, which
// records each execution with the trade that books it, or, for a portfolio
// that keeps no such record, the identities taken in during this run.
class TakenIn {
  public:
    explicit TakenIn(nb::handle self) : portfolio_(self.attr("portfolio")) {
        ledger_ = offers(portfolio_, "execution_recorded");
        contents_ = offers(portfolio_, "recorded_execution");
        rows_ = offers(portfolio_, "executions_without_rows") && offers(portfolio_, "execution_rows_written");
        if (ledger_) return;
        memory_ = rt::getattr_or(self, kApplied, nb::none());
        if (!PyDict_Check(memory_.ptr())) {
            memory_ = nb::dict();
            nb::setattr(self, kApplied, memory_);
        }
        by_order_ = rt::getattr_or(self, kExecutedByOrder, nb::none());
        if (!PyDict_Check(by_order_.ptr())) {
            by_order_ = nb::dict();
            nb::setattr(self, kExecutedByOrder, by_order_);
        }
    }

    const nb::object &portfolio() const { return portfolio_; }
    bool keeps_rows() const { return ledger_ && rows_; }

    // What the execution `key` was when taken in ("" where not known), or None.
    nb::object known(nb::handle key) const {
        if (ledger_) {
            if (contents_) return portfolio_.attr(CYCLOMAT_KEY("recorded_execution"))(key);
            return truthy(portfolio_.attr(CYCLOMAT_KEY("execution_recorded"))(key)) ? nb::object(nb::str(""))
                                                                                    : nb::object(nb::none());
        }
        return get_key(memory_, key, nb::none());
    }

    // The newest execution time a restart resumes after (before `bound`), or None.
    nb::object last_time(nb::handle bound) const {
        if (!ledger_) return nb::none();
        return portfolio_.attr(CYCLOMAT_KEY("last_execution_time"))("before"_a = bound);
    }

    // Book the execution (buy or sell), recorded with its trade (and its
    // order, where the backend names it).
    nb::object book(const Execution &x) {
        nb::object fn = portfolio_.attr(x.buy ? CYCLOMAT_KEY("buy") : CYCLOMAT_KEY("sell"));
        if (!ledger_) {
            nb::object trade = fn(x.symbol, x.quantity, x.price);
            remember(x);
            return trade;
        }
        if (x.order.is_none())
            return fn(x.symbol, x.quantity, x.price, "execution_key"_a = x.key, "executed_at"_a = x.when,
                      "execution_content"_a = x.content);
        return fn(x.symbol, x.quantity, x.price, "execution_key"_a = x.key, "executed_at"_a = x.when,
                  "execution_content"_a = x.content, "execution_order"_a = x.order);
    }

    // Take the execution in without a trade (`why`).
    void note(const Execution &x, const std::string &why) {
        if (ledger_) {
            nb::object record = portfolio_.attr(CYCLOMAT_KEY("record_execution"));
            nb::object reason = clean_text(text(why));
            if (x.order.is_none())
                record(x.key, x.when, reason, "content"_a = x.content);
            else
                record(x.key, x.when, reason, "content"_a = x.content, "order_id"_a = x.order,
                       "quantity"_a = x.quantity);
            return;
        }
        remember(x);
    }

  private:
    // This run's record of an execution taken in: its identity, and how much
    // of its order it covers.
    void remember(const Execution &x) {
        nb::object value = x.content.is_none() ? nb::object(nb::str("")) : x.content;
        if (PyDict_SetItem(memory_.ptr(), x.key.ptr(), value.ptr()) < 0) rt::throw_current();
        if (x.order.is_none()) return;
        double before = to_float(get_key(by_order_, x.order, nb::float_(0.0)));
        double more = x.quantity.is_none() ? 0.0 : to_float(x.quantity);
        nb::object total = nb::float_(before + more);
        if (PyDict_SetItem(by_order_.ptr(), x.order.ptr(), total.ptr()) < 0) rt::throw_current();
    }

    nb::object portfolio_, memory_, by_order_;
    bool ledger_ = false, contents_ = false, rows_ = false;
};

// Whether the client's get_order_executions names an `offset` parameter (a
// client of since and limit only is never handed one).
bool takes_offset(nb::handle client) {
    try {
        nb::object params =
            rt::import("inspect").attr("signature")(client.attr("get_order_executions")).attr("parameters");
        nb::object p = get_key(params, nb::str("offset"), nb::none());
        if (p.is_none()) return false;
        nb::object kind = p.attr("kind");
        return !compare(kind, p.attr("POSITIONAL_ONLY"), Py_EQ) && !compare(kind, p.attr("VAR_POSITIONAL"), Py_EQ);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return false;
    }
}

// The trades CSV row of a trade the books booked, as the books have it, at
// its time on the exchange's clock.
void write_booked_row(nb::handle self, nb::handle trade) {
    nb::object ts, symbol, side, quantity;
    double price = 0.0;
    try {
        ts = trade.attr(CYCLOMAT_KEY("ts"));
        nb::object zone = exchange_zone(self);
        if (!zone.is_none()) ts = ts.attr(CYCLOMAT_KEY("astimezone"))(zone);
        symbol = trade.attr(CYCLOMAT_KEY("symbol"));
        side = trade.attr(CYCLOMAT_KEY("side"));
        quantity = trade.attr(CYCLOMAT_KEY("quantity"));
        price = to_float(trade.attr(CYCLOMAT_KEY("price")));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Trades CSV row not written: " + str_of(e.value()));
        return;
    }
    write_trade_row(self, ts, symbol, side, quantity, price, trade, 0.0);
}

// What one pass has done, for its closing line and the rows it wrote.
struct Tally {
    long booked = 0, refused = 0;
    nb::list rows;  // ids of the trades whose CSV rows this pass wrote

    std::string counts() const {
        return std::to_string(booked) + " booked, " + std::to_string(refused) + " refused";
    }
};

// Take one execution in: book it, then give it its paper-log entry, its row in
// the run's trades CSV and save the paper account, as every fill is. An
// execution the books cannot take (malformed, of no known side, or refused by
// them) is reported and taken in without a trade, so that the executions after
// it are booked. Any other error of the books fails the pass: the execution is
// tried again in the next one.
void take_in(nb::handle self, TakenIn &taken, const Execution &x, Tally &tally) {
    if (!x.problem.empty()) {
        if (x.unknown_side)
            log_line("⚠️ Skipped backend execution " + x.label + "of " + str_of(x.symbol) + ": " + x.problem);
        else
            log_line("⚠️ Backend execution " + x.label + "not booked: " + x.problem);
        taken.note(x, x.problem);
        ++tally.refused;
        return;
    }
    if (!x.time_problem.empty())
        log_line("⚠️ Backend execution " + x.label + "(" + x.what + "): " + x.time_problem +
                 "; booked, the replay does not resume from it");
    nb::handle portfolio = taken.portfolio();
    nb::object before = portfolio.attr(CYCLOMAT_KEY("get_summary"))();
    nb::object trade;
    try {
        trade = taken.book(x);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e) || !is_refusal(e)) throw;
        nb::object reason = nb::borrow(e.value());
        if (!taken.known(x.key).is_none()) return;  // taken in meanwhile by another writer of the ledger
        log_line("⚠️ Backend execution " + x.label + "not booked (" + x.what + "): " + str_of(reason));
        // Its hand-over is closed as refused before the execution is taken in:
        // a stop between the two meets the refusal again, never a settled order.
        backend_execution_refused(self, x.symbol, x.buy, x.order);
        taken.note(x, x.what + ": " + str_of(reason));
        ++tally.refused;
        return;
    }
    ++tally.booked;
    if (!trade.is_none() && truthy(rt::getattr_or(self, "_paper_logger", nb::none())))
        log_booked_fill(self, trade, before);
    save_paper_account(self);
    if (trade.is_none() || !rt::getattr_opt(self, "csv_writer").is_valid()) return;
    write_booked_row(self, trade);
    if (taken.keeps_rows()) tally.rows.append(trade.attr("id"));
}

// Tell the ledger that the trades of `tally.rows` have their CSV rows.
void rows_written(TakenIn &taken, Tally &tally) {
    if (!taken.keeps_rows() || nb::len(tally.rows) == 0) return;
    taken.portfolio().attr("execution_rows_written")(tally.rows);
    tally.rows = nb::list();
}

// Once a run: the trades booked for executions whose CSV rows a stop may have
// cut off get the rows the trades CSV does not hold.
void restore_rows(nb::handle self, TakenIn &taken) {
    if (truthy(rt::getattr_or(self, kRowsChecked, nb::none())) || !taken.keeps_rows()) return;
    nb::setattr(self, kRowsChecked, nb::bool_(true));
    try {
        nb::object pending = taken.portfolio().attr("executions_without_rows")();
        if (nb::len(pending) == 0) return;
        nb::object writer = rt::getattr_opt(self, "csv_writer");
        if (writer.is_valid() && !writer.is_none()) {
            // The rows the file holds, by instant, symbol, side and quantity.
            nb::object counts = rt::import("collections").attr("Counter")();
            nb::object path = writer.attr("trades_path");
            nb::object fromiso = G.get("datetime").attr("fromisoformat");
            if (truthy(G.get("os").attr("path").attr("exists")(path))) {
                nb::object file = rt::import("builtins").attr("open")(path, "newline"_a = "", "encoding"_a = "utf-8",
                                                                     "errors"_a = "replace");
                try {
                    for (nb::handle row : rt::import("csv").attr("DictReader")(file)) {
                        try {
                            nb::object row_key = nb::make_tuple(
                                fromiso(row["timestamp"]), row["symbol"], row["side"],
                                nb::int_(nb::float_(to_float(row["quantity"]))));
                            counts[row_key] = nb::int_(nb::cast<long>(get_key(counts, row_key, nb::int_(0))) + 1);
                        } catch (nb::python_error &e) {
                            if (!rt::is_ordinary(e)) throw;  // a row that does not read is none of ours
                        }
                    }
                } catch (...) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
            }
            for (nb::handle trade : pending) {
                nb::object key = nb::make_tuple(trade.attr("ts"), trade.attr("symbol"), trade.attr("side"),
                                                nb::int_(trade.attr("quantity")));
                long have = nb::cast<long>(get_key(counts, key, nb::int_(0)));
                if (have > 0) {
                    counts[key] = nb::int_(have - 1);
                    continue;
                }
                write_booked_row(self, trade);
            }
        }
        nb::list ids;
        for (nb::handle trade : pending) ids.append(trade.attr("id"));
        taken.portfolio().attr("execution_rows_written")(ids);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Trades CSV rows of replayed executions not checked: " + str_of(e.value()));
    }
}

bool later(nb::handle a, nb::handle b) { return !a.is_none() && (b.is_none() || compare(a, b, Py_GT)); }

// One line, once a run, for an identity met again with other content.
void warn_reused(nb::handle self, const Execution &x, nb::handle known) {
    if (x.content.is_none() || !truthy(known) || compare(known, x.content, Py_EQ)) return;
    nb::object warned = rt::getattr_or(self, kReused, nb::none());
    if (!PySet_Check(warned.ptr())) {
        warned = nb::set();
        nb::setattr(self, kReused, warned);
    }
    if (contains(warned, x.key)) return;
    if (PySet_Add(warned.ptr(), x.key.ptr()) < 0) rt::throw_current();
    log_line("⚠️ Backend execution " + x.label + "skipped: its identity was taken in before for " + str_of(known) +
             ", now it is " + str_of(x.content));
}

void sync_positions(nb::handle self) {
    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) return;
    Tally tally;
    std::optional<TakenIn> taken_opt;
    try {
        taken_opt.emplace(self);
        TakenIn &taken = *taken_opt;
        restore_rows(self, taken);
        nb::object utc = G.get("timezone").attr(CYCLOMAT_KEY("utc"));
        nb::object bound = G.get("datetime").attr("now")(utc) + G.get("timedelta")("days"_a = kFutureDays);
        nb::object mapping_type = rt::import("collections.abc").attr("Mapping");
        // `resume`: every execution up to it is taken in; `met`: the newest
        // usable time met in this pass, taken in as far as the pass has gone.
        nb::object resume = rt::getattr_or(self, "_last_sync_time", nb::none());
        nb::object since_time = resume;
        if (resume.is_none()) {
            // A new run: from just before the newest time the ledger holds, as
            // more executions of that time may follow those it has.
            nb::object last = taken.last_time(bound);
            if (!last.is_none()) since_time = last - G.get("timedelta")("microseconds"_a = 1);
        }
        nb::object met = nb::none();
        long offset = 0;
        int offset_known = -1;  // whether the client takes offset: asked once it is needed
        nb::object previous_keys = nb::none();
        bool complete = false;
        auto commit = [&](nb::handle when) {
            if (!later(when, resume)) return;
            resume = nb::borrow(when);
            nb::setattr(self, "_last_sync_time", resume);
        };
        while (true) {
            nb::object since = since_time.is_none() ? nb::none() : since_time.attr("isoformat")();
            nb::object page = offset > 0 ? client.attr("get_order_executions")("since"_a = since, "limit"_a = kPageSize,
                                                                               "offset"_a = offset)
                                         : client.attr("get_order_executions")("since"_a = since, "limit"_a = kPageSize);
            if (!truthy(page)) {
                complete = true;
                break;
            }
            size_t count = nb::len(page);
            nb::list keys;
            std::vector<nb::object> times;
            // What the page brings that the books do not know yet is announced
            // before it is taken in; a page of known executions says nothing.
            std::vector<Execution> records;
            std::vector<nb::object> known_before;
            long fresh = 0;
            for (nb::handle record : page) {
                records.push_back(read_execution(record, mapping_type, bound));
                known_before.push_back(taken.known(records.back().key));
                if (known_before.back().is_none()) ++fresh;
            }
            if (fresh > 0) log_line("Syncing " + std::to_string(fresh) + " executions from backend...");
            for (size_t i = 0; i < records.size(); ++i) {
                const Execution &x = records[i];
                keys.append(x.key);
                times.push_back(x.when);
                // A later time means every execution of the earlier ones has been met.
                if (later(x.when, met)) {
                    commit(met);
                    met = x.when;
                }
                nb::object known = known_before[i].is_none() ? taken.known(x.key) : known_before[i];
                if (known.is_none())
                    take_in(self, taken, x, tally);
                else
                    warn_reused(self, x, known);
            }
            rows_written(taken, tally);
            if ((long)count < kPageSize) {
                complete = true;
                break;
            }
            if (!previous_keys.is_none() && compare(keys, previous_keys, Py_EQ)) break;  // the backend repeats itself
            previous_keys = keys;
            if (offset_known < 0) offset_known = takes_offset(client) ? 1 : 0;
            if (later(resume, since_time)) {
                // On from the newest time below the page's last one: the records
                // of the page after it are met again unless skipped by offset.
                since_time = resume;
                offset = 0;
                if (offset_known)
                    for (const nb::object &when : times)
                        if (later(when, resume)) ++offset;
            } else if (offset_known) {
                offset += (long)count;  // a page of one time (or of none usable): page through it
            } else if (later(met, since_time)) {
                since_time = met;  // no way through one time without offset: go on after it
            } else {
                break;
            }
        }
        // Executions without a usable time never move the replay on: they are
        // met again and known by their identity. The next pass asks from just
        // before the newest time met: executions of that time that this pass
        // did not get (a page cut short, or made later) are met then, and the
        // ones taken in are known by their identity.
        if (complete) {
            if (!met.is_none()) commit(met - G.get("timedelta")("microseconds"_a = 1));
            nb::setattr(self, kReplayCaughtUp, nb::bool_(true));  // the cycle may trust the books' holdings
        }
        if (tally.booked || tally.refused) log_line("Portfolio synced with backend executions. " + tally.counts() + ".");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::object error = nb::borrow(e.value());
        if (taken_opt) {
            try {
                rows_written(*taken_opt, tally);
            } catch (nb::python_error &inner) {
                if (!rt::is_ordinary(inner)) throw;
            }
        }
        if (tally.booked || tally.refused)
            log_line("Backend executions taken in before the failure: " + tally.counts() + ".");
        log_line("Failed to sync with backend: " + str_of(error));
    }
}

rt::CoroNone sync_positions_with_backend(nb::object self) {
    sync_positions(self);  // no suspension: the replay runs at the first resumption
    co_return;
}

}  // namespace

CYCLOMAT_MEMBERS(execsync_members) {
    members.coroutine("_sync_positions_with_backend",
                      "Apply the backend's executions since the last replay to the books (buys and sells), each "
                      "execution once, across restarts: the engine's ledger records each one with its trade. "
                      "Failures are printed, never raised.",
                      sync_positions_with_backend);
}

}  // namespace talvex::cyclomat
