// SQLite for talvex modules: thin RAII over the system SQLite C API.
//
// Modules that use it are built with the SQLITE flag of talvex_module(), which
// links the system libsqlite3 dynamically (the interpreter's sqlite3 module
// loads the same library, so file locks stay sound within the process).
//
// The rules this header keeps for every caller:
//   - One short-lived Connection per operation: open, statements, commit,
//     close. The busy time-out defaults to the interpreter's sqlite3 default
//     (5 s); stores pass their own.
//   - The GIL is released around every call that may block or do I/O: open,
//     prepare (reads the schema, may wait on a lock), step, close, exec.
//     Binding and reading columns touch memory only and run with the GIL held.
//   - Errors are raised as the interpreter's `sqlite3` exception classes,
//     chosen by result code the way the sqlite3 module chooses them, with
//     sqlite3_errmsg() as the message and `sqlite_errorcode` set.
//   - Transactions: Transaction opens BEGIN (or BEGIN IMMEDIATE); commit() is
//     explicit and called only after every statement succeeded; a scope left
//     without commit() rolls back (closing the connection would discard it
//     too, so an error path never half-writes).
//   - Locks: Mutex is a per-object lock whose lock() releases the GIL while it
//     waits, so no thread ever blocks on it while holding the GIL.
//     PyLockGuard does the same for a Python threading.Lock (whose acquire()
//     already releases the GIL while it blocks).
//
// Typical use:
//     rt::sqlite::Connection conn(path, 10.0);
//     rt::sqlite::Transaction tx(conn);
//     auto st = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
//     st.bind(1, key); st.bind(2, value); st.run();
//     tx.commit();
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/locks.hpp"
#include "rt/rt.hpp"

namespace talvex::rt::sqlite {

namespace nb = nanobind;

// ---------------------------------------------------------------- errors

// The sqlite3 module's exception class for a result code (same table as the
// interpreter's own module; SQLITE_NOMEM becomes MemoryError).
inline nb::object error_class(int rc) {
    nb::object mod = import("sqlite3");
    switch (rc & 0xff) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND: return mod.attr("InternalError");
        case SQLITE_NOMEM: return nb::borrow(PyExc_MemoryError);
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: return mod.attr("OperationalError");
        case SQLITE_CORRUPT: return mod.attr("DatabaseError");
        case SQLITE_TOOBIG: return mod.attr("DataError");
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: return mod.attr("IntegrityError");
        case SQLITE_MISUSE:
        case SQLITE_RANGE: return mod.attr("InterfaceError");
        default: return mod.attr("DatabaseError");
    }
}

