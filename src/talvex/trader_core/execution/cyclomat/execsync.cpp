// Replay of the backend's executions: orders the engine queued at the backend
// while the market was closed are executed there at the open; each cycle
// step brings those executions into the books as buys and sells.
//
// Each execution is taken in once, across restarts and kills. Its identity
// (its id; without one its time and content) is what the books remember: the
// engine's own ledger records it in the same transaction as the trade that
// books it, or on its own when the books refuse the execution, so a restart at
// any moment resumes from the ledger. A portfolio that keeps no such record (a
// caller's own) is guarded by the identities taken in during this run.
//
// `_last_sync_time` is the time up to which every execution has been taken
// in: the newest execution time of a complete pass, or, while a pass goes on,
// the newest time below one met later (executions of one time may span
// pages, and a pass may stop among them). The backend answers the executions
// strictly after `since`, oldest first. A restart asks from just before the
// newest time its ledger holds, and skips what the ledger already has. A full
// page is followed by the page after the newest time below its last one; a
// client that takes `offset` (our own) then also skips what was already met
// at the page's newest time, and pages by offset through a page of one time.
#include "engine.hpp"

#include "core/iso8601.hpp"
#include "core/utctime.hpp"
#include "rt/pyco.hpp"

namespace talvex::cyclomat {

namespace {

constexpr long kPageSize = 100;
constexpr const char *kApplied = "_applied_executions";  // identities taken in, without a ledger record

// An execution time text as UTC, whatever the backend's number of fraction
// digits, "Z" or offset; None when it cannot be read.
nb::object utc_time(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) {
        PyErr_Clear();  // lone surrogates: not a time
        return nb::none();
    }
    core::iso8601::Leniency lenient{true, true};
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

// The UTC execution time of a record, or None when it carries none that reads.
nb::object executed_at(nb::handle record) {
    nb::object raw = get_key(record, CYCLOMAT_KEY("executed_at"), nb::none());
    if (PyUnicode_Check(raw.ptr())) return utc_time(raw);
    if (PyObject_IsInstance(raw.ptr(), G.get("datetime").ptr()) != 1) {
        PyErr_Clear();
        return nb::none();
    }
    try {
        nb::object utc = G.get("timezone").attr(CYCLOMAT_KEY("utc"));
        if (raw.attr(CYCLOMAT_KEY("utcoffset"))().is_none()) return raw.attr("replace")("tzinfo"_a = utc);
        return raw.attr(CYCLOMAT_KEY("astimezone"))(utc);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return nb::none();
    }
}

// What identifies an execution, as text: "id:<id>", or, without an id, its
// time and content; None when it has neither (it cannot be recognised again).
nb::object execution_key(nb::handle record) {
    nb::object none = nb::none();
    nb::object id = get_key(record, CYCLOMAT_KEY("id"), none);
    if (!id.is_none()) return nb::str("id:{}").format(id);
    nb::object at = get_key(record, CYCLOMAT_KEY("executed_at"), none);
    if (at.is_none()) return none;
    nb::object content = nb::make_tuple(nb::str(at), nb::str(get_key(record, CYCLOMAT_KEY("symbol"), none)),
                                        nb::str(get_key(record, CYCLOMAT_KEY("side"), none)),
                                        nb::str(get_key(record, CYCLOMAT_KEY("quantity"), none)),
                                        nb::str(get_key(record, CYCLOMAT_KEY("price"), none)));
    return nb::str("at:{!r}").format(content);
}

// record[key], with the interpreter's KeyError for a missing key.
nb::object item(nb::handle record, nb::handle key) { return nb::borrow(record)[key]; }

bool text_is(nb::handle text, nb::handle expected) {
    int r = PyUnicode_Compare(text.ptr(), expected.ptr());
    if (r == -1 && PyErr_Occurred()) rt::throw_current();
    return r == 0;
}

// Where the replay keeps what it has taken in: the engine's ledger, which
// records each execution with the trade that books it, or, for a portfolio
// that keeps no such record, the identities taken in during this run.
class TakenIn {
  public:
    explicit TakenIn(nb::handle self) : portfolio_(self.attr("portfolio")) {
        ledger_ = PyObject_HasAttrString((PyObject *)Py_TYPE(portfolio_.ptr()), "execution_recorded") == 1;
        if (ledger_) return;
        memory_ = rt::getattr_or(self, kApplied, nb::none());
        if (!PySet_Check(memory_.ptr())) {
            memory_ = nb::set();
            nb::setattr(self, kApplied, memory_);
        }
    }

