// Local store of a paper-trading account: orders, positions and the single
// account row in one SQLite file (default "talvex.db"), so they outlast the
// process. The store keeps nothing in memory but the path: every operation
// opens its own connection (busy time-out 5 s), runs its statements in one
// transaction that commits only on success, and closes again.
//
// Rows leave the store as records built by the module-level names `Order`,
// `Position` and `Account`, looked up at every call so that callers may bind
// their own record types. Writes that look for a row and then update or
// insert it run inside one BEGIN IMMEDIATE transaction, so two writers can
// never both insert the same key.
#include <array>

#include "rt/fspath.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"
#include "rt/sqlite.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::homevault {
// The module name handed to each wrapped function, method, record type and to the class itself, so
// it should stay equal to the import path.
constexpr const char *kModule = "talvex.data.homevault";
constexpr double kBusyTimeout = 5.0;
constexpr const char *kCls = "LocalStore";

// Bound to the module once in NB_MODULE. Helpers ask it by name at call time for datetime,
// timezone, format_pkr and _parse_ts too, so rebinding one of those on the module takes effect
// from the next lookup.
rt::Globals G;
namespace sq = rt::sqlite;

// Filled once while the module initialises. The pointers to functions and to the record type serve
// only for identity comparison, to tell whether something was replaced; the name tuples are passed
// to the record calls.
struct State {
    PyObject *parse_ts = nullptr;        // our own _parse_ts (to skip the Python call when not rebound)
    PyObject *get_account = nullptr;     // our own method descriptors, to tell overrides apart
    PyObject *update_account = nullptr;
    PyObject *order_names = nullptr;     // keyword-name tuples for the record calls
    PyObject *position_names = nullptr;
    PyObject *account_names = nullptr;
    PyObject *account_type = nullptr;    // our own Account record type
};
State S;

// The column order here is part of the contract: get_orders runs SELECT * and reads by position,
// and kOrderFields names the values in this same order. IF NOT EXISTS leaves an already existing
// table as it is, so a column added here does not appear in older files.
constexpr const char *kCreateOrders =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    symbol TEXT NOT NULL,\n"
    "    qty INTEGER NOT NULL,\n"
    "    side TEXT NOT NULL,\n"
    "    order_type TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    time_in_force TEXT NOT NULL,\n"
    "    price REAL,\n"
    "    filled_avg_price REAL,\n"
    "    filled_qty INTEGER,\n"
    "    commission REAL DEFAULT 0.0,\n"
    "    slippage_applied REAL DEFAULT 0.0,\n"
    "    total_cost REAL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    submitted_at TEXT,\n"
    "    filled_at TEXT,\n"
    "    cancelled_at TEXT\n"
    ")";
// The primary key allows one row per symbol, and update_position upper-cases the symbol first, so
// "abc" and "ABC" share a row. updated_at is column 6, the index get_positions hands to the time
// parser.
constexpr const char *kCreatePositions =
    "CREATE TABLE IF NOT EXISTS positions (\n"
    "    symbol TEXT PRIMARY KEY,\n"
    "    qty INTEGER NOT NULL,\n"
    "    avg_price REAL NOT NULL,\n"
    "    market_value REAL,\n"
    "    unrealized_pnl REAL,\n"
    "    unrealized_pnl_pct REAL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")";
// The CHECK together with the primary key limits the table to a single row with id 1. The id takes
// column 0, so the account values start at column 1.
constexpr const char *kCreateAccount =
    "CREATE TABLE IF NOT EXISTS account (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    balance REAL NOT NULL,\n"
    "    equity REAL NOT NULL,\n"
    "    buying_power REAL NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")";

// Must follow the columns of kCreateOrders one for one, since the value read from column c is
// passed under name c. get_orders also depends on fixed places: 10 and 11 are commission and
// slippage_applied, 13 to 16 are the four timestamps.
constexpr std::array<const char *, 17> kOrderFields = {
    "id",       "symbol",           "qty",        "side",       "order_type",       "status",
    "time_in_force", "price",       "filled_avg_price", "filled_qty", "commission", "slippage_applied",
    "total_cost", "created_at",     "submitted_at", "filled_at",  "cancelled_at"};
// Same order as the columns of kCreatePositions, for the same reason.
constexpr std::array<const char *, 7> kPositionFields = {"symbol",         "qty",
                                                         "avg_price",      "market_value",
                                                         "unrealized_pnl", "unrealized_pnl_pct",
                                                         "updated_at"};
