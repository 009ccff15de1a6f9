// Orders handed to the backend: a signal queued at the backend while trading
// is closed is traded by the backend's execution alone. The hand-over is
// recorded in the engine's ledger before its order is sent (its own
// transaction), then marked placed with the backend's order id, or withdrawn
// when the backend refused the order; so a restart knows that an order may
// exist, whenever the run ended. It stays open while its order is unfinished
// at the backend (any status but filled, cancelled, rejected or expired, or
// filled while the executions taken in cover less than its quantity) and
// until the replay of executions has caught up after that, that is until its
// execution is in the books. While it is open, no signal of its symbol and
// side is filled on paper or handed over again. A portfolio that keeps no
// such record (a caller's own) is guarded by the hand-overs of this run.
#include "engine.hpp"

#include "rt/mapget.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr const char *kOpenInMemory = "_open_handoffs";  // hand-overs of this run, without a ledger record
constexpr const char *kNextInMemory = "_next_handoff_id";
constexpr long kOrdersLimit = 1000;  // the most orders one read of the backend answers

bool ledger_keeps_handoffs(nb::handle portfolio) { return offers(portfolio, "open_handoffs"); }

// Whether the ledger keeps the sending state of a hand-over (an older
// ledger class records a hand-over once its order is placed).
bool ledger_keeps_sending(nb::handle portfolio) { return offers(portfolio, "handoff_placed"); }

nb::object memory(nb::handle self) {
    nb::object kept = rt::getattr_or(self, kOpenInMemory, nb::none());
    if (!PyList_Check(kept.ptr())) {
        kept = nb::list();
        nb::setattr(self, kOpenInMemory, kept);
    }
    return kept;
}

// Drop the hand-overs of ids `ids` from this run's memory.
void forget(nb::handle self, nb::handle ids) {
    nb::list rest;
    for (nb::handle h : memory(self))
        if (!contains(ids, rt::mapping_get(h, "id", nb::none()))) rest.append(h);
    nb::setattr(self, kOpenInMemory, rest);
}

nb::object upper_text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::object();
    return nb::borrow(value).attr("strip")().attr("upper")();
}

bool same_text(nb::handle a, nb::handle b) {
    nb::object x = upper_text(a), y = upper_text(b);
    return x.is_valid() && y.is_valid() && compare(x, y, Py_EQ);
}

bool status_is(nb::handle status, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (same_text(status, nb::str(word))) return true;
    return false;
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

nb::object order_by_id(nb::handle orders, nb::handle id) {
    for (nb::handle order : orders)
        if (compare(order_id_of(order), id, Py_EQ)) return nb::borrow(order);
    return nb::object();
}

// The hand-over's order among the bot's orders: by the backend's id when the
// hand-over has one, else the first unfinished order of its symbol and side;
// invalid when none.
nb::object order_of(nb::handle handoff, nb::handle all, nb::handle open) {
    nb::object none = nb::none();
    nb::object id = rt::mapping_get(handoff, "order_id", none);
    nb::object symbol = rt::mapping_get(handoff, "symbol", none), side = rt::mapping_get(handoff, "side", none);
    if (id.is_none()) return order_for(open, symbol, side);
    nb::object order = order_by_id(open, id);
    return order.is_valid() ? order : order_by_id(all, id);
}

// Whether a filled order still waits for executions the books do not have.
// Not asked of a hand-over an earlier build recorded: the executions it
// booked do not name their orders.
bool executions_missing(nb::handle self, nb::handle order, nb::handle handoff) {
    nb::object id = order_id_of(order);
    if (id.is_none() || rt::mapping_get(handoff, "state", nb::str("")).is_none()) return false;
    nb::object covered = executed_for(self, id);
    if (covered.is_none()) return false;
    nb::object quantity = rt::mapping_get(order, "quantity", nb::none());
    if (quantity.is_none()) quantity = rt::mapping_get(handoff, "quantity", nb::none());
    double wanted = 0.0;
    try {
        wanted = to_float(quantity);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return false;  // a quantity that does not read tells nothing
    }
    return std::isfinite(wanted) && to_float(covered) < wanted - 1e-9;
}

}  // namespace