    const nb::object &portfolio() const { return portfolio_; }

    bool has(nb::handle key) const {
        if (key.is_none()) return false;
        if (ledger_) return truthy(portfolio_.attr(CYCLOMAT_KEY("execution_recorded"))(key));
        return contains(memory_, key);
    }

    // The newest execution time a restart resumes after, or None.
    nb::object last_time() const {
        if (!ledger_) return nb::none();
        return portfolio_.attr(CYCLOMAT_KEY("last_execution_time"))();
    }

    // Book the execution (buy or sell), recorded with its trade.
    nb::object book(bool buy, nb::handle symbol, nb::handle quantity, nb::handle price, nb::handle key,
                    nb::handle when) {
        nb::object fn = portfolio_.attr(buy ? CYCLOMAT_KEY("buy") : CYCLOMAT_KEY("sell"));
        if (!ledger_ || key.is_none()) {
            nb::object trade = fn(symbol, quantity, price);
            remember(key);
            return trade;
        }
        return fn(symbol, quantity, price, "execution_key"_a = key, "executed_at"_a = when);
    }

    // Take the execution in without a trade (`note`: why).
    void note(nb::handle key, nb::handle when, const std::string &why) {
        if (key.is_none()) return;
        if (ledger_) {
            portfolio_.attr(CYCLOMAT_KEY("record_execution"))(key, when, text(why));
            return;
        }
        remember(key);
    }

  private:
    void remember(nb::handle key) {
        if (!key.is_none() && memory_.is_valid() && PySet_Add(memory_.ptr(), key.ptr()) < 0) rt::throw_current();
    }