// Raise the sqlite3 exception for `rc` with `message`.
[[noreturn]] inline void raise_error(int rc, const std::string &message) {
    nb::object cls = error_class(rc);
    nb::object exc = cls(nb::str(message.data(), message.size()));
    if (cls.ptr() != PyExc_MemoryError) {
        PyObject_SetAttrString(exc.ptr(), "sqlite_errorcode", nb::int_(rc).ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw_current();
}

// Raise for a failed call on `db`: the connection's own message (or the
// generic text of the code when there is no connection).
[[noreturn]] inline void raise_from(sqlite3 *db, int rc) {
    const char *msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    raise_error(db ? sqlite3_extended_errcode(db) : rc, msg ? msg : "unknown error");
}

// sqlite3.ProgrammingError(message), for misuse the module itself refuses.
[[noreturn]] inline void raise_programming(const std::string &message) {
    raise(import("sqlite3").attr("ProgrammingError"), message);
}

// ---------------------------------------------------------------- statements

class Connection;

// A prepared statement; finalised when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3 *db, std::string_view sql) : db_(db) {
        int rc;
        {
            nb::gil_scoped_release release;
            rc = sqlite3_prepare_v2(db_, sql.data(), (int)sql.size(), &st_, nullptr);
        }
        if (rc != SQLITE_OK) raise_from(db_, rc);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement(Statement &&o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
    ~Statement() {
        if (st_) sqlite3_finalize(st_);  // no I/O: only frees the statement
    }

    // ---- binding (1-based indices, as in SQL)
    void bind_null(int i) { check(sqlite3_bind_null(st_, i)); }
    void bind_int64(int i, long long v) { check(sqlite3_bind_int64(st_, i, v)); }
    void bind_double(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }
    void bind_text(int i, std::string_view v) {
        check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bind_blob(int i, const void *p, size_t n) {
        check(sqlite3_bind_blob64(st_, i, p, n, SQLITE_TRANSIENT));
    }

    // Bind a Python value the way the sqlite3 module does: None -> NULL,
    // int (bool included) -> INTEGER, float -> REAL, str -> TEXT, buffer ->
    // BLOB; anything else is refused with ProgrammingError.
    void bind(int i, nb::handle v) {
        PyObject *o = v.ptr();
        if (o == Py_None) return bind_null(i);
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
                throw_current();
            }
            if (x == -1 && PyErr_Occurred()) throw_current();
            return bind_int64(i, x);
        }
        if (PyFloat_Check(o)) return bind_double(i, PyFloat_AS_DOUBLE(o));
        if (PyUnicode_Check(o)) {
            Py_ssize_t n = 0;
            const char *s = PyUnicode_AsUTF8AndSize(o, &n);
            if (!s) throw_current();
            return bind_text(i, std::string_view(s, (size_t)n));
        }
        if (PyObject_CheckBuffer(o)) {
            Py_buffer view;
            if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw_current();
            int rc = sqlite3_bind_blob64(st_, i, view.buf, (sqlite3_uint64)view.len, SQLITE_TRANSIENT);
            PyBuffer_Release(&view);
            return check(rc);
        }
        raise_programming("Error binding parameter " + std::to_string(i) + ": type '" + py_type_name(v) +
                          "' is not supported");
    }

    // Bind a sequence of Python values to ?1..?n.
    void bind_all(nb::handle seq) {
        nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "parameters must be a sequence"));
        if (!fast.is_valid()) throw_current();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        if (n != sqlite3_bind_parameter_count(st_))
            raise_programming("Incorrect number of bindings supplied. The current statement uses " +
                              std::to_string(sqlite3_bind_parameter_count(st_)) + ", and there are " +
                              std::to_string(n) + " supplied.");
        for (Py_ssize_t k = 0; k < n; ++k) bind((int)k + 1, PySequence_Fast_GET_ITEM(fast.ptr(), k));
    }

    // ---- execution

    // One step without the GIL: true when a row is ready, false when done.
    bool step() {
        int rc;
        {
            nb::gil_scoped_release release;
            rc = sqlite3_step(st_);
        }
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        raise_from(db_, rc);
    }

    // Run to completion (INSERT / UPDATE / DELETE / DDL); rows changed.
    long long run() {
        while (step()) {
        }
        return sqlite3_changes64(db_);
    }

    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

    // ---- reading the current row

    int column_count() const { return sqlite3_column_count(st_); }
    int column_type(int c) const { return sqlite3_column_type(st_, c); }
    bool column_is_null(int c) const { return column_type(c) == SQLITE_NULL; }
    long long column_int64(int c) const { return sqlite3_column_int64(st_, c); }
    double column_double(int c) const { return sqlite3_column_double(st_, c); }
    std::string_view column_text(int c) const {
        const unsigned char *p = sqlite3_column_text(st_, c);
        int n = sqlite3_column_bytes(st_, c);
        return p ? std::string_view((const char *)p, (size_t)n) : std::string_view();
    }
    const char *column_name(int c) const { return sqlite3_column_name(st_, c); }

    // Column `c` as the Python value the sqlite3 module would give.
    nb::object column(int c) const {
        switch (sqlite3_column_type(st_, c)) {
            case SQLITE_NULL: return nb::none();
            case SQLITE_INTEGER: return nb::steal(PyLong_FromLongLong(sqlite3_column_int64(st_, c)));
            case SQLITE_FLOAT: return nb::steal(PyFloat_FromDouble(sqlite3_column_double(st_, c)));
            case SQLITE_TEXT: {
                std::string_view t = column_text(c);
                PyObject *s = PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t)t.size(), nullptr);
                if (!s) {
                    PyErr_Clear();
                    raise(import("sqlite3").attr("OperationalError"),
                          std::string("Could not decode to UTF-8 column '") + column_name(c) + "' with text '" +
                              std::string(t) + "'");
                }
                return nb::steal(s);
            }
            default: {
                const void *p = sqlite3_column_blob(st_, c);
                int n = sqlite3_column_bytes(st_, c);
                return nb::steal(PyBytes_FromStringAndSize((const char *)p, n));
            }
        }
    }

    // The current row as a tuple.
    nb::tuple row() const {
        int n = column_count();
        nb::object t = nb::steal(PyTuple_New(n));
        if (!t.is_valid()) throw_current();
        for (int c = 0; c < n; ++c) PyTuple_SET_ITEM(t.ptr(), c, column(c).release().ptr());
        return nb::borrow<nb::tuple>(t);
    }

    // Every remaining row as a list of tuples.
    nb::list fetchall() {
        nb::list out;
        while (step()) out.append(row());
        return out;
    }

    // Every remaining row as a list of dicts keyed by column name.
    nb::list fetchall_dicts() {
        nb::list out;
        int n = column_count();
        std::vector<nb::object> names;
        for (int c = 0; c < n; ++c) names.push_back(nb::str(column_name(c)));
        while (step()) {
            nb::dict d;
            for (int c = 0; c < n; ++c) d[names[c]] = column(c);
            out.append(d);
        }
        return out;
    }

    sqlite3_stmt *handle() const { return st_; }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) raise_from(db_, rc);
    }
    sqlite3 *db_;
    sqlite3_stmt *st_ = nullptr;
};

// ---------------------------------------------------------------- connections

// One open connection; closed (rolling back anything uncommitted) on scope exit.
class Connection {
  public:
    static constexpr double kDefaultTimeout = 5.0;  // the interpreter's sqlite3 default