// How much of the backend order `id` the executions taken in cover, or None
// when that cannot be told (the backend's executions do not name orders).
nb::object executed_for(nb::handle self, nb::handle id) {
    nb::object portfolio = self.attr("portfolio");
    if (offers(portfolio, "executed_for_orders")) {
        nb::object covered = portfolio.attr("executed_for_orders")(nb::make_tuple(id));
        return covered.is_none() ? covered : rt::mapping_get(covered, id, nb::float_(0.0));
    }
    nb::object kept = rt::getattr_or(self, kExecutedByOrder, nb::none());
    if (!PyDict_Check(kept.ptr()) || nb::len(kept) == 0) return nb::none();
    return rt::mapping_get(kept, id, nb::float_(0.0));
}

nb::object whole_quantity(nb::handle quantity) {
    if (PyFloat_Check(quantity.ptr())) {
        double q = PyFloat_AS_DOUBLE(quantity.ptr());
        if (std::isfinite(q) && std::floor(q) == q && std::fabs(q) < 1e15) return nb::int_((long long)q);
    }
    return nb::borrow(quantity);
}

std::string quantity_text(nb::handle quantity) { return fmt(whole_quantity(quantity)); }

bool order_unfinished(nb::handle order) {
    if (!PyDict_Check(order.ptr())) return false;
    return !status_is(rt::mapping_get(order, "status", nb::none()),
                      {"FILLED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"});
}

nb::tuple read_backend_orders(nb::handle self) {
    nb::object all = backend_orders(self, nullptr);
    if (!PyList_Check(all.ptr())) rt::raise_type_error("the backend's orders are not a list");
    nb::list open;
    for (nb::handle order : all)
        if (order_unfinished(order)) open.append(order);
    // A full answer may leave newer orders out: those still queued are asked for on their own.
    if ((long)nb::len(all) >= kOrdersLimit) {
        nb::object queued = backend_queued_orders(self);
        if (!PyList_Check(queued.ptr())) rt::raise_type_error("the backend's orders are not a list");
        for (nb::handle order : queued) {
            nb::object id = order_id_of(order);
            bool listed = !id.is_none() && order_by_id(open, id).is_valid();
            if (PyDict_Check(order.ptr()) && !listed) open.append(order);
        }
    }
    return nb::make_tuple(all, open);
}

nb::object open_handoffs(nb::handle self) {
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) return nb::list(portfolio.attr("open_handoffs")());
    return nb::list(memory(self));
}

nb::object begin_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity) {
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        if (!ledger_keeps_sending(portfolio)) return nb::none();  // recorded once placed
        nb::object amount = nb::float_(to_float(quantity));
        return portfolio.attr("record_handoff")(symbol, side, amount, "placed"_a = false);
    }
    nb::object next = rt::getattr_or(self, kNextInMemory, nb::int_(1));
    nb::setattr(self, kNextInMemory, next + nb::int_(1));
    nb::dict entry;
    entry["id"] = next;
    entry["symbol"] = upper_text(symbol);
    entry["side"] = upper_text(side);
    entry["quantity"] = nb::float_(to_float(quantity));
    entry["order_id"] = nb::none();
    entry["placed"] = false;
    memory(self).attr("append")(entry);
    return next;
}

void handoff_placed(nb::handle self, nb::handle id, nb::handle symbol, nb::handle side, nb::handle quantity,
                    nb::handle order) {
    nb::object order_id = order_id_of(order);
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        nb::object amount = nb::float_(to_float(quantity));
        if (id.is_none())
            portfolio.attr("record_handoff")(symbol, side, amount, "order_id"_a = order_id);
        else if (ledger_keeps_sending(portfolio))
            portfolio.attr("handoff_placed")(id, order_id);
        return;
    }
    for (nb::handle entry : memory(self))
        if (compare(rt::mapping_get(entry, "id", nb::none()), id, Py_EQ)) {
            entry["placed"] = true;
            if (!order_id.is_none()) entry["order_id"] = order_id;
        }
}

void withdraw_handoff(nb::handle self, nb::handle id) {
    if (id.is_none()) return;
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        portfolio.attr("withdraw_handoff")(id);
        return;
    }
    forget(self, nb::make_tuple(id));
}

