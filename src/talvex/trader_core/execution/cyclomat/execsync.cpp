// Replay of the backend's executions: orders the engine queued at the backend
// while the market was closed are executed there at the open; each cycle
// step brings those executions into the books as buys and sells.
//
// Each execution is applied once. The engine remembers the executions it has
// applied (by id; an execution without an id by its time and content) and
// asks the backend only for those after the newest execution time applied,
// page by page while a page comes back full, so that neither a pass that
// stopped part-way nor a burst of more than one page loses or repeats one.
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

// Every execution after `since`, oldest first: the pages of the backend's
// answer while a page comes back full (and brings executions not seen yet).
nb::list fetch_executions(nb::handle client, nb::handle since) {
    nb::list records;
    nb::set seen;
    long offset = 0;
    while (true) {
        nb::object page = offset == 0
                              ? client.attr("get_order_executions")("since"_a = since, "limit"_a = kPageSize)
                              : client.attr("get_order_executions")("since"_a = since, "limit"_a = kPageSize,
                                                                    "offset"_a = offset);
        if (!truthy(page)) break;
        size_t count = nb::len(page);
        bool fresh = false;
        for (nb::handle record : page) {
            records.append(record);
            nb::object key = execution_key(record);
            if (key.is_none() || !contains(seen, key)) fresh = true;
            if (!key.is_none()) seen.add(key);
        }
        if ((long)count < kPageSize || !fresh) break;
        offset += (long)count;
    }
    return records;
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
        nb::object since = last.is_none() ? nb::none() : last.attr("isoformat")();
        nb::object applied = rt::getattr_or(self, kApplied, nb::none());
        if (!PySet_Check(applied.ptr())) {
            applied = nb::set();
            nb::setattr(self, kApplied, applied);
        }
        nb::list records = fetch_executions(client, since);
        if (nb::len(records) == 0) return;
        log_line("Syncing " + std::to_string(nb::len(records)) + " executions from backend...");
        nb::object newest = last;
        nb::object portfolio = self.attr("portfolio");
        for (nb::handle record : records) {
            nb::object key = execution_key(record);
            if (!key.is_none() && contains(applied, key)) continue;
            apply_execution(self, portfolio, record);
            nb::object when = executed_at(record);
            if (!key.is_none() && PySet_Add(applied.ptr(), key.ptr()) < 0) rt::throw_current();
            if (!when.is_none() && (newest.is_none() || compare(when, newest, Py_GT))) newest = when;
        }
        if (!newest.is(last)) nb::setattr(self, "_last_sync_time", newest);
        log_line("Portfolio synced with backend executions.");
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
