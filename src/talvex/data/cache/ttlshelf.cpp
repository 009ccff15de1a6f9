// TTL cache of the market-data services: key -> JSON value with an expiry,
// kept in one SQLite file shared by every cache object, thread and process
// that names it. Reads never delete or hide stale entries; the caller decides
// whether an expired value may still be served.
//
// Every operation takes the instance's lock and opens its own connection
// (busy time-out 10 s, SQLite's default settings), and closes it again. Each
// write is a single statement run in autocommit mode: SQLite commits it only
// when it succeeds, so a failed write leaves the file as it was. Values go through the interpreter's
// json (values it cannot encode are stored as their str()).
#include "rt/fspath.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"
#include "rt/sqlite.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::ttlshelf {
constexpr const char *kModule = "talvex.data.cache.ttlshelf";
constexpr double kBusyTimeout = 10.0;
constexpr const char *kFileName = "talvex_cache.db";
constexpr const char *kFallbackDir = "talvex-velquin-cache";

rt::Globals G;
namespace sq = rt::sqlite;

// Interpreter objects kept for the module's lifetime (deliberately leaked).
struct State {
    PyObject *encode = nullptr;  // json.JSONEncoder(default=str).encode
    PyObject *dumps = nullptr;   // the original json.dumps, to tell a replaced one apart
    PyObject *utc = nullptr;
    PyObject *real_datetime = nullptr;  // datetime.datetime, to tell a patched clock apart
    PyObject *get_connection = nullptr; // our own _get_connection descriptor, to tell overrides apart
};
State S;

constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS cache_entries (\n"
    "    cache_key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    expires_at INTEGER NOT NULL\n"
    ")";
constexpr const char *kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)";
constexpr const char *kUpsert =
    "INSERT INTO cache_entries (cache_key, value, expires_at)\n"
    "VALUES (?, ?, ?)\n"
    "ON CONFLICT(cache_key)\n"
    "DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
constexpr const char *kSelect = "SELECT value, expires_at FROM cache_entries WHERE cache_key = ?";

// datetime.now(timezone.utc) through the module's own globals, so a patched
// clock (monkeypatch or freezegun on this module) is honoured.
static nb::object now_utc() { return G.get("datetime").attr("now")(G.get("timezone").attr("utc")); }

static std::string text(nb::handle h) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) rt::throw_current();
    return std::string(s, (size_t)n);
}

// json.dumps(value, default=str) through the module's `json` global; while
// that is the original function, one encoder built at load does the work
// (the same encoder json.dumps would build for these arguments).
static nb::object encode(nb::handle value) {
    nb::object dumps = G.get("json").attr("dumps");
    if (dumps.ptr() != S.dumps) return dumps(value, "default"_a = nb::handle((PyObject *)&PyUnicode_Type));
    nb::object payload = nb::steal(PyObject_CallOneArg(S.encode, value.ptr()));
    if (!payload.is_valid()) rt::throw_current();
    return payload;
}

// ---------------------------------------------------------------- CacheResult

static bool expired(nb::handle self) {
    nb::object now = now_utc();
    int r = PyObject_RichCompareBool(now.ptr(), self.attr("expires_at").ptr(), Py_GE);
    if (r < 0) rt::throw_current();
    return r != 0;
}

// ---------------------------------------------------------------- default location