void record_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity,
                    nb::handle order) {
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        portfolio.attr("record_handoff")(symbol, side, nb::float_(to_float(quantity)),
                                         "order_id"_a = order_id_of(order));
        return;
    }
    nb::object id = begin_handoff(self, symbol, side, quantity);
    handoff_placed(self, id, symbol, side, quantity, order);
}

bool refuse_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle order) {
    nb::object none = nb::none();
    nb::object found;
    for (nb::handle h : open_handoffs(self)) {
        if (!same_text(rt::mapping_get(h, "symbol", none), symbol) || !same_text(rt::mapping_get(h, "side", none), side))
            continue;
        nb::object id = rt::mapping_get(h, "order_id", none);
        if (!order.is_none() && !id.is_none()) {
            // A hand-over of another order is not this execution's.
            if (!compare(nb::str(id), order, Py_EQ)) continue;
            found = nb::borrow(h);
            break;
        }
        if (!found.is_valid()) found = nb::borrow(h);  // one whose order is not known: its symbol and side tell
        if (order.is_none()) break;
    }
    if (!found.is_valid()) return false;
    nb::object id = rt::mapping_get(found, "id", none);
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        if (offers(portfolio, "refuse_handoff"))
            portfolio.attr("refuse_handoff")(id);
        else
            portfolio.attr("settle_handoffs")(nb::make_tuple(id));
    } else {
        forget(self, nb::make_tuple(id));
    }
    log_line(bot_tag(self) + "⚠️ Backend order closed, its execution refused by the books: " + fmt(symbol) + " " +
             fmt(side) + " x " + quantity_text(rt::mapping_get(found, "quantity", none)) +
             " (the signal it came from is done)");
    return true;
}

nb::object handoff_for(nb::handle handoffs, nb::handle symbol, nb::handle side) {
    return first_for(handoffs, symbol, side);
}

nb::object order_for(nb::handle orders, nb::handle symbol, nb::handle side) {
    if (!PyList_Check(orders.ptr())) return nb::object();
    return first_for(orders, symbol, side);
}

bool order_waits(nb::handle handoff, nb::handle open) {
    if (!PyList_Check(open.ptr())) return false;
    nb::object none = nb::none();
    nb::object id = rt::mapping_get(handoff, "order_id", none);
    if (!id.is_none()) return order_by_id(open, id).is_valid();
    nb::object symbol = rt::mapping_get(handoff, "symbol", none), side = rt::mapping_get(handoff, "side", none);
    return order_for(open, symbol, side).is_valid();
}

void settle_handoffs(nb::handle self, nb::handle all, nb::handle open) {
    nb::object handoffs = open_handoffs(self);
    if (nb::len(handoffs) == 0) return;
    nb::list done;
    nb::object none = nb::none();
    for (nb::handle h : handoffs) {
        nb::object symbol = rt::mapping_get(h, "symbol", none), side = rt::mapping_get(h, "side", none);
        nb::object quantity = rt::mapping_get(h, "quantity", none);
        nb::object order = order_of(h, all, open);
        if (order.is_valid() && order_unfinished(order)) {
            // A hand-over whose sending did not end seen (or an older record
            // without the order's id) takes the id of the order that waits.
            nb::object id = order_id_of(order);
            if (rt::mapping_get(h, "order_id", none).is_none() && !id.is_none())
                handoff_placed(self, rt::mapping_get(h, "id", none), symbol, side, quantity, order);
            continue;
        }
        if (order.is_valid() && status_is(rt::mapping_get(order, "status", none), {"FILLED"}) &&
            executions_missing(self, order, h))
            continue;
        done.append(rt::mapping_get(h, "id", none));
        log_line(bot_tag(self) + "✓ Backend order settled: " + fmt(symbol) + " " + fmt(side) + " x " +
                 quantity_text(quantity) + " (no longer waiting; its execution is replayed)");
    }
    if (nb::len(done) == 0) return;
    nb::object portfolio = self.attr("portfolio");
    if (ledger_keeps_handoffs(portfolio)) {
        portfolio.attr("settle_handoffs")(done);
        return;
    }
    forget(self, done);
}

}  // namespace talvex::cyclomat