// Has no "id": the record does not carry it, so entry i here belongs to table column i + 1.
constexpr std::array<const char *, 4> kAccountFields = {"balance", "equity", "buying_power", "updated_at"};

// ---------------------------------------------------------------- helpers

// The file-system form of db_path, as the sqlite3 module would open it (a
// NUL inside is refused rather than cutting the name short).
static std::string db_path_of(nb::handle self) { return rt::fs_path(self.attr("db_path")); }

// datetime.now(timezone.utc).isoformat(): the store's own UTC stamps.
static nb::object now_iso() {
    // The time is aware, so the text ends in +00:00 and parse_ts reads it back without having to
    // assume a zone.
    return G.get("datetime").attr("now")(G.get("timezone").attr("utc")).attr("isoformat")();
}

// Python's str.upper (full Unicode case mapping), as text.
static std::string upper(const std::string &s) {
    // The result can be longer than the input ("ß" becomes "SS"), so it is taken as a new string
    // and not written over the old one.
    return nb::cast<std::string>(nb::str(s.data(), s.size()).attr("upper")());
}

// None stays None, which update_position binds as NULL and update_order_status takes as "leave the
// column alone". Zero is a real value and passes through as 0.0; the name is there for the
// conversion's error.
static nb::object opt_float(const char *name, nb::handle h) {
    if (h.is_none()) return nb::none();
    return nb::float_(rt::arg_float(name, h));
}

// An optional timestamp attribute: its ISO text when set (truthy), else None.
static nb::object iso_or_none(nb::handle v) {
    // The test is truthiness, not None: an empty text also gives None, while a truthy value
    // without an isoformat method raises.
    if (!rt::arg_bool(v)) return nb::none();
    return v.attr("isoformat")();
}

// A row of an existing table with fewer columns than ours: reading a column
// it lacks fails the way indexing the row tuple would, instead of inventing
// NULLs.
static void need_columns(const sq::Statement &st, int n) {
    // Extra columns at the end are accepted, because callers read just the first n by position. A
    // table created earlier with another layout can get here, as init_db does not alter existing
    // tables.
    if (st.column_count() >= n) return;
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    rt::throw_current();
}

// Call a record type with keyword arguments only.
static nb::object make_record(nb::handle type, PyObject *names, PyObject *const *values, size_t n) {
    // With zero positional arguments, the vector holds only keyword values, and their number comes
    // from the length of `names`. `values` must therefore be at least that long and in the same
    // order. The pointers are borrowed, so the caller has to keep the owning objects alive until
    // the call returns.
    PyObject *r = PyObject_Vectorcall(type.ptr(), values, 0, names);
    if (!r) rt::throw_current();
    (void)n;
    return nb::steal(r);
}

// PyTuple_SET_ITEM takes over the new reference from the intern call, so nothing is released here.
// Interned names let the called type match keywords by pointer before it has to compare text.
static nb::object kwnames(const char *const *names, size_t n) {
    nb::object t = nb::steal(PyTuple_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, PyUnicode_InternFromString(names[i]));
    return t;
}

// ---------------------------------------------------------------- _parse_ts

static nb::object parse_ts(nb::handle value) {
    std::optional<std::string> text = rt::arg_opt_str("value", value);
    // None and "" both mean "no time", so a NULL column comes back as None; any other text must
    // parse, and an error from fromisoformat goes to the caller.
    if (!text || text->empty()) return nb::none();
    nb::object utc = G.get("timezone").attr("utc");
    nb::object parsed = G.get("datetime").attr("fromisoformat")(value);
    // A time without offset is only labelled UTC, its clock reading unchanged: 10:00 becomes 10:00
    // UTC. A time with an offset is converted: 10:00+05:00 becomes 05:00 UTC.
    if (parsed.attr("tzinfo").is_none()) return parsed.attr("replace")("tzinfo"_a = utc);
    return parsed.attr("astimezone")(utc);
}

// The module's current _parse_ts, called natively when it is still ours.
struct TsParser {
    // Looked up once when the parser is built. get_orders and get_positions build it before their
    // row loop, so one result is parsed by one function throughout, even if the module name is
    // rebound meanwhile.
    nb::object fn = G.get("_parse_ts");
    bool native = fn.ptr() == S.parse_ts;
    nb::object operator()(nb::handle v) const { return native ? parse_ts(v) : fn(v); }
};

// ---------------------------------------------------------------- LocalStore

static void init_db(nb::handle self) {
    // Can be run again at any time: tables that exist keep their rows, and missing ones are added.
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    conn.exec(kCreateOrders);
    conn.exec(kCreatePositions);
    conn.exec(kCreateAccount);
}