// True when `dir` does not exist yet, or is a real directory (not a symbolic
// link) owned by the current user: the shared temporary directory is
// writable by everyone, so a directory planted there by someone else must not
// receive our cache file.
static bool private_dir_usable(nb::handle os, const nb::object &dir) {
#ifdef _WIN32
    return true;
#else
    nb::object st;
    try {
        st = os.attr("lstat")(dir);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    nb::object stat = rt::import("stat");
    if (!rt::arg_bool(stat.attr("S_ISDIR")(st.attr("st_mode")))) return false;
    return nb::cast<long long>(st.attr("st_uid")) == nb::cast<long long>(os.attr("geteuid")());
#endif
}

// The two temporary-directory fallbacks: the shared name, then a per-user one
// used when the shared name is taken by someone else.
static nb::object shared_fallback_dir() {
    return G.get("os").attr("path").attr("join")(G.get("tempfile").attr("gettempdir")(), kFallbackDir);
}
static nb::object user_fallback_dir() {
    nb::object os = G.get("os");
    std::string name = std::string(kFallbackDir) + "-" + nb::cast<std::string>(nb::str(os.attr("geteuid")()));
    return os.attr("path").attr("join")(G.get("tempfile").attr("gettempdir")(), name);
}

static nb::object default_cache_db_path() {
    nb::object os = G.get("os");
    nb::object path = os.attr("path");
    nb::object env = os.attr("environ").attr("get")("TALVEX_CACHE_DB", "");
    if (!env.is_none()) {
        nb::object stripped = env.attr("strip")();
        if (rt::arg_bool(stripped)) return stripped;
    }
    nb::object here = path.attr("dirname")(path.attr("abspath")(G.get("__file__")));
    bool writable = false;
    try {
        writable = rt::arg_bool(os.attr("access")(here, os.attr("W_OK")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (writable) return path.attr("join")(here, kFileName);
    nb::object dir = shared_fallback_dir();
    if (nb::hasattr(os, "geteuid") && !private_dir_usable(os, dir)) dir = user_fallback_dir();
    return path.attr("join")(dir, kFileName);
}

// Create the directory holding the cache file. The temporary-directory
// fallbacks are made private (0700) and checked again after creation, so a
// directory someone else planted (or a symbolic link) is never used.
static void make_parent_dir(const nb::object &db_path) {
    nb::object os = G.get("os");
    nb::object path = os.attr("path");
    nb::object dir = path.attr("dirname")(path.attr("abspath")(db_path));
    bool fallback = false;
    if (nb::hasattr(os, "geteuid")) {
        for (const nb::object &candidate : {shared_fallback_dir(), user_fallback_dir()}) {
            if (dir.equal(path.attr("abspath")(candidate))) fallback = true;
        }
    }
    if (!fallback) {
        os.attr("makedirs")(dir, "exist_ok"_a = true);
        return;
    }
    os.attr("makedirs")(dir, "mode"_a = 0700, "exist_ok"_a = true);
    if (!private_dir_usable(os, dir)) {
        PyErr_SetObject(PyExc_PermissionError,
                        nb::make_tuple(1, nb::str("Refusing cache directory not owned by the current user "
                                                  "or a symbolic link"),
                                       dir)
                            .ptr());
        rt::throw_current();
    }
    nb::object st = os.attr("lstat")(dir);
    if (nb::cast<long long>(st.attr("st_mode")) & 0077) os.attr("chmod")(dir, 0700);
}

// ---------------------------------------------------------------- SQLiteCache

// Run `body` under the instance's lock, entered as `with self._connection_lock:`
// (so whatever lock object is in place is honoured). The connection `body`
// opens is closed before the lock is released.
template <typename F>
static auto locked(nb::handle self, F &&body) {
    return sq::with_lock(self.attr("_connection_lock"), std::forward<F>(body));
}

// The instance's `_get_connection` when a subclass or the instance itself
// replaced it, else an empty object (the usual case, served natively). A
// replaced scope gets every operation run through it, as
// `with self._get_connection() as conn:` with the sqlite3 connection it yields.
static nb::object replaced_scope(nb::handle self) {
    nb::object bound = self.attr("_get_connection");
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
        PyMethod_GET_FUNCTION(bound.ptr()) == S.get_connection)
        return nb::object();
    return bound;
}

template <typename F>
static auto in_scope(const nb::object &scope, F &&body) {
    nb::object manager = scope();
    return sq::with_context(manager, std::forward<F>(body));
}

// The file-system form of db_path, as the sqlite3 module would open it (a
// NUL inside is refused rather than cutting the name short).
static std::string db_path_of(nb::handle self) { return rt::fs_path(self.attr("db_path")); }

static void init(nb::handle self, nb::handle db_path) {
    // Exactly a text or None; not converted here, so a name holding
    // undecodable file-name bytes (surrogate escapes) still opens.
    bool given = !db_path.is_none();
    if (given && !PyUnicode_CheckExact(db_path.ptr())) rt::raise_arg_type("db_path", "str", db_path);
    given = given && PyUnicode_GET_LENGTH(db_path.ptr()) > 0;
    nb::object path = given ? nb::borrow(db_path) : G.get("_default_cache_db_path")();
    nb::setattr(self, "db_path", path);
    make_parent_dir(path);
    nb::setattr(self, "_connection_lock", G.get("threading").attr("Lock")());
    if (nb::object scope = replaced_scope(self); scope.is_valid()) {
        in_scope(scope, [&](const nb::object &conn) {
            conn.attr("execute")(kCreateTable);
            conn.attr("execute")(kCreateIndex);
        });
        return;
    }
    std::string file = db_path_of(self);
    locked(self, [&] {
        sq::Connection conn(file, kBusyTimeout);
        conn.exec(kCreateTable);
        conn.exec(kCreateIndex);
    });
}

static void set(nb::handle self, nb::handle key, nb::handle value, nb::handle ttl_seconds) {
    std::string k = rt::arg_str("key", key);
    long long ttl = rt::arg_int("ttl_seconds", ttl_seconds);
    nb::object expiry = now_utc() + G.get("timedelta")("seconds"_a = ttl);
    nb::object ts = nb::steal(PyNumber_Long(expiry.attr("timestamp")().ptr()));
    if (!ts.is_valid()) rt::throw_current();
    long long expires_at = nb::cast<long long>(ts);
    nb::object payload = encode(value);
    if (nb::object scope = replaced_scope(self); scope.is_valid()) {
        in_scope(scope, [&](const nb::object &conn) {
            conn.attr("execute")(kUpsert, nb::make_tuple(key, payload, expires_at));
        });
        return;
    }
    std::string p = text(payload);
    std::string path = db_path_of(self);
    locked(self, [&] {
        sq::Connection conn(path, kBusyTimeout);
        sq::Statement st = conn.prepare(kUpsert);  // one statement: its own transaction
        st.bind_text(1, k);
        st.bind_text(2, p);
        st.bind_int64(3, expires_at);
        st.run();
    });
}

static nb::object get(nb::handle self, nb::handle key) {
    std::string k = rt::arg_str("key", key);
    if (nb::object scope = replaced_scope(self); scope.is_valid()) {
        return in_scope(scope, [&](const nb::object &conn) -> nb::object {
            nb::object row = conn.attr("execute")(kSelect, nb::make_tuple(key)).attr("fetchone")();
            if (row.is_none()) return nb::none();
            nb::object when =
                G.get("datetime").attr("fromtimestamp")(row[1], "tz"_a = G.get("timezone").attr("utc"));
            nb::object stored = row[0];
            nb::object decoded = G.get("json").attr("loads")(stored);
            return G.get("CacheResult")(decoded, when);  // the module global, as Python looks it up
        });
    }
    std::string path = db_path_of(self);
    return locked(self, [&]() -> nb::object {
        sq::Connection conn(path, kBusyTimeout);
        sq::Statement st = conn.prepare(kSelect);
        st.bind_text(1, k);
        if (!st.step()) return nb::none();
        nb::object stored = st.column(0);
        nb::object expires = st.column(1);
        nb::object when =
            G.get("datetime").attr("fromtimestamp")(expires, "tz"_a = G.get("timezone").attr("utc"));
        nb::object decoded = G.get("json").attr("loads")(stored);
        return G.get("CacheResult")(decoded, when);  // the module global, as Python looks it up
    });
}

static nb::object invalidate(nb::handle self, nb::handle key_prefix) {
    std::optional<std::string> prefix = rt::arg_opt_str("key_prefix", key_prefix);
    bool all = !prefix || prefix->empty();
    // The prefix is a LIKE pattern: '%' and '_' in it act as wildcards and
    // ASCII letters match in any case (SQLite's default LIKE rules).
    std::string pattern = all ? std::string() : *prefix + "%";
    if (nb::object scope = replaced_scope(self); scope.is_valid()) {
        return in_scope(scope, [&](const nb::object &conn) -> nb::object {
            nb::object params = all ? nb::tuple() : nb::make_tuple(nb::str(pattern.data(), pattern.size()));
            nb::object count =
                conn.attr("execute")(all ? "SELECT COUNT(*) FROM cache_entries"
                                         : "SELECT COUNT(*) FROM cache_entries WHERE cache_key LIKE ?",
                                     params)
                    .attr("fetchone")()[0];
            conn.attr("execute")(all ? "DELETE FROM cache_entries" : "DELETE FROM cache_entries WHERE cache_key LIKE ?",
                                 params);
            return count;
        });
    }
    std::string path = db_path_of(self);
    return nb::int_(locked(self, [&] {
        sq::Connection conn(path, kBusyTimeout);
        long long count = 0;
        {
            sq::Statement st = conn.prepare(all ? "SELECT COUNT(*) FROM cache_entries"
                                                : "SELECT COUNT(*) FROM cache_entries WHERE cache_key LIKE ?");
            if (!all) st.bind_text(1, pattern);
            if (st.step()) count = st.column_int64(0);
        }
        sq::Statement del =
            conn.prepare(all ? "DELETE FROM cache_entries" : "DELETE FROM cache_entries WHERE cache_key LIKE ?");
        if (!all) del.bind_text(1, pattern);
        del.run();
        return count;
    }));
}

// The current whole epoch second: from the module's clock when that has been
// replaced (a frozen datetime), else from time.time() looked up at the call,
// so that either way of patching the clock is honoured.
static long long now_epoch_seconds() {
    nb::object clock = G.get("datetime");
    nb::object now = clock.ptr() == S.real_datetime ? G.get("time").attr("time")() : now_utc().attr("timestamp")();
    nb::object whole = nb::steal(PyNumber_Long(now.ptr()));
    if (!whole.is_valid()) rt::throw_current();
    return nb::cast<long long>(whole);
}

static nb::object prune(nb::handle self) {
    long long now = now_epoch_seconds();
    constexpr const char *kPrune = "DELETE FROM cache_entries WHERE expires_at <= ?";
    if (nb::object scope = replaced_scope(self); scope.is_valid()) {
        return in_scope(scope, [&](const nb::object &conn) -> nb::object {
            return conn.attr("execute")(kPrune, nb::make_tuple(now)).attr("rowcount");
        });
    }
    std::string path = db_path_of(self);
    return nb::int_(locked(self, [&] {
        sq::Connection conn(path, kBusyTimeout);
        sq::Statement st = conn.prepare(kPrune);
        st.bind_int64(1, now);
        return st.run();
    }));
}

// ---------------------------------------------------------------- _get_connection

// The connection scope as a context manager over the interpreter's sqlite3
// module, for maintenance code that wants to run its own statements under
// the instance's lock: it yields a sqlite3.Connection, commits when the block
// succeeds, and always closes the connection and leaves the lock (entered and
// left through its type's __enter__/__exit__, as a with statement does).
struct ConnectionScope {
    nb::object lock;
    nb::object path;
    nb::object conn;
    nb::object lock_exit;

    nb::object enter() {
        nb::handle type = (PyObject *)Py_TYPE(lock.ptr());
        nb::object enter_fn = type.attr("__enter__");
        lock_exit = type.attr("__exit__");
        enter_fn(lock);
        try {
            conn = G.get("sqlite3").attr("connect")(path, "timeout"_a = kBusyTimeout,
                                                         "check_same_thread"_a = false);
        } catch (nb::python_error &e) {
            leave(e.type(), e.value(), e.traceback());
            throw;
        }
        return conn;
    }
    bool exit(nb::handle exc_type, nb::handle exc, nb::handle tb) {
        try {
            if (exc_type.is_none()) conn.attr("commit")();
            nb::object c = std::move(conn);
            if (c.is_valid()) c.attr("close")();
        } catch (nb::python_error &e) {
            if (conn.is_valid()) {
                // commit failed: the connection still has to be closed
                nb::object c = std::move(conn);
                try {
                    c.attr("close")();
                } catch (nb::python_error &) {
                }
            }
            leave(e.type(), e.value(), e.traceback());
            throw;
        }
        leave(exc_type, exc, tb);
        return false;
    }
    void leave(nb::handle exc_type, nb::handle exc, nb::handle tb) {
        if (!lock_exit.is_valid()) return;
        nb::object fn = std::move(lock_exit);
        fn(lock, exc_type, exc, tb.is_valid() ? tb : nb::handle(Py_None));
    }
};

static ConnectionScope get_connection(nb::handle self) {
    return ConnectionScope{self.attr("_connection_lock"), self.attr("db_path"), nb::object(), nb::object()};
}

}  // namespace talvex::ttlshelf

NB_MODULE(ttlshelf, m) {
    using namespace talvex;
    using namespace talvex::ttlshelf;
    m.doc() = "TTL cache of the market-data services: JSON values with an expiry in one SQLite file.";
    G.bind(m);

    // Modules the cache uses, as globals looked up at each use (so that
    // they can be patched on this module, as on a Python one).
    for (const char *name : {"os", "tempfile", "threading", "sqlite3", "json", "time"}) m.attr(name) = rt::import(name);
    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    S.real_datetime = nb::object(dt.attr("datetime")).release().ptr();
    m.attr("timezone") = dt.attr("timezone");
    m.attr("timedelta") = dt.attr("timedelta");
    nb::object json = rt::import("json");
    S.encode = nb::object(json.attr("JSONEncoder")("default"_a = nb::handle((PyObject *)&PyUnicode_Type)).attr("encode"))
                   .release()
                   .ptr();
    S.dumps = nb::object(json.attr("dumps")).release().ptr();

    // CacheResult(value, expires_at) with the computed property `expired`.
    nb::dict ns;
    ns["__doc__"] = "A cache lookup: the decoded JSON `value` and its aware UTC `expires_at`; `expired` is "
                    "true from the instant `expires_at` on.";
    ns["expired"] = rt::property(rt::method_doc(kModule, "CacheResult", "expired",
                                                "True when the current UTC time is at or after expires_at.",
                                                expired));
    nb::object any = rt::import("typing").attr("Any");
    nb::object cache_result = rt::make_dataclass(
        kModule, "CacheResult", {rt::field("value", any), rt::field("expires_at", dt.attr("datetime"))}, ns);
    m.attr("CacheResult") = cache_result;

    nb::class_<ConnectionScope>(m, "_ConnectionScope")
        .def("__enter__", &ConnectionScope::enter)
        .def("__exit__", &ConnectionScope::exit, "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none());

    m.attr("_default_cache_db_path") = rt::signed_function(
        nb::cpp_function(&default_cache_db_path, nb::name("_default_cache_db_path")), "_default_cache_db_path", {},
        0, nb::tuple(), kModule,
        "Default cache file: $TALVEX_CACHE_DB, else talvex_cache.db beside this module when that directory "
        "is writable, else in a private talvex-velquin-cache directory under the temporary directory.");

    const char *cls = "SQLiteCache";
    nb::tuple none1 = nb::make_tuple(nb::none());
    nb::dict c;
    c["__doc__"] = "Key/value cache with a lifetime per entry, kept in one SQLite file.\n\n"
                   "Each operation opens its own connection under the instance's lock and commits only when "
                   "its statements succeeded; `get` returns expired entries too (see CacheResult.expired).";
    c["__init__"] = rt::signed_method(kModule, cls, "__init__",
                                      "Open (creating when needed) the cache file `db_path` or the default one.",
                                      {"self", "db_path"}, 1, none1, init, "self"_a, "db_path"_a.none() = nb::none());
    c["set"] = rt::signed_method(kModule, cls, "set",
                                 "Store `value` (as JSON) under `key`, expiring `ttl_seconds` from now.",
                                 {"self", "key", "value", "ttl_seconds"}, 4, nb::tuple(), set, "self"_a,
                                 "key"_a.none(), "value"_a.none(), "ttl_seconds"_a.none());
    c["get"] = rt::signed_method(kModule, cls, "get", "The CacheResult stored under `key` (expired or not), or None.",
                                 {"self", "key"}, 2, nb::tuple(), get, "self"_a, "key"_a.none());
    c["invalidate"] = rt::signed_method(kModule, cls, "invalidate",
                                        "Delete entries whose key matches `key_prefix` (an SQL LIKE prefix), or "
                                        "all entries; returns how many were counted.",
                                        {"self", "key_prefix"}, 1, none1, invalidate, "self"_a,
                                        "key_prefix"_a.none() = nb::none());
    c["prune"] = rt::signed_method(kModule, cls, "prune", "Delete expired entries; returns how many were removed.",
                                   {"self"}, 1, nb::tuple(), prune, "self"_a);
    c["_get_connection"] = rt::signed_method(
        kModule, cls, "_get_connection",
        "Context manager: a sqlite3 connection to db_path held under the instance's lock; commits on success.",
        {"self"}, 1, nb::tuple(), get_connection, "self"_a);
    S.get_connection = nb::object(c["_get_connection"]).release().ptr();
    m.attr(cls) = rt::make_class(kModule, cls, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), c);
    m.attr("__all__") = nb::make_tuple("CacheResult", "SQLiteCache");
}