    // SQLITE_OPEN_NOMUTEX: a connection is used by one thread at a time (it
    // lives within one operation), so SQLite's per-connection mutex is not needed.
    explicit Connection(const std::string &path, double timeout_seconds = kDefaultTimeout,
                        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX) {
        int rc;
        {
            nb::gil_scoped_release release;
            rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
            if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, (int)(timeout_seconds * 1000.0));
        }
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            int code = db_ ? sqlite3_extended_errcode(db_) : rc;
            close();
            raise_error(code, msg);
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    // Close now; safe to call twice. Closing discards an open transaction.
    void close() noexcept {
        if (!db_) return;
        sqlite3 *db = std::exchange(db_, nullptr);
        if (PyGILState_Check()) {
            nb::gil_scoped_release release;
            sqlite3_close_v2(db);
        } else {
            sqlite3_close_v2(db);
        }
    }

    Statement prepare(std::string_view sql) { return Statement(db_, sql); }

    // Run SQL without parameters or results (may hold several statements).
    void exec(const char *sql) {
        char *err = nullptr;
        int rc;
        {
            nb::gil_scoped_release release;
            rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        }
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            raise_error(sqlite3_extended_errcode(db_), msg);
        }
    }

    // Prepare, bind the given Python values, run to completion; rows changed.
    template <typename... Args>
    long long execute(std::string_view sql, const Args &...args) {
        Statement st = prepare(sql);
        int i = 0;
        (st.bind(++i, nb::handle(args)), ...);
        return st.run();
    }

    long long changes() const { return sqlite3_changes64(db_); }
    long long last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
    sqlite3 *handle() const { return db_; }

  private:
    sqlite3 *db_ = nullptr;
};

// BEGIN on construction, COMMIT only through commit(); a scope left without
// commit() rolls back (errors from that rollback are dropped: the connection
// is about to be closed, which discards the transaction anyway).
class Transaction {
  public:
    enum Kind { Deferred, Immediate };
    explicit Transaction(Connection &conn, Kind kind = Deferred) : conn_(conn) {
        conn_.exec(kind == Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        open_ = true;
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        conn_.exec("COMMIT");
        open_ = false;
    }
    void rollback() {
        open_ = false;
        conn_.exec("ROLLBACK");
    }
    ~Transaction() {
        if (!open_ || !conn_.in_transaction()) return;
        if (!PyGILState_Check()) {
            sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            return;
        }
        nb::gil_scoped_release release;
        sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

  private:
    Connection &conn_;
    bool open_ = false;
};

// ---------------------------------------------------------------- locks

// The lock helpers moved to rt/locks.hpp; kept here under their old names.
using ::talvex::rt::Mutex;
using ::talvex::rt::PyLockGuard;

// Run `body(entered)` inside `with manager as entered:` exactly as Python
// would: __enter__ and __exit__ are looked up on the manager's type, and
// __exit__ sees the exception that leaves the body. When __exit__ returns a
// true value for an exception, the exception is suppressed and the result is
// what a Python function falling off the block would give (None for an
// object result, a value-initialised result otherwise).
template <typename F>
auto with_context(nb::handle manager, F &&body) -> decltype(body(nb::object())) {
    using R = decltype(body(nb::object()));
    nb::handle type = (PyObject *)Py_TYPE(manager.ptr());
    nb::object enter_fn = nb::steal(PyObject_GetAttrString(type.ptr(), "__enter__"));
    nb::object exit_fn =
        enter_fn.is_valid() ? nb::steal(PyObject_GetAttrString(type.ptr(), "__exit__")) : nb::object();
    if (!exit_fn.is_valid()) {
        PyErr_Clear();
        raise_type_error("'" + py_type_name(manager) + "' object does not support the context manager protocol");
    }
    nb::object entered = enter_fn(manager);
    nb::object none = nb::none();
    // True when __exit__ suppresses the exception.
    auto leave_on_error = [&](nb::python_error &e) {
        nb::object tb = e.traceback();
        nb::object r = exit_fn(manager, nb::borrow(e.type()), nb::borrow(e.value()), tb.is_valid() ? tb : none);
        int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw_current();
        return truth == 1;
    };
    if constexpr (std::is_void_v<R>) {
        try {
            body(entered);
        } catch (nb::python_error &e) {
            if (leave_on_error(e)) return;
            throw;
        }
        exit_fn(manager, none, none, none);
    } else {
        std::optional<R> result;
        try {
            result.emplace(body(entered));
        } catch (nb::python_error &e) {
            if (leave_on_error(e)) {
                if constexpr (std::is_base_of_v<nb::handle, R>)
                    return nb::borrow<R>(none);
                else
                    return R{};
            }
            throw;
        }
        exit_fn(manager, none, none, none);
        return std::move(*result);
    }
}

// Run `body()` inside `with lock:` (see with_context): a threading.Lock
// releases the GIL while it waits, and any lock object a caller or subclass
// put in place is honoured.
template <typename F>
auto with_lock(nb::handle lock, F &&body) -> decltype(body()) {
    return with_context(lock, [&](const nb::object &) { return body(); });
}

}  // namespace talvex::rt::sqlite