// Leaves only db_path on the instance. A subclass of str is refused as well, because the check is
// for the exact type.
static void init(nb::handle self, nb::handle db_path) {
    // Exactly a text; not converted here, so a name holding undecodable
    // file-name bytes (surrogate escapes) still opens as the sqlite3 module would.
    if (!PyUnicode_CheckExact(db_path.ptr())) rt::raise_arg_type("db_path", "str", db_path);
    // Has to come before _init_db, which reads the path back from self. That call goes through the
    // instance, so a subclass's own _init_db runs instead of ours.
    nb::setattr(self, "db_path", db_path);
    self.attr("_init_db")();
}

// Writes the whole order. REPLACE drops the old row of that id and inserts a new one, so an
// attribute that is None now ends up NULL even if the earlier row had a value there.
static void save_order(nb::handle self, nb::handle order) {
    // Every attribute is read (and may fail) before the connection opens.
    std::array<nb::object, 17> v;
    // The index in v is the position in the INSERT's column list; moving an entry means moving its
    // column too.
    v[0] = order.attr("id");
    v[1] = order.attr("symbol");
    v[2] = order.attr("qty");
    // These four are enum members, and the table keeps their underlying value. A plain text here
    // has no `value` attribute and raises.
    v[3] = order.attr("side").attr("value");
    v[4] = order.attr("order_type").attr("value");
    v[5] = order.attr("status").attr("value");
    v[6] = order.attr("time_in_force").attr("value");
    v[7] = order.attr("price");
    v[8] = order.attr("filled_avg_price");
    v[9] = order.attr("filled_qty");
    v[10] = order.attr("commission");
    v[11] = order.attr("slippage_applied");
    v[12] = order.attr("total_cost");
    // Called without a None check, unlike the three times below: created_at is NOT NULL in the
    // table, so an order without it fails here before the file is touched.
    v[13] = order.attr("created_at").attr("isoformat")();
    v[14] = iso_or_none(order.attr("submitted_at"));
    v[15] = iso_or_none(order.attr("filled_at"));
    v[16] = iso_or_none(order.attr("cancelled_at"));

    sq::Connection conn(db_path_of(self), kBusyTimeout);
    // Declared after the connection and before the statement, so on any exit C++ destroys the
    // statement first, then the transaction, then the connection. An exception before commit()
    // leaves the stored orders as they were.
    sq::Transaction tx(conn);
    sq::Statement st = conn.prepare(
        "INSERT OR REPLACE INTO orders (id, symbol, qty, side, order_type, status, time_in_force, price, "
        "filled_avg_price, filled_qty, commission, slippage_applied, total_cost, created_at, submitted_at, "
        "filled_at, cancelled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // SQL parameters count from 1 and the array from 0: v[0] goes to parameter 1 and v[16] to
    // parameter 17.
    for (int i = 0; i < 17; ++i) st.bind(i + 1, v[i]);
    st.run();
    tx.commit();
}

static nb::list get_orders(nb::handle self, nb::handle status, nb::handle symbol) {
    std::optional<std::string> sym = rt::arg_opt_str("symbol", symbol);
    // The always-true condition lets each filter be appended as " AND ..." without tracking which
    // comes first.
    std::string sql = "SELECT * FROM orders WHERE 1=1";
    // Holds the filter values in the order their question marks are appended; the bind loop relies
    // on the two growing together.
    std::vector<nb::object> params;
    if (!status.is_none()) {
        params.push_back(status.attr("value"));
        sql += " AND status = ?";
    }
    // An empty symbol means no filter, just like None; it does not search for orders with an empty
    // symbol.
    if (sym && !sym->empty()) {
        std::string u = upper(*sym);
        params.push_back(nb::str(u.data(), u.size()));
        sql += " AND symbol = ?";
    }
    // Sorts the stored text, not the instant. save_order keeps the offset it is given, so on the
    // same day "10:00+05:00" is listed before "06:00+00:00", although it is 05:00 UTC and thus the
    // earlier one. With a single offset throughout, text order and time order agree.
    sql += " ORDER BY created_at DESC";

    // Fetched once before the connection opens, so a missing name fails early and one result never
    // mixes two record types.
    nb::object order_type = G.get("Order");
    TsParser ts;
    nb::list out;
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Statement st = conn.prepare(sql);
    for (size_t i = 0; i < params.size(); ++i) st.bind((int)i + 1, params[i]);
    // v owns the values of the current row and args only points into them. Both are reused from
    // row to row, which is why a record must be built before the next row is read.
    std::array<nb::object, 17> v;
    std::array<PyObject *, 17> args;
    while (st.step()) {
        need_columns(st, 17);
        for (int c = 0; c < 17; ++c) v[c] = st.column(c);
        // A NULL commission or slippage_applied becomes 0.0, since the record declares both as
        // plain floats. total_cost and the prices may be None and are left alone.
        for (int c : {10, 11})
            if (!rt::arg_bool(v[c])) v[c] = nb::float_(0.0);
        for (int c = 13; c < 17; ++c) v[c] = ts(v[c]);
        // The pointers are collected only after the defaults and parsed times have replaced
        // entries of v. Taken earlier, they would refer to objects that v has already let go.
        for (int c = 0; c < 17; ++c) args[c] = v[c].ptr();
        out.append(make_record(order_type, S.order_names, args.data(), 17));
    }
    return out;
}

// Goes through self.get_orders(), so an override applies, and scans the full list in Python. The
// cost grows with the number of stored orders.
static nb::object get_order_by_id(nb::handle self, nb::handle order_id) {
    nb::object wanted = nb::borrow(order_id);
    // Called for its type check alone; the comparison below uses the original object and Python
    // equality.
    rt::arg_str("order_id", order_id);
    for (nb::handle rec : self.attr("get_orders")()) {
        // borrow takes a reference of its own, because the list holding the record is gone once
        // the function returns.
        if (rec.attr("id").equal(wanted)) return nb::borrow(rec);
    }
    return nb::none();
}

// Builds the SET list from the arguments given. With only filled_qty = 100 the text is "UPDATE
// orders SET status = ?, filled_qty = ? WHERE id = ?" and the parameters are the status value, 100
// and the id. None leaves a column untouched, so this method cannot reset one to NULL. An id
// without a row changes nothing, and nothing here reports it.
static void update_order_status(nb::handle self, nb::handle order_id, nb::handle status,
                                nb::handle filled_avg_price, nb::handle filled_qty, nb::handle filled_at,
                                nb::handle cancelled_at) {
    std::string id = rt::arg_str("order_id", order_id);
    nb::object avg = opt_float("filled_avg_price", filled_avg_price);
    // Only None counts as "not given"; a quantity of 0 is written.
    nb::object qty = filled_qty.is_none() ? nb::object(nb::none()) : nb::object(nb::int_(rt::arg_int("filled_qty", filled_qty)));
    std::string sql = "UPDATE orders SET status = ?";
    std::vector<nb::object> params{status.attr("value")};
    if (!avg.is_none()) {
        sql += ", filled_avg_price = ?";
        params.push_back(avg);
    }
    if (!qty.is_none()) {
        sql += ", filled_qty = ?";
        params.push_back(qty);
    }
    // Tested by truth value, so any false value, not just None, keeps the stored time.
    if (rt::arg_bool(filled_at)) {
        sql += ", filled_at = ?";
        params.push_back(filled_at.attr("isoformat")());
    }
    if (rt::arg_bool(cancelled_at)) {
        sql += ", cancelled_at = ?";
        params.push_back(cancelled_at.attr("isoformat")());
    }
    // The id's question mark is last in the text, so its value must be pushed after all the
    // optional ones.
    sql += " WHERE id = ?";
    params.push_back(nb::str(id.data(), id.size()));

    // Conversions and Python attribute calls are done by now, so a bad argument fails without
    // opening the file, and no caller code runs while the transaction is open.
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Transaction tx(conn);
    sq::Statement st = conn.prepare(sql);
    for (size_t i = 0; i < params.size(); ++i) st.bind((int)i + 1, params[i]);
    st.run();
    tx.commit();
}

static nb::list get_positions(nb::handle self) {
    nb::object position_type = G.get("Position");
    TsParser ts;
    nb::list out;
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    // There is no ORDER BY, so callers cannot count on any order of the positions.
    sq::Statement st = conn.prepare("SELECT * FROM positions");
    std::array<nb::object, 7> v;
    std::array<PyObject *, 7> args;
    while (st.step()) {
        need_columns(st, 7);
        for (int c = 0; c < 7; ++c) v[c] = st.column(c);
        // Column 6 is updated_at. It is replaced before args is filled, so that the record
        // receives the parsed time and not the text.
        v[6] = ts(v[6]);
        for (int c = 0; c < 7; ++c) args[c] = v[c].ptr();
        out.append(make_record(position_type, S.position_names, args.data(), 7));
    }
    return out;
}

// Scans the result of self.get_positions(), so overrides of that method and a rebound Position
// type both apply.
static nb::object get_position(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object wanted = symbol.attr("upper")();
    for (nb::handle rec : self.attr("get_positions")()) {
        // The record's symbol is upper-cased as well, so a row that was stored in another case, or
        // a record type that changes it, still matches.
        if (rec.attr("symbol").attr("upper")().equal(wanted)) return nb::borrow(rec);
    }
    return nb::none();
}

// Sets every column of the row. An optional value left at None overwrites the stored one with
// NULL, in contrast to update_order_status, where None keeps it.
static void update_position(nb::handle self, nb::handle symbol, nb::handle qty, nb::handle price,
                            nb::handle market_value, nb::handle unrealized_pnl, nb::handle unrealized_pnl_pct) {
    std::string key = upper(rt::arg_str("symbol", symbol));
    long long q = rt::arg_int("qty", qty);
    double p = rt::arg_float("price", price);
    nb::object mv = opt_float("market_value", market_value);
    nb::object pnl = opt_float("unrealized_pnl", unrealized_pnl);
    nb::object pct = opt_float("unrealized_pnl_pct", unrealized_pnl_pct);
    // Stamped before the write lock is requested, so updated_at can be earlier than the commit by
    // the time spent waiting for another writer.
    nb::object now = now_iso();

    // Look-up and write in one write transaction: no other writer can slip
    // an insert of the same symbol in between.
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Transaction tx(conn, sq::Transaction::Immediate);
    bool exists;
    {
        // The inner scope ends the look-up statement before the write is prepared; only the yes or
        // no is carried out of it.
        sq::Statement st = conn.prepare("SELECT qty FROM positions WHERE symbol = ?");
        st.bind_text(1, key);
        exists = st.step();
    }
    // Both texts take their seven parameters in the same order, with the symbol last, so one set
    // of binds serves either. A column added to one must be added to the other at the same place.
    // The `price` argument is what lands in avg_price.
    sq::Statement st = conn.prepare(
        exists ? "UPDATE positions SET qty = ?, avg_price = ?, market_value = ?, unrealized_pnl = ?, "
                 "unrealized_pnl_pct = ?, updated_at = ? WHERE symbol = ?"
               : "INSERT INTO positions (qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, "
                 "updated_at, symbol) VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind_int64(1, q);
    st.bind_double(2, p);
    st.bind(3, mv);
    st.bind(4, pnl);
    st.bind(5, pct);
    st.bind(6, now);
    st.bind_text(7, key);
    st.run();
    tx.commit();
}

static void delete_position(nb::handle self, nb::handle symbol) {
    // Upper-cased like the key update_position writes; otherwise "abc" would miss the row "ABC".
    // Deleting a symbol that has no row removes nothing.
    std::string key = upper(rt::arg_str("symbol", symbol));
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Transaction tx(conn);
    sq::Statement st = conn.prepare("DELETE FROM positions WHERE symbol = ?");
    st.bind_text(1, key);
    st.run();
    tx.commit();
}

// Write the account row (update row 1 or insert it) inside `conn`'s open
// write transaction; amounts rounded by format_pkr.
static void write_account(sq::Connection &conn, bool exists, double balance, double equity, double buying_power) {
    // Looked up on each write, so a replacement on the module applies to both update_account and
    // update_balance. It runs while the caller's write transaction is open; if it raises, the
    // caller never reaches its commit.
    nb::object format_pkr = G.get("format_pkr");
    nb::object b = format_pkr(balance), e = format_pkr(equity), bp = format_pkr(buying_power);
    nb::object now = now_iso();
    // The id is a literal 1 in both texts, which keeps the four binds identical. `exists` must
    // come from a look-up in this same transaction, or the choice between the two could be out of
    // date.
    sq::Statement st = conn.prepare(
        exists ? "UPDATE account SET balance = ?, equity = ?, buying_power = ?, updated_at = ? WHERE id = 1"
               : "INSERT INTO account (balance, equity, buying_power, updated_at, id) VALUES (?, ?, ?, ?, 1)");
    st.bind(1, b);
    st.bind(2, e);
    st.bind(3, bp);
    st.bind(4, now);
    st.run();
}

// The answer holds only while the caller keeps its write transaction open, so the write has to
// follow within it.
static bool account_exists(sq::Connection &conn) {
    sq::Statement st = conn.prepare("SELECT id FROM account WHERE id = 1");
    return st.step();
}

static void update_account(nb::handle self, nb::handle balance, nb::handle equity, nb::handle buying_power) {
    double b = rt::arg_float("balance", balance);
    double e = rt::arg_float("equity", equity);
    double bp = rt::arg_float("buying_power", buying_power);
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Transaction tx(conn, sq::Transaction::Immediate);
    // account_exists runs as an argument, so its read statement is finished before write_account
    // prepares its own.
    write_account(conn, account_exists(conn), b, e, bp);
    tx.commit();
}

static nb::object get_account(nb::handle self) {
    nb::object account_type = G.get("Account");
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Statement st = conn.prepare("SELECT * FROM account WHERE id = 1");
    // No row yet is a normal state of a new file: creating the tables does not insert an account.
    if (!st.step()) return nb::none();
    need_columns(st, 5);
    // Starts at column 1 to skip the id. The entries follow kAccountFields, and the last one is
    // updated_at, parsed to a time.
    std::array<nb::object, 4> v = {st.column(1), st.column(2), st.column(3), TsParser()(st.column(4))};
    std::array<PyObject *, 4> args = {v[0].ptr(), v[1].ptr(), v[2].ptr(), v[3].ptr()};
    return make_record(account_type, S.account_names, args.data(), 4);
}

// Changes one amount while the other two keep their stored values. It has two routes: a direct one
// in a single transaction, and one through the Python-visible methods when any piece of them was
// replaced.
static void update_balance(nb::handle self, nb::handle balance) {
    double b = rt::arg_float("balance", balance);
    // Our own operation, reached through the instance (so overrides in a
    // subclass or set on the instance itself count as replacements).
    auto ours = [&](const char *name, PyObject *own_descr) {
        // Looking the name up on the instance yields a bound method in the normal case. It counts
        // as ours only if it is bound to this very object and wraps the function the class was
        // built with; a plain function set on the instance is no bound method and fails the first
        // test.
        nb::object bound = self.attr(name);
        return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
               PyMethod_GET_FUNCTION(bound.ptr()) == own_descr;
    };
    // format_pkr is not in this test because the direct route also takes it from the module, in
    // write_account, so replacing it needs no detour.
    bool own = ours("get_account", S.get_account) && ours("update_account", S.update_account) &&
               G.get("Account").ptr() == S.account_type && G.get("_parse_ts").ptr() == S.parse_ts;
    if (!own) {
        // The account operations, the record type or the time parser were
        // replaced: go through them, so their behaviour applies.
        nb::object acc = self.attr("get_account")();
        // Decided by truth value, so a replaced get_account may return None or any other false
        // value to mean "no account".
        if (rt::arg_bool(acc))
            self.attr("update_account")("balance"_a = balance, "equity"_a = acc.attr("equity"),
                                        "buying_power"_a = acc.attr("buying_power"));
        else
            self.attr("update_account")("balance"_a = balance, "equity"_a = balance, "buying_power"_a = balance);
        return;
    }
    // Read equity and buying power and write the new balance in one write
    // transaction, so a concurrent update of those two is never overwritten
    // with stale values.
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    sq::Transaction tx(conn, sq::Transaction::Immediate);
    bool exists = false;
    // Starting values for an empty table. A balance of 500 with no row writes 500, 500 and 500;
    // with a stored equity of 1200 and buying power of 800 it writes 500, 1200 and 800.
    double equity = b, buying_power = b;
    {
        sq::Statement st = conn.prepare("SELECT equity, buying_power FROM account WHERE id = 1");
        if (st.step()) {
            exists = true;
            // Converted like an argument, so a stored value that is not a number raises here and
            // the row stays as it was.
            equity = rt::arg_float("equity", st.column(0));
            buying_power = rt::arg_float("buying_power", st.column(1));
        }
    }
    write_account(conn, exists, b, equity, buying_power);
    tx.commit();
}

static void clear_all(nb::handle self) {
    sq::Connection conn(db_path_of(self), kBusyTimeout);
    // Both deletes share one transaction: either orders and positions are both emptied or neither
    // is.
    sq::Transaction tx(conn);
    conn.exec("DELETE FROM orders");
    conn.exec("DELETE FROM positions");
    tx.commit();
}

}  // namespace talvex::homevault

// The order matters. The globals are bound first, then the imported names and record types are
// published, and the class comes last, so everything its methods look up is in place when the
// first store is created.
NB_MODULE(homevault, m) {
    using namespace talvex;
    using namespace talvex::homevault;
    m.doc() = "Local SQLite store of a paper-trading account: orders, positions and the account row.";
    G.bind(m);

    nb::object dt = rt::import("datetime");
    // now_iso and parse_ts find datetime and timezone through the module, so these attributes are
    // needed by the C++ code and not only by importers.
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("OrderStatus") = rt::import("talvex.utils.enums").attr("OrderStatus");
    m.attr("format_pkr") = rt::import("talvex.utils.currency").attr("format_pkr");

    // The references are released into S and never dropped, because each record call needs the
    // tuples for as long as the module is in use.
    S.order_names = kwnames(kOrderFields.data(), kOrderFields.size()).release().ptr();
    S.position_names = kwnames(kPositionFields.data(), kPositionFields.size()).release().ptr();
    S.account_names = kwnames(kAccountFields.data(), kAccountFields.size()).release().ptr();

    // Record types of the rows handed out.
    nb::object typing = rt::import("typing");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, int_t = (PyObject *)&PyLong_Type,
               float_t = (PyObject *)&PyFloat_Type;
    nb::object opt_float_t = typing.attr("Optional")[float_t];
    nb::object opt_int_t = typing.attr("Optional")[int_t];
    nb::object opt_dt = typing.attr("Optional")[dt.attr("datetime")];
    // Setting the class on the module is what lets G.get find it by name later.
    auto record = [&](const char *name, const char *doc, std::vector<rt::Field> fields) {
        nb::dict ns;
        ns["__doc__"] = doc;
        m.attr(name) = rt::make_dataclass(kModule, name, fields, ns);
    };
    // The field names must match kOrderFields, as records are built by keyword. side, order_type,
    // status and time_in_force are plain texts because get_orders does not turn them back into
    // enum members. created_at is optional here although its column is NOT NULL, since an empty
    // text parses to None.
    record("Order", "An order row as stored: enum fields hold their stored texts, timestamps are UTC.",
           {rt::field("id", str_t), rt::field("symbol", str_t), rt::field("qty", int_t), rt::field("side", str_t),
            rt::field("order_type", str_t), rt::field("status", str_t), rt::field("time_in_force", str_t),
            rt::field("price", opt_float_t), rt::field("filled_avg_price", opt_float_t),
            rt::field("filled_qty", opt_int_t), rt::field("commission", float_t),
            rt::field("slippage_applied", float_t), rt::field("total_cost", opt_float_t),
            rt::field("created_at", opt_dt), rt::field("submitted_at", opt_dt), rt::field("filled_at", opt_dt),
            rt::field("cancelled_at", opt_dt)});
    record("Position", "A position row as stored (symbol in upper case; updated_at in UTC).",
           {rt::field("symbol", str_t), rt::field("qty", int_t), rt::field("avg_price", float_t),
            rt::field("market_value", opt_float_t), rt::field("unrealized_pnl", opt_float_t),
            rt::field("unrealized_pnl_pct", opt_float_t), rt::field("updated_at", opt_dt)});
    record("Account", "The account row: balance, equity and buying power in PKR; updated_at in UTC.",
           {rt::field("balance", float_t), rt::field("equity", float_t), rt::field("buying_power", float_t),
            rt::field("updated_at", opt_dt)});
    // Can only be taken once the Account record exists. update_balance compares it with the
    // module's current Account to notice a rebinding.
    S.account_type = nb::object(m.attr("Account")).release().ptr();

    nb::object parse = rt::signed_function(
        nb::cpp_function(&parse_ts, nb::name("_parse_ts"), "value"_a.none()), "_parse_ts", {"value"}, 1,
        nb::tuple(), kModule,
        "ISO 8601 text -> aware UTC datetime (no offset: read as UTC); None or empty text -> None.");
    m.attr("_parse_ts") = parse;
    // Must be the published wrapper and not the inner function, because TsParser compares it with
    // what the module name yields.
    S.parse_ts = parse.ptr();

    nb::object none = nb::none();
    nb::dict c;
    c["__doc__"] = "Orders, positions and the single account row of a paper-trading account, kept in one "
                   "SQLite file; every operation opens, commits and closes its own connection.";
    // The number is the count of required parameters, self included, and the tuple holds defaults
    // for the rest: 1 + 1 for these two names, 3 + 4 for the seven of update_order_status.
    // Defaults are written a second time in the argument list and must agree there.
    c["__init__"] = rt::signed_method(kModule, kCls, "__init__", "Use (and create when missing) the file db_path.",
                                      {"self", "db_path"}, 1, nb::make_tuple("talvex.db"), init, "self"_a,
                                      "db_path"_a.none() = "talvex.db");
    c["_init_db"] = rt::signed_method(kModule, kCls, "_init_db", "Create the missing tables.", {"self"}, 1,
                                      nb::tuple(), init_db, "self"_a);
    // Marking `order` with none() lets None reach save_order, where the first attribute read
    // raises.
    c["save_order"] = rt::signed_method(kModule, kCls, "save_order",
                                        "Insert the order, replacing the row of the same id.", {"self", "order"}, 2,
                                        nb::tuple(), save_order, "self"_a, "order"_a.none());
    c["get_orders"] = rt::signed_method(kModule, kCls, "get_orders",
                                        "Orders, newest creation text first; optional status and symbol filters.",
                                        {"self", "status", "symbol"}, 1, nb::make_tuple(none, none), get_orders,
                                        "self"_a, "status"_a.none() = none, "symbol"_a.none() = none);
    c["get_order_by_id"] = rt::signed_method(kModule, kCls, "get_order_by_id", "The order with that id, or None.",
                                             {"self", "order_id"}, 2, nb::tuple(), get_order_by_id, "self"_a,
                                             "order_id"_a.none());
    c["update_order_status"] = rt::signed_method(
        kModule, kCls, "update_order_status",
        "Set an order's status and, when given, its fill price, filled quantity and fill/cancel times.",
        {"self", "order_id", "status", "filled_avg_price", "filled_qty", "filled_at", "cancelled_at"}, 3,
        nb::make_tuple(none, none, none, none), update_order_status, "self"_a, "order_id"_a.none(),
        "status"_a.none(), "filled_avg_price"_a.none() = none, "filled_qty"_a.none() = none,
        "filled_at"_a.none() = none, "cancelled_at"_a.none() = none);
    c["get_positions"] = rt::signed_method(kModule, kCls, "get_positions", "All positions.", {"self"}, 1,
                                           nb::tuple(), get_positions, "self"_a);
    c["get_position"] = rt::signed_method(kModule, kCls, "get_position",
                                          "The position of that symbol (any case), or None.", {"self", "symbol"}, 2,
                                          nb::tuple(), get_position, "self"_a, "symbol"_a.none());
    c["update_position"] = rt::signed_method(
        kModule, kCls, "update_position",
        "Update or insert the position of a symbol (stored upper-cased); unset optional values become NULL.",
        {"self", "symbol", "qty", "price", "market_value", "unrealized_pnl", "unrealized_pnl_pct"}, 4,
        nb::make_tuple(none, none, none), update_position, "self"_a, "symbol"_a.none(), "qty"_a.none(),
        "price"_a.none(), "market_value"_a.none() = none, "unrealized_pnl"_a.none() = none,
        "unrealized_pnl_pct"_a.none() = none);
    c["delete_position"] = rt::signed_method(kModule, kCls, "delete_position", "Delete the position of a symbol.",
                                             {"self", "symbol"}, 2, nb::tuple(), delete_position, "self"_a,
                                             "symbol"_a.none());
    c["update_balance"] = rt::signed_method(kModule, kCls, "update_balance",
                                            "Set the balance, keeping equity and buying power (all three set to "
                                            "the balance when there is no account row).",
                                            {"self", "balance"}, 2, nb::tuple(), update_balance, "self"_a,
                                            "balance"_a.none());
    c["update_account"] = rt::signed_method(kModule, kCls, "update_account",
                                            "Update or insert the account row; amounts rounded to 2 decimals.",
                                            {"self", "balance", "equity", "buying_power"}, 4, nb::tuple(),
                                            update_account, "self"_a, "balance"_a.none(), "equity"_a.none(),
                                            "buying_power"_a.none());
    c["get_account"] = rt::signed_method(kModule, kCls, "get_account", "The account record, or None.", {"self"}, 1,
                                         nb::tuple(), get_account, "self"_a);
    c["clear_all"] = rt::signed_method(kModule, kCls, "clear_all",
                                       "Delete every order and position; the account row stays.", {"self"}, 1,
                                       nb::tuple(), clear_all, "self"_a);
    // Taken from the same dict the class is built from, so that update_balance can recognise these
    // objects behind the bound methods.
    S.get_account = nb::object(c["get_account"]).release().ptr();
    S.update_account = nb::object(c["update_account"]).release().ptr();
    m.attr(kCls) = rt::make_class(kModule, kCls, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), c);
    // A star import gets the class and the three record types; _parse_ts and the imported helpers
    // remain reachable only by name.
    m.attr("__all__") = nb::make_tuple("LocalStore", "Order", "Position", "Account");
}