    nb::object portfolio_, memory_;
    bool ledger_ = false;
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

// "<id> " of an execution that carries an id, for the lines that name it.
std::string id_text(nb::handle record) {
    nb::object id = get_key(record, CYCLOMAT_KEY("id"), nb::none());
    return id.is_none() ? std::string() : str_of(id) + " ";
}

// Take one execution in: book it, then give it its paper-log entry, its row in
// the run's trades CSV and save the paper account, as every fill is. An
// execution the books refuse, or of no known side, is reported and taken in
// without a trade, so that the executions after it are booked.
void take_in(nb::handle self, TakenIn &taken, nb::handle record, nb::handle key, nb::handle when) {
    nb::handle portfolio = taken.portfolio();
    nb::object symbol = item(record, CYCLOMAT_KEY("symbol"));
    nb::object raw_quantity = item(record, CYCLOMAT_KEY("quantity"));
    nb::object quantity = nb::float_(to_float(raw_quantity));
    nb::object price = nb::float_(to_float(item(record, CYCLOMAT_KEY("price"))));
    nb::object side = item(record, CYCLOMAT_KEY("side"));
    nb::object side_text = PyUnicode_Check(side.ptr()) ? side.attr(CYCLOMAT_KEY("strip"))().attr(CYCLOMAT_KEY("upper"))()
                                                       : nb::object(nb::str(""));
    bool buy = text_is(side_text, CYCLOMAT_KEY("BUY"));
    if (!buy && !text_is(side_text, CYCLOMAT_KEY("SELL"))) {
        std::string why = "unknown side " + str_of(nb::repr(side));
        log_line("⚠️ Skipped backend execution " + id_text(record) + "of " + str_of(symbol) + ": " + why);
        taken.note(key, when, why);
        return;
    }
    nb::object before = portfolio.attr(CYCLOMAT_KEY("get_summary"))();
    nb::object trade;
    try {
        trade = taken.book(buy, symbol, quantity, price, key, when);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        nb::object reason = nb::borrow(e.value());
        if (taken.has(key)) return;  // taken in meanwhile by another writer of the ledger
        std::string what = str_of(side_text) + " " + str_of(raw_quantity) + " " + str_of(symbol);
        log_line("⚠️ Backend execution " + id_text(record) + "not booked (" + what + "): " + str_of(reason));
        taken.note(key, when, what + ": " + str_of(reason));
        return;
    }
    if (!trade.is_none() && truthy(rt::getattr_or(self, "_paper_logger", nb::none())))
        log_booked_fill(self, trade, before);
    save_paper_account(self);
    if (trade.is_none() || !rt::getattr_opt(self, "csv_writer").is_valid()) return;
    nb::object ts, booked_symbol, booked_side, booked_quantity;
    double booked_price = 0.0;
    try {  // the row as the books have the trade, at its time on the exchange's clock
        ts = trade.attr(CYCLOMAT_KEY("ts"));
        nb::object zone = exchange_zone(self);
        if (!zone.is_none()) ts = ts.attr(CYCLOMAT_KEY("astimezone"))(zone);
        booked_symbol = trade.attr(CYCLOMAT_KEY("symbol"));
        booked_side = trade.attr(CYCLOMAT_KEY("side"));
        booked_quantity = trade.attr(CYCLOMAT_KEY("quantity"));
        booked_price = to_float(trade.attr(CYCLOMAT_KEY("price")));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Trades CSV row not written: " + str_of(e.value()));
        return;
    }
    write_trade_row(self, ts, booked_symbol, booked_side, booked_quantity, booked_price, trade, 0.0);
}

bool later(nb::handle a, nb::handle b) { return !a.is_none() && (b.is_none() || compare(a, b, Py_GT)); }

void sync_positions(nb::handle self) {
    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) return;
    try {
        TakenIn taken(self);
        // `resume`: every execution up to it is taken in; `met`: the newest
        // time met in this pass, taken in as far as the pass has gone.
        nb::object resume = rt::getattr_or(self, "_last_sync_time", nb::none());
        nb::object since_time = resume;
        if (resume.is_none()) {
            // A new run: from just before the newest time the ledger holds, as
            // more executions of that time may follow those it has.
            nb::object last = taken.last_time();
            if (!last.is_none()) since_time = last - G.get("timedelta")("microseconds"_a = 1);
        }
        nb::object met = nb::none();
        long offset = 0;
        int offset_known = -1;  // whether the client takes offset: asked once it is needed
        nb::object previous_keys = nb::none();
        bool synced = false, complete = false, timeless = true;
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
            log_line("Syncing " + std::to_string(count) + " executions from backend...");
            synced = true;
            nb::list keys;
            for (nb::handle record : page) {
                nb::object key = execution_key(record);
                nb::object when = executed_at(record);
                keys.append(key);
                // A later time means every execution of the earlier ones has been met.
                if (!when.is_none() && later(when, met)) {
                    commit(met);
                    met = when;
                }
                if (!when.is_none()) timeless = false;
                if (!taken.has(key)) take_in(self, taken, record, key, when);
            }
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
                    for (nb::handle record : page)
                        if (later(executed_at(record), resume)) ++offset;
            } else if (offset_known) {
                offset += (long)count;  // a page of one time (or of none that reads): page through it
            } else if (later(met, since_time)) {
                since_time = met;  // no way through one time without offset: go on after it
            } else {
                break;
            }
        }
        if (complete) {
            commit(met);
            // Executions that carry no time that reads move the replay on by the
            // engine's own clock, so that they never hold it up.
            if (synced && timeless)
                nb::setattr(self, "_last_sync_time", G.get("datetime").attr("now")(G.get("timezone").attr("utc")));
            nb::setattr(self, kReplayCaughtUp, nb::bool_(true));  // the cycle may trust the books' holdings
        }
        if (synced) log_line("Portfolio synced with backend executions.");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("Failed to sync with backend: " + str_of(e.value()));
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
