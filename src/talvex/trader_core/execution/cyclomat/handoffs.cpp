// Orders handed to the backend: a signal queued at the backend while trading
// is closed is traded by the backend's execution alone. The hand-over is
// recorded in the engine's ledger (its own transaction, right after the order
// was queued), so a restart knows it; it stays open while its order waits at
// the backend and until the replay of executions has caught up after the
// order stopped waiting, that is until its execution is in the books. While
// it is open, no signal of its symbol and side is filled on paper or handed
// over again. A portfolio that keeps no such record (a caller's own) is
// guarded by the hand-overs of this run.
#include "engine.hpp"

#include "rt/mapget.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr const char *kOpenInMemory = "_open_handoffs";  // hand-overs of this run, without a ledger record
constexpr const char *kNextInMemory = "_next_handoff_id";

bool ledger_keeps_handoffs(nb::handle portfolio) {
    return PyObject_HasAttrString((PyObject *)Py_TYPE(portfolio.ptr()), "open_handoffs") == 1;
}

nb::object memory(nb::handle self) {
    nb::object kept = rt::getattr_or(self, kOpenInMemory, nb::none());
    if (!PyList_Check(kept.ptr())) {
        kept = nb::list();
        nb::setattr(self, kOpenInMemory, kept);
    }
    return kept;
}

nb::object upper_text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::object();
    return nb::borrow(value).attr("strip")().attr("upper")();
}

bool same_text(nb::handle a, nb::handle b) {
    nb::object x = upper_text(a), y = upper_text(b);
    return x.is_valid() && y.is_valid() && compare(x, y, Py_EQ);
}

// The id of an order as text, or None.
nb::object order_id_of(nb::handle order) {
    if (!PyDict_Check(order.ptr())) return nb::none();
    nb::object id = rt::mapping_get(order, "id", nb::none());
    if (id.is_none()) id = rt::mapping_get(order, "order_id", nb::none());
    return id.is_none() ? id : nb::object(nb::str(id));
}

// The first entry of `entries` (hand-overs or orders, mappings) of the symbol
// and, unless `side` is None, the side; invalid when there is none.
nb::object first_for(nb::handle entries, nb::handle symbol, nb::handle side) {
    nb::object none = nb::none();
    for (nb::handle entry : entries) {
        if (!PyDict_Check(entry.ptr())) continue;
        if (!same_text(rt::mapping_get(entry, "symbol", none), symbol)) continue;
        if (side.is_none() || same_text(rt::mapping_get(entry, "side", none), side)) return nb::borrow(entry);
    }
    return nb::object();
}

}  // namespace

nb::object whole_quantity(nb::handle quantity) {
    if (PyFloat_Check(quantity.ptr())) {
        double q = PyFloat_AS_DOUBLE(quantity.ptr());
        if (std::isfinite(q) && std::floor(q) == q && std::fabs(q) < 1e15) return nb::int_((long long)q);
    }
    return nb::borrow(quantity);
}

std::string quantity_text(nb::handle quantity) { return fmt(whole_quantity(quantity)); }

nb::object open_handoffs(nb::handle self) {
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) return nb::list(portfolio.attr("open_handoffs")());
    return nb::list(memory(self));
}

void record_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity, nb::handle order) {
    nb::object id = order_id_of(order);
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        portfolio.attr("record_handoff")(symbol, side, nb::float_(to_float(quantity)), "order_id"_a = id);
        return;
    }
    nb::object next = rt::getattr_or(self, kNextInMemory, nb::int_(1));
    nb::setattr(self, kNextInMemory, next + nb::int_(1));
    nb::dict entry;
    entry["id"] = next;
    entry["symbol"] = upper_text(symbol);
    entry["side"] = upper_text(side);
    entry["quantity"] = nb::float_(to_float(quantity));
    entry["order_id"] = id;
    memory(self).attr("append")(entry);
}

nb::object handoff_for(nb::handle handoffs, nb::handle symbol, nb::handle side) {
    return first_for(handoffs, symbol, side);
}

nb::object order_for(nb::handle orders, nb::handle symbol, nb::handle side) {
    if (!PyList_Check(orders.ptr())) return nb::object();
    return first_for(orders, symbol, side);
}

bool order_waits(nb::handle handoff, nb::handle waiting) {
    if (!PyList_Check(waiting.ptr())) return false;
    nb::object none = nb::none();
    nb::object id = rt::mapping_get(handoff, "order_id", none);
    if (id.is_none())
        return order_for(waiting, rt::mapping_get(handoff, "symbol", none), rt::mapping_get(handoff, "side", none))
            .is_valid();
    for (nb::handle order : waiting)
        if (compare(order_id_of(order), id, Py_EQ)) return true;
    return false;
}

void settle_handoffs(nb::handle self, nb::handle waiting) {
    nb::object open = open_handoffs(self);
    if (nb::len(open) == 0) return;
    nb::list done;
    nb::object none = nb::none();
    for (nb::handle h : open) {
        if (order_waits(h, waiting)) continue;
        done.append(rt::mapping_get(h, "id", none));
        log_line(bot_tag(self) + "✓ Backend order settled: " + fmt(rt::mapping_get(h, "symbol", none)) + " " +
                 fmt(rt::mapping_get(h, "side", none)) + " x " + quantity_text(rt::mapping_get(h, "quantity", none)) +
                 " (no longer waiting; its execution is replayed)");
    }
    if (nb::len(done) == 0) return;
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        portfolio.attr("settle_handoffs")(done);
        return;
    }
    nb::object kept = memory(self);
    nb::list rest;
    for (nb::handle h : kept)
        if (!contains(done, rt::mapping_get(h, "id", none))) rest.append(h);
    nb::setattr(self, kOpenInMemory, rest);
}

}  // namespace talvex::cyclomat
