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

#include "rt/rt.hpp"
#include "rt/sqlite.hpp"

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

static std::unique_ptr<sql::Connection> connect(nb::handle self) {
    std::string path = rt::arg_str("db_path", self.attr("db_path"));
    return std::make_unique<sql::Connection>(path, kBusyTimeout,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

// The bot filter applies only to a non-empty text.
static std::optional<std::string> bot_filter(nb::handle bot_id) {
    std::optional<std::string> b = rt::arg_opt_str("bot_id", bot_id);
    if (b && b->empty()) return std::nullopt;
    return b;
}

static std::string text_of(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

// One stored row, read under the lock and turned into a dict afterwards.
struct Row {
    nb::object order_id, order_data, queued_at, execute_at, bot_id;
};

// json.loads(order_data) plus the row's own columns; nothing (after a
// warning) when the stored order does not read back as a JSON object.
static std::optional<nb::dict> order_dict(nb::handle loads, const Row &row, bool with_execute_at) {
    try {
        nb::object parsed = loads(row.order_data);
        if (!PyDict_Check(parsed.ptr())) rt::raise_type_error("stored order is not a JSON object");
        nb::dict d = nb::borrow<nb::dict>(parsed);
        d["queued_at"] = row.queued_at;
        if (with_execute_at) d["execute_at"] = row.execute_at;
        d["bot_id"] = row.bot_id;
        return d;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string why = text_of(e.value());
        rt::logf(kLogger, rt::Level::Warning, "Skipping unreadable queued order %r: %s", row.order_id,
                 nb::str(why.data(), why.size()));
        return std::nullopt;
    }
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
    auto conn = connect(self);
    sql::Transaction tx(*conn);
    conn->exec(kSchema);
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

    auto conn = connect(self);
    sql::Statement st = conn->prepare(
        "INSERT OR REPLACE INTO ticketbox (order_id, order_data, queued_at, execute_at, status, bot_id)"
        " VALUES (?, ?, ?, ?, 'queued', ?)");
    st.bind(1, order_id);
    st.bind(2, text);
    st.bind(3, queued_at);
    st.bind(4, execute_text);
    st.bind(5, bot_id);
    st.run();
}

static nb::list dequeue_orders(nb::handle self, nb::handle bot_id) {
    std::optional<std::string> filter = bot_filter(bot_id);
    nb::list out;
    if (!market_open()) return out;

    nb::object loads = G.get("json").attr("loads");
    std::vector<Row> skipped_rows;
    {
        sql::PyLockGuard guard(self.attr("_lock"));
        nb::object now = G.get("datetime").attr("now")(G.get("PSX_TIMEZONE")).attr("isoformat")();
        auto conn = connect(self);
        sql::Transaction tx(*conn, sql::Transaction::Immediate);
        std::string select =
            "SELECT order_id, order_data, queued_at, bot_id FROM ticketbox"
            " WHERE status = 'queued' AND execute_at <= ?";
        if (filter) select += " AND bot_id = ?";
        select += " ORDER BY queued_at ASC";
        std::vector<Row> rows;
        {
            sql::Statement st = conn->prepare(select);
            st.bind(1, now);
            if (filter) st.bind_text(2, *filter);
            while (st.step()) rows.push_back(Row{st.column(0), st.column(1), st.column(2), nb::none(), st.column(3)});
        }
        std::vector<nb::object> ids;
        for (const Row &row : rows) {
            // Parse errors are logged after the lock is released.
            try {
                nb::object parsed = loads(row.order_data);
                if (!PyDict_Check(parsed.ptr())) {
                    skipped_rows.push_back(row);
                    continue;
                }
                parsed["queued_at"] = row.queued_at;
                parsed["bot_id"] = row.bot_id;
                out.append(parsed);
                ids.push_back(row.order_id);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                skipped_rows.push_back(row);
            }
        }
        if (!ids.empty()) {
            // One "?" per id, in batches that stay within SQLite's parameter limit.
            size_t limit = (size_t)std::max(1, sqlite3_limit(conn->handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
            for (size_t start = 0; start < ids.size(); start += limit) {
                size_t n = std::min(limit, ids.size() - start);
                std::string update = "UPDATE ticketbox SET status = 'processing' WHERE order_id IN (";
                for (size_t k = 0; k < n; ++k) update += k ? ",?" : "?";
                update += ")";
                sql::Statement st = conn->prepare(update);
                for (size_t k = 0; k < n; ++k) st.bind((int)k + 1, ids[start + k]);
                st.run();
            }
            tx.commit();
        }
    }
    for (const Row &row : skipped_rows) order_dict(loads, row, false);  // logs why each was left out
    return out;
}

static nb::list get_queued_orders(nb::handle self, nb::handle bot_id) {
    std::optional<std::string> filter = bot_filter(bot_id);
    std::vector<Row> rows;
    {
        sql::PyLockGuard guard(self.attr("_lock"));
        auto conn = connect(self);
        std::string select =
            "SELECT order_id, order_data, queued_at, execute_at, bot_id FROM ticketbox WHERE status = 'queued'";
        if (filter) select += " AND bot_id = ?";
        select += " ORDER BY execute_at ASC";
        sql::Statement st = conn->prepare(select);
        if (filter) st.bind_text(1, *filter);
        while (st.step()) rows.push_back(Row{st.column(0), st.column(1), st.column(2), st.column(3), st.column(4)});
    }
    nb::object loads = G.get("json").attr("loads");
    nb::list out;
    for (const Row &row : rows)
        if (std::optional<nb::dict> d = order_dict(loads, row, true)) out.append(*d);
    return out;
}

static void mark_executed(nb::handle self, nb::handle order_id) {
    std::string id = rt::arg_str("order_id", order_id);
    sql::PyLockGuard guard(self.attr("_lock"));
    auto conn = connect(self);
    sql::Statement st = conn->prepare("UPDATE ticketbox SET status = 'executed' WHERE order_id = ?");
    st.bind_text(1, id);
    st.run();
}

static void remove_queued_order(nb::handle self, nb::handle order_id) {
    std::string id = rt::arg_str("order_id", order_id);
    sql::PyLockGuard guard(self.attr("_lock"));
    auto conn = connect(self);
    sql::Statement st = conn->prepare("DELETE FROM ticketbox WHERE order_id = ?");
    st.bind_text(1, id);
    st.run();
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
