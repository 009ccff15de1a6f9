// Replay of the backend's executions: orders the engine queued at the backend
// while the market was closed are executed there at the open; each cycle
// step brings those executions into the books as buys and sells.
//
// Each execution is applied once. The engine remembers the executions it has
// applied (by id; an execution without an id by its time and content) and
// asks the backend only for those since the newest execution time applied.
// A full page is followed by the page since the newest time it holds (the
// client takes `since` and `limit` only); executions met again are skipped.
// What a pass applied stays applied when a later page or record fails, and
// `_last_sync_time` is then the newest time applied.
#include "engine.hpp"

#include "rt/pyco.hpp"

namespace talvex::cyclomat {

namespace {

constexpr long kPageSize = 100;
constexpr const char *kApplied = "_applied_executions";  // keys of the executions applied

// The UTC execution time of a record, or None when it carries none that parses.
nb::object executed_at(nb::handle record) {
    nb::object raw = get_key(record, CYCLOMAT_KEY("executed_at"), nb::none());
    nb::object datetime = G.get("datetime");
    try {
        nb::object when;
        if (PyUnicode_Check(raw.ptr()))
            when = datetime.attr(CYCLOMAT_KEY("fromisoformat"))(
                raw.attr(CYCLOMAT_KEY("replace"))(CYCLOMAT_KEY("Z"), CYCLOMAT_KEY("+00:00")));
        else if (PyObject_IsInstance(raw.ptr(), datetime.ptr()) == 1)
            when = raw;
        else
            return nb::none();
        nb::object utc = G.get("timezone").attr(CYCLOMAT_KEY("utc"));
        if (when.attr(CYCLOMAT_KEY("tzinfo")).is_none()) return when.attr("replace")("tzinfo"_a = utc);
        return when.attr(CYCLOMAT_KEY("astimezone"))(utc);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return nb::none();
    }
}

// What identifies an execution: its id, or, without one, its time and content
// (None when it has neither: such a record cannot be recognised again).
nb::object execution_key(nb::handle record) {
    nb::object none = nb::none();
    nb::object id = get_key(record, CYCLOMAT_KEY("id"), none);
    if (!id.is_none()) return nb::make_tuple(CYCLOMAT_KEY("id"), nb::str(id));
    nb::object at = get_key(record, CYCLOMAT_KEY("executed_at"), none);
    if (at.is_none()) return none;
    return nb::make_tuple(CYCLOMAT_KEY("at"), nb::str(at), nb::str(get_key(record, CYCLOMAT_KEY("symbol"), none)),
                          nb::str(get_key(record, CYCLOMAT_KEY("side"), none)),
                          nb::str(get_key(record, CYCLOMAT_KEY("quantity"), none)),
                          nb::str(get_key(record, CYCLOMAT_KEY("price"), none)));
}

// record[key], with the interpreter's KeyError for a missing key.
nb::object item(nb::handle record, nb::handle key) { return nb::borrow(record)[key]; }

bool text_is(nb::handle text, nb::handle expected) {
    int r = PyUnicode_Compare(text.ptr(), expected.ptr());
    if (r == -1 && PyErr_Occurred()) rt::throw_current();
    return r == 0;
}

// Book one execution, then give it its paper-log entry and save the paper
// account, as every fill is.
void apply_execution(nb::handle self, nb::handle portfolio, nb::handle record) {
    nb::object symbol = item(record, CYCLOMAT_KEY("symbol"));
    nb::object quantity = nb::float_(to_float(item(record, CYCLOMAT_KEY("quantity"))));
    nb::object price = nb::float_(to_float(item(record, CYCLOMAT_KEY("price"))));
    nb::object side = item(record, CYCLOMAT_KEY("side"));
    nb::object side_text = PyUnicode_Check(side.ptr()) ? side.attr(CYCLOMAT_KEY("strip"))().attr(CYCLOMAT_KEY("upper"))()
                                                       : nb::object(nb::str(""));
    bool buy = text_is(side_text, CYCLOMAT_KEY("BUY"));
    if (!buy && !text_is(side_text, CYCLOMAT_KEY("SELL"))) {
        nb::object id = get_key(record, CYCLOMAT_KEY("id"), nb::none());
        log_line("⚠️ Skipped backend execution " + (id.is_none() ? std::string() : str_of(id) + " ") + "of " +
                 str_of(symbol) + ": unknown side " + str_of(nb::repr(side)));
        return;
    }
    nb::object before = portfolio.attr(CYCLOMAT_KEY("get_summary"))();
    nb::handle book = buy ? CYCLOMAT_KEY("buy") : CYCLOMAT_KEY("sell");
    nb::object trade = portfolio.attr(book)(symbol, quantity, price);
    if (!trade.is_none() && truthy(rt::getattr_or(self, "_paper_logger", nb::none())))
        log_booked_fill(self, trade, before);
    save_paper_account(self);
}

void sync_positions(nb::handle self) {
    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) return;
    try {
        nb::object last = rt::getattr_or(self, "_last_sync_time", nb::none());
        nb::object applied = rt::getattr_or(self, kApplied, nb::none());
        if (!PySet_Check(applied.ptr())) {
            applied = nb::set();
            nb::setattr(self, kApplied, applied);
        }
        nb::object portfolio = self.attr("portfolio");
        nb::object since = last.is_none() ? nb::none() : last.attr("isoformat")();
        bool synced = false;
        while (true) {
            nb::object page = client.attr("get_order_executions")("since"_a = since, "limit"_a = kPageSize);
            if (!truthy(page)) break;
            size_t count = nb::len(page);
            log_line("Syncing " + std::to_string(count) + " executions from backend...");
            synced = true;
            // The newest execution time of the page, whether applied now or before:
            // the next page is asked from there.
            nb::object page_newest = nb::none();
            for (nb::handle record : page) {
                nb::object key = execution_key(record);
                nb::object when = executed_at(record);
                if (key.is_none() || !contains(applied, key)) {
                    apply_execution(self, portfolio, record);
                    if (!key.is_none() && PySet_Add(applied.ptr(), key.ptr()) < 0) rt::throw_current();
                    // Each applied execution moves the replay on at once, so that a
                    // later failure keeps what was applied before it.
                    if (!when.is_none() && (last.is_none() || compare(when, last, Py_GT))) {
                        last = when;
                        nb::setattr(self, "_last_sync_time", last);
                    }
                }
                if (!when.is_none() && (page_newest.is_none() || compare(when, page_newest, Py_GT))) page_newest = when;
            }
            if ((long)count < kPageSize || page_newest.is_none()) break;
            nb::object next = page_newest.attr("isoformat")();
            if (!since.is_none() && compare(next, since, Py_EQ)) break;  // a full page of one time: no way on
            since = next;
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
                      "execution once. Failures are printed, never raised.",
                      sync_positions_with_backend);
}

}  // namespace talvex::cyclomat
