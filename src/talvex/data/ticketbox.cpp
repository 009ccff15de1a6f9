// Persistent queue of orders submitted outside market hours: table
// `ticketbox` of the local store file, so that queued orders survive restarts
// and are released once the market opens and their release time (the next
// PSX opening at the moment of queuing) has come.
//
// Handing orders out is one BEGIN IMMEDIATE transaction (select the due rows,
// mark them "processing", commit), so two objects or processes sharing the
// file never receive the same order. A row whose stored order does not read
// back is logged and left out instead of failing every later read.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rt/fspath.hpp"
#include "rt/rt.hpp"
#include "rt/sqlite.hpp"
#include "rt/sqlite_oneshot.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::ticketbox {
constexpr const char *kModule = "talvex.data.ticketbox";
constexpr const char *kClass = "OrderQueue";
constexpr const char *kLogger = "talvex.data.ticketbox";
constexpr double kBusyTimeout = 5.0;

namespace sql = rt::sqlite;
rt::Globals G;

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS ticketbox ("
    " order_id TEXT PRIMARY KEY,"
    " order_data TEXT NOT NULL,"
    " queued_at TEXT NOT NULL,"
    " execute_at TEXT,"
    " status TEXT DEFAULT 'queued',"
    " bot_id TEXT,"
    " FOREIGN KEY (order_id) REFERENCES orders(id));"
    "CREATE INDEX IF NOT EXISTS idx_queue_status ON ticketbox(status);"
    "CREATE INDEX IF NOT EXISTS idx_queue_execute_at ON ticketbox(execute_at);";

// ---------------------------------------------------------------- helpers

// One operation's own connection, its transaction begun.
static sql::OneShot begin(nb::handle self, sql::OneShot::Kind kind) {
    return sql::OneShot(rt::fs_path(self.attr("db_path")), kind, kBusyTimeout);
}

// The bot filter applies only to a non-empty text.
static std::optional<std::string> bot_filter(nb::handle bot_id) {
    std::optional<std::string> b = rt::arg_opt_str("bot_id", bot_id);
    if (b && b->empty()) return std::nullopt;
    return b;
}


// The keys added to a stored order, interned once (leaked with the module).
struct Keys {
    PyObject *queued_at, *execute_at, *bot_id;
};
static const Keys &keys() {
    static const Keys k{PyUnicode_InternFromString("queued_at"), PyUnicode_InternFromString("execute_at"),
                        PyUnicode_InternFromString("bot_id")};
    return k;
}

// json.loads(text) without the interpreter-level wrapper around the decoder:
// the same C scanner the json module's default decoder uses, with decode()'s
// white-space and trailing-data rules. Whatever this path does not accept goes
// through json.loads itself, so results and errors are always json.loads's.
static PyObject *g_scan_once = nullptr;  // deliberately leaked with the module

static bool json_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static nb::object load_json(nb::handle text) {
    PyObject *s = text.ptr();
    if (g_scan_once && PyUnicode_CheckExact(s)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s), i = 0;
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        if (n > 0 && PyUnicode_READ(kind, data, 0) != 0xFEFF) {
            while (i < n && json_space(PyUnicode_READ(kind, data, i))) ++i;
            nb::object start = nb::steal(PyLong_FromSsize_t(i));
            PyObject *res = PyObject_CallFunctionObjArgs(g_scan_once, s, start.ptr(), nullptr);
            if (res) {
                nb::object owner = nb::steal(res);
                if (PyTuple_Check(res) && PyTuple_GET_SIZE(res) == 2) {
                    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
                    while (end >= 0 && end < n && json_space(PyUnicode_READ(kind, data, end))) ++end;
                    if (end == n) return nb::borrow(PyTuple_GET_ITEM(res, 0));
                }
            }
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_current();
                PyErr_Clear();
            }
        }
    }
    return G.get("json").attr("loads")(text);
}

// The stored order as a dict; raises when it does not read back as a JSON object.
static nb::object stored_order(nb::handle text) {
    nb::object parsed = load_json(text);
    if (!PyDict_Check(parsed.ptr())) rt::raise_type_error("stored order is not a JSON object");
    return parsed;
}

static void set_item(nb::handle d, PyObject *key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) rt::throw_current();
}

// Rows left out of a result: logged once the lock has been released.
using Skipped = std::vector<std::pair<nb::object, nb::object>>;  // (order id, error)

static void log_skipped(const Skipped &skipped) {
    for (const auto &[id, error] : skipped)
        rt::logf(kLogger, rt::Level::Warning, "Skipping unreadable queued order %r: %s", id, error);
}

// First the market-status service; when it cannot be reached at all, the
// local weekly timetable decides.
static bool market_open() {
    try {
        nb::object oracle = rt::import("talvex.utils.bourseoracle");
        nb::object service = oracle.attr("get_bourseoracle")();
        return rt::arg_bool(service.attr("is_market_open")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return rt::arg_bool(G.get("PSXMarketHours").attr("is_market_open")());
}

// ---------------------------------------------------------------- operations

static void init_queue_table(nb::handle self) {
    sql::Connection conn(rt::fs_path(self.attr("db_path")), kBusyTimeout);
    sql::Transaction tx(conn);
    conn.exec(kSchema);
    tx.commit();
}

static void init(nb::handle self, nb::handle db_path) {
    rt::arg_str("db_path", db_path);
    nb::setattr(self, "db_path", db_path);
    nb::setattr(self, "_lock", G.get("threading").attr("Lock")());
    self.attr("_init_queue_table")();
}

static void enqueue_order(nb::handle self, nb::handle order, nb::handle bot_id) {
    rt::arg_opt_str("bot_id", bot_id);
    sql::PyLockGuard guard(self.attr("_lock"));
    nb::object execute_at = G.get("PSXMarketHours").attr("get_next_market_open")();
    nb::object order_id = order.attr("id");
    nb::dict data;
    data["id"] = order_id;
    data["symbol"] = order.attr("symbol");
    data["qty"] = order.attr("qty");
    data["side"] = order.attr("side").attr("value");
    data["order_type"] = order.attr("order_type").attr("value");
    data["price"] = order.attr("price");
    data["time_in_force"] = order.attr("time_in_force").attr("value");
    nb::object text = G.get("json").attr("dumps")(data);
    nb::object queued_at = G.get("datetime").attr("now")(G.get("timezone").attr("utc")).attr("isoformat")();
    nb::object execute_text = execute_at.attr("isoformat")();

    sql::OneShot op = begin(self, sql::OneShot::Write);
    {
        sql::Statement st = op.prepare(
            "INSERT OR REPLACE INTO ticketbox (order_id, order_data, queued_at, execute_at, status, bot_id)"
            " VALUES (?, ?, ?, ?, 'queued', ?)");
        st.bind(1, order_id);
        st.bind(2, text);
        st.bind(3, queued_at);
        st.bind(4, execute_text);
        st.bind(5, bot_id);
        st.run();
    }
    op.commit();
}

static nb::list dequeue_orders(nb::handle self, nb::handle bot_id) {
    std::optional<std::string> filter = bot_filter(bot_id);
    nb::list out;
    if (!market_open()) return out;

    Skipped skipped;
    {
        sql::PyLockGuard guard(self.attr("_lock"));
        nb::object now = G.get("datetime").attr("now")(G.get("PSX_TIMEZONE")).attr("isoformat")();
        // Select and mark in one write transaction: no other connection can
        // take the same rows in between.
        sql::OneShot op = begin(self, sql::OneShot::Write);
        std::string select =
            "SELECT order_id, order_data, queued_at, bot_id FROM ticketbox"
            " WHERE status = 'queued' AND execute_at <= ?";
        if (filter) select += " AND bot_id = ?";
        select += " ORDER BY queued_at ASC";
        std::vector<nb::object> ids;
        {
            sql::Statement st = op.prepare(select);
            st.bind(1, now);
            if (filter) st.bind_text(2, *filter);
            while (st.step()) {
                nb::object order;
                try {
                    order = stored_order(st.column(1));
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    skipped.emplace_back(st.column(0), nb::borrow(e.value()));
                    continue;  // stays queued; not handed out
                }
                set_item(order, keys().queued_at, st.column(2));
                set_item(order, keys().bot_id, st.column(3));
                out.append(order);
                ids.push_back(st.column(0));
            }
        }
        if (!ids.empty()) {
            // One "?" per id, in batches that stay within SQLite's parameter limit.
            size_t limit =
                (size_t)std::max(1, sqlite3_limit(op.connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
            for (size_t start = 0; start < ids.size(); start += limit) {
                size_t n = std::min(limit, ids.size() - start);
                std::string update = "UPDATE ticketbox SET status = 'processing' WHERE order_id IN (";
                for (size_t k = 0; k < n; ++k) update += k ? ",?" : "?";
                update += ")";
                sql::Statement st = op.prepare(update);
                for (size_t k = 0; k < n; ++k) st.bind((int)k + 1, ids[start + k]);
                st.run();
            }
            op.commit();
        }
    }
    log_skipped(skipped);
    return out;
}

static nb::list get_queued_orders(nb::handle self, nb::handle bot_id) {
    std::optional<std::string> filter = bot_filter(bot_id);
    nb::list out;
    Skipped skipped;
    {
        sql::PyLockGuard guard(self.attr("_lock"));
        sql::OneShot op = begin(self, sql::OneShot::Read);
        std::string select =
            "SELECT order_id, order_data, queued_at, execute_at, bot_id FROM ticketbox WHERE status = 'queued'";
        if (filter) select += " AND bot_id = ?";
        select += " ORDER BY execute_at ASC";
        sql::Statement st = op.prepare(select);
        if (filter) st.bind_text(1, *filter);
        while (st.step()) {
            nb::object order;
            try {
                order = stored_order(st.column(1));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                skipped.emplace_back(st.column(0), nb::borrow(e.value()));
                continue;
            }
            set_item(order, keys().queued_at, st.column(2));
            set_item(order, keys().execute_at, st.column(3));
            set_item(order, keys().bot_id, st.column(4));
            out.append(order);
        }
    }
    log_skipped(skipped);
    return out;
}

// One statement on one order id, under the lock, committed.
static void write_by_id(nb::handle self, nb::handle order_id, const char *statement) {
    std::string id = rt::arg_str("order_id", order_id);
    sql::PyLockGuard guard(self.attr("_lock"));
    sql::OneShot op = begin(self, sql::OneShot::Write);
    {
        sql::Statement st = op.prepare(statement);
        st.bind_text(1, id);
        st.run();
    }
    op.commit();
}

static void mark_executed(nb::handle self, nb::handle order_id) {
    write_by_id(self, order_id, "UPDATE ticketbox SET status = 'executed' WHERE order_id = ?");
}

static void remove_queued_order(nb::handle self, nb::handle order_id) {
    write_by_id(self, order_id, "DELETE FROM ticketbox WHERE order_id = ?");
}

}  // namespace talvex::ticketbox

NB_MODULE(ticketbox, m) {
    using namespace talvex;
    using namespace talvex::ticketbox;
    m.doc() = "Persistent SQLite queue of orders placed outside market hours, released at the next opening.";
    G.bind(m);

    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("json") = rt::import("json");
    nb::object scan_once = rt::import("json").attr("JSONDecoder")().attr("scan_once");
    g_scan_once = scan_once.release().ptr();
    m.attr("threading") = rt::import("threading");
    nb::object clock = rt::import("talvex.utils.bourseclock");
    m.attr("PSXMarketHours") = clock.attr("PSXMarketHours");
    m.attr("PSX_TIMEZONE") = clock.attr("PSX_TIMEZONE");

    nb::dict order_ns;
    order_ns["__doc__"] = "Placeholder for the order record type; any object with id, symbol, qty, price and "
                          "enumeration attributes side, order_type and time_in_force can be queued.";
    m.attr("Order") = rt::make_class(kModule, "Order", nb::make_tuple(), order_ns);

    nb::dict ns;
    ns["__doc__"] =
        "Orders queued outside market hours in the SQLite table ticketbox of db_path (default \"talvex.db\").\n\n"
        "Each order is released at the next PSX opening after it was queued: dequeue_orders hands out the due "
        "orders while the market is open and marks them 'processing'.";
    auto def = [&](const char *name, const char *doc, auto fn, auto... extra) {
        ns[name] = rt::method_doc(kModule, kClass, name, doc, fn, "self"_a, extra...);
    };
    def("__init__", "Keep db_path (text) and create the table and its indexes when missing.", init,
        "db_path"_a.none() = "talvex.db");
    def("_init_queue_table", "Create table ticketbox and its indexes if they do not exist.", init_queue_table);
    def("enqueue_order", "Queue an order (again) with the next market opening as its release time.", enqueue_order,
        "order"_a.none(), "bot_id"_a.none() = nb::none());
    def("dequeue_orders",
        "While the market is open: hand out the due queued orders, oldest first, marking them 'processing'.",
        dequeue_orders, "bot_id"_a.none() = nb::none());
    def("remove_queued_order", "Delete an order from the queue, whatever its status.", remove_queued_order,
        "order_id"_a.none());
    def("mark_executed", "Mark an order executed.", mark_executed, "order_id"_a.none());
    def("get_queued_orders", "Orders still waiting (status 'queued'), earliest release first.", get_queued_orders,
        "bot_id"_a.none() = nb::none());

    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(), ns);
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
