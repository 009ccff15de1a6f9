// Persistent queue of trading signals held back while the market is closed:
// one SQLite table `cuestack`, one object per (user, bot) pair, so that held
// signals survive a restart of the bot's process and can be executed when the
// market opens.
//
// Every operation opens its own connection (busy time-out 5 s), runs one
// statement with bound values under the object's lock and closes it again;
// console lines go through the host's log_line after the lock is released.
// A signal id is unique in the whole file: re-enqueueing it replaces only a
// row of the same pair, never another pair's row.
#include <Python.h>

#include <memory>
#include <vector>

#include "rt/fspath.hpp"
#include "rt/rt.hpp"
#include "rt/sqlite.hpp"
#include "rt/sqlite_oneshot.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::cuestack {
// The two names are used for more than labels: method_doc and make_class receive both, and kClass
// is also the module attribute and the single entry of __all__, so a change here changes what
// Python code imports.
constexpr const char *kModule = "talvex.trader_core.execution.cuestack";
constexpr const char *kClass = "SignalQueue";
constexpr const char *kLogger = "talvex.trader_core.execution.cuestack";
constexpr double kBusyTimeout = 5.0;
constexpr const char *kDefaultDir = "user_data/signals";

namespace sql = rt::sqlite;
// Module-level Python names are reached through this object. Each name passed to G.get below
// (datetime, timezone, timedelta, Path, threading, log_line) has to be put on the module in
// NB_MODULE, so a new G.get needs a matching assignment there.
rt::Globals G;

// The uniqueness of signal_id is what ON CONFLICT(signal_id) in kEnqueue relies on; without it
// that statement would not prepare. IF NOT EXISTS lets the script run for each new object, but it
// also means that an existing table keeps its columns: a column added here does not reach files
// already created.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS cuestack ("
    " signal_id TEXT PRIMARY KEY,"
    " bot_id TEXT NOT NULL,"
    " user_id TEXT NOT NULL,"
    " symbol TEXT NOT NULL,"
    " side TEXT,"
    " strategy_signal TEXT NOT NULL,"
    " bias TEXT NOT NULL,"
    " generated_at TEXT NOT NULL,"
    " signal_price REAL NOT NULL,"
    " vwap REAL NOT NULL,"
    " target_qty INTEGER NOT NULL,"
    " note TEXT DEFAULT '',"
    " delta_pct REAL DEFAULT 0.0,"
    " batch_label TEXT,"
    " status TEXT DEFAULT 'queued',"
    " executed_at TEXT,"
    " created_at TEXT NOT NULL,"
    " UNIQUE(signal_id));"
    "CREATE INDEX IF NOT EXISTS idx_signal_status ON cuestack(status, bot_id, user_id);"
    "CREATE INDEX IF NOT EXISTS idx_signal_generated ON cuestack(generated_at);"
    "CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON cuestack(bot_id, user_id, status);";

// The whole row is rewritten (executed_at back to NULL), but only when the
// existing row belongs to the same pair; otherwise nothing changes and the
// caller sees zero changed rows.
constexpr const char *kEnqueue =
    "INSERT INTO cuestack (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, generated_at,"
    " signal_price, vwap, target_qty, note, delta_pct, batch_label, status, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'queued', ?15)"
    " ON CONFLICT(signal_id) DO UPDATE SET symbol = excluded.symbol, side = excluded.side,"
    " strategy_signal = excluded.strategy_signal, bias = excluded.bias, generated_at = excluded.generated_at,"
    " signal_price = excluded.signal_price, vwap = excluded.vwap, target_qty = excluded.target_qty,"
    " note = excluded.note, delta_pct = excluded.delta_pct, batch_label = excluded.batch_label,"
    " status = 'queued', executed_at = NULL, created_at = excluded.created_at"
    " WHERE cuestack.bot_id = excluded.bot_id AND cuestack.user_id = excluded.user_id";

// The column order is a contract with kKeys and the index constants below, because rows are read
// by position. A column added or moved here must be changed in all of them together.
constexpr const char *kSelect =
    "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty,"
    " note, delta_pct, batch_label, status, executed_at FROM cuestack"
    " WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY generated_at ASC";
// Entry c names column c of kSelect, so these are the keys callers see in the returned
// dictionaries.
constexpr const char *kKeys[] = {"signal_id", "symbol",    "side",        "strategy_signal", "bias",
                                 "generated_at", "signal_price", "vwap", "target_qty", "note",
                                 "delta_pct", "batch_label", "status", "executed_at"};
// Counting from zero, generated_at is column 5 and executed_at is column 13, the last of the 14.
// These two are picked out because their stored text is turned back into date-time values.
constexpr int kColumns = 14, kGeneratedAt = 5, kExecutedAt = 13;

// The dictionary keys, interned once (deliberately leaked with the module).
static PyObject *const *keys() {
    // A function-local static runs its initialiser on the first call only; later calls return the
    // same table. The entries stay owned by the table, and PyDict_SetItem takes its own reference,
    // so callers must not release them.
    static PyObject *const *table = [] {
        auto *t = new PyObject *[kColumns];
        for (int c = 0; c < kColumns; ++c) t[c] = PyUnicode_InternFromString(kKeys[c]);
        return t;
    }();
    return table;
}

// ---------------------------------------------------------------- helpers

struct Pair {
    // Plain copies of the two ids that scope each statement. They are taken before the lock is
    // requested, so a bad attribute raises without holding it.
    std::string bot_id, user_id;
};

// The attributes are read again on each call, so assigning a new bot_id or user_id to the object
// redirects its next operation.
static Pair pair_of(nb::handle self) {
    return {rt::arg_str("bot_id", self.attr("bot_id")), rt::arg_str("user_id", self.attr("user_id"))};
}

// Open the object's file for one operation (the connection is never shared).
static sql::OneShot begin(nb::handle self, sql::OneShot::Kind kind) {
    return sql::OneShot(rt::fs_path(self.attr("db_path")), kind, kBusyTimeout);
}

// The value carries the UTC offset, so its isoformat text ends in +00:00 and stays comparable with
// stamps written at other offsets.
static nb::object utc_now() { return G.get("datetime").attr("now")(G.get("timezone").attr("utc")); }

// The length is passed along with the data, so a line containing a zero byte is not cut short.
static void log_line(const std::string &line) { G.get("log_line")(nb::str(line.data(), line.size())); }

static std::string text_of(nb::handle v) { return rt::str_of(v); }

// format(x, ".2f")
static std::string two_decimals(double x) {
    // The result does not depend on the C locale: 3.14159 gives 3.14 and 100 gives 100.00. The
    // buffer belongs to the caller and must go back through PyMem_Free, which is why it is copied
    // first. Null means a Python error is already set.
    char *s = PyOS_double_to_string(x, 'f', 2, 0, nullptr);
    if (!s) rt::throw_current();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// Run one writing statement under the object's lock and commit; returns the
// number of rows changed. A failure rolls the transaction back.
template <typename Bind>
static long long write(nb::handle self, const char *statement, Bind &&bind) {
    // Declared first and so destroyed last: the connection in op is closed before another thread
    // using this object can enter. The bind callback also runs under this lock, so it must not
    // call a method of the object that takes the lock again.
    sql::PyLockGuard guard(self.attr("_lock"));
    sql::OneShot op = begin(self, sql::OneShot::Write);
    long long changed;
    {
        // The inner block ends the statement's life before the commit. If bind or run throws,
        // control leaves without reaching commit.
        sql::Statement st = op.prepare(statement);
        bind(st);
        changed = st.run();
    }
    op.commit();
    return changed;
}

// ---------------------------------------------------------------- operations

static void init_queue_table(nb::handle self) {
    // The schema is a script of four statements, so it goes through exec on a plain connection
    // instead of a prepared one-shot statement. The transaction makes the table and its three
    // indexes appear together or not at all.
    sql::Connection conn(rt::fs_path(self.attr("db_path")), kBusyTimeout);
    sql::Transaction tx(conn);
    conn.exec(kSchema);
    tx.commit();
}

// Exactly a text; it may hold undecoded file-name bytes (lone surrogates).
static void check_text(const char *name, nb::handle h) {
    // The exact check also refuses subclasses of str, and None, which the registration lets
    // through to this point.
    if (!PyUnicode_CheckExact(h.ptr())) rt::raise_arg_type(name, "str", h);
}

// All checks come before the first attribute is set or a directory is made, so a rejected argument
// leaves nothing behind on disk. The ids are tested as path parts only when they build the file
// name; with an explicit db_path they are just column values.
static void init(nb::handle self, nb::handle db_path, nb::handle bot_id, nb::handle user_id) {
    check_text("bot_id", bot_id);
    check_text("user_id", user_id);
    nb::object path_cls = G.get("Path");
    nb::object path;
    if (db_path.is_none()) {
        // The ids become part of a file name: they must not lead elsewhere.
        rt::check_path_id("user_id", user_id, false);
        rt::check_path_id("bot_id", bot_id, false);
    }
    nb::setattr(self, "bot_id", bot_id);
    nb::setattr(self, "user_id", user_id);
    if (db_path.is_none()) {
        // The default directory is relative, so it lands under the process's current directory.
        // User u1 with bot b1 gets user_data/signals/u1_b1_signals.db.
        nb::object dir = path_cls(kDefaultDir);
        dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        nb::object name = nb::str(user_id) + nb::str("_") + nb::str(bot_id) + nb::str("_signals.db");
        path = dir / name;
    } else {
        // An explicit path is taken as given; its parent directory is not created here.
        path = path_cls(db_path);
    }
    nb::setattr(self, "db_path", path);
    // The lock belongs to one object. Two objects on the same file do not share it and depend on
    // SQLite's file locking and the busy time-out instead. A threading.Lock is not re-entrant, so
    // a thread that holds it must not ask for it again.
    nb::setattr(self, "_lock", G.get("threading").attr("Lock")());
    // This must come last because the method reads db_path. Calling it through the attribute lets
    // a subclass override take effect.
    self.attr("_init_queue_table")();
}

static nb::str enqueue_signal(nb::handle self, nb::handle symbol, nb::handle side, nb::handle strategy_signal,
                              nb::handle bias, nb::handle generated_at, nb::handle signal_price_, nb::handle vwap_,
                              nb::handle target_qty_, nb::handle note, nb::handle delta_pct_,
                              nb::handle batch_label) {
    // Arguments are checked before the database is opened. Text and number forms are kept where
    // they are used later, for the log line or the typed binds.
    std::string sym = rt::arg_str("symbol", symbol);
    std::optional<std::string> side_text = rt::arg_opt_str("side", side);
    // The result is dropped on purpose: the call serves as a check, and the original object is
    // what gets bound below.
    rt::arg_str("strategy_signal", strategy_signal);
    rt::arg_str("bias", bias);
    double signal_price = rt::arg_float("signal_price", signal_price_);
    double vwap = rt::arg_float("vwap", vwap_);
    long long target_qty = rt::arg_int("target_qty", target_qty_);
    rt::arg_str("note", note);
    double delta_pct = rt::arg_float("delta_pct", delta_pct_);
    rt::arg_opt_str("batch_label", batch_label);

    // Both ids are read once, so the id text, the bound columns and the conflict test work from
    // the same values.
    nb::object bot_id = self.attr("bot_id"), user_id = self.attr("user_id");
    nb::object generated = generated_at.attr("isoformat")();
    // Bot b1 and symbol XYZ give b1_XYZ_ followed by the ISO time. The user is not part of the id,
    // so two users with the same bot id, symbol and time in a shared file produce the same id; the
    // second one ends in the ValueError below.
    nb::object signal_id = nb::str(bot_id) + nb::str("_") + symbol + nb::str("_");
    // isoformat is called on whatever object was passed in, so its result need not be a string;
    // the addition then fails with a Python error, which the next line rethrows.
    signal_id = nb::steal(PyNumber_Add(signal_id.ptr(), generated.ptr()));
    if (!signal_id.is_valid()) rt::throw_current();

    // The count tells the cases apart: 1 for a new row or for a rewrite of the pair's own row, 0
    // when the id is held by another pair and the WHERE of the upsert blocks the update.
    long long changed = write(self, kEnqueue, [&](sql::Statement &st) {
        // Taken inside the callback, after the lock is held, so created_at does not include the
        // time spent waiting for it.
        nb::object created = utc_now().attr("isoformat")();
        st.bind(1, signal_id);
        st.bind(2, bot_id);
        st.bind(3, user_id);
        st.bind(4, symbol);
        // side and batch_label may be None; their columns are the ones declared without NOT NULL
        // for that purpose.
        st.bind(5, side);
        st.bind(6, strategy_signal);
        st.bind(7, bias);
        st.bind(8, generated);
        st.bind_double(9, signal_price);
        st.bind_double(10, vwap);
        st.bind_int64(11, target_qty);
        st.bind(12, note);
        st.bind_double(13, delta_pct);
        st.bind(14, batch_label);
        st.bind(15, created);
    });
    if (changed == 0) {
        rt::raise_value_error("Signal id " + text_of(nb::repr(signal_id)) +
                              " already belongs to another bot or user in " + text_of(self.attr("db_path")) +
                              "; it was not replaced");
    }
    log_line("[SignalQueue] Queued signal: " + sym + " " + (side_text ? *side_text : "None") + " @ " +
             two_decimals(signal_price) + " (ID: " + text_of(signal_id) + ")");
    return nb::borrow<nb::str>(signal_id);
}

// Reading changes nothing: a returned signal keeps its status until mark_executed, mark_failed or
// remove_signal is called for it. A status that no row has gives an empty list.
static nb::list get_queued_signals(nb::handle self, nb::handle status) {
    rt::arg_str("status", status);
    Pair pair = pair_of(self);
    nb::object fromisoformat = G.get("datetime").attr("fromisoformat");
    nb::list out;
    std::vector<std::pair<nb::object, nb::object>> unreadable;  // (signal id, error)
    {
        sql::PyLockGuard guard(self.attr("_lock"));
        sql::OneShot op = begin(self, sql::OneShot::Read);
        sql::Statement st = op.prepare(kSelect);
        st.bind_text(1, pair.bot_id);
        st.bind_text(2, pair.user_id);
        st.bind(3, status);
        while (st.step()) {
            nb::dict d;
            for (int c = 0; c < kColumns; ++c) {
                // All columns are first stored as they were read; the two time fields are
                // overwritten with parsed values further down.
                if (PyDict_SetItem(d.ptr(), keys()[c], st.column(c).ptr()) < 0) rt::throw_current();
            }
            // A row whose time does not read back is left out (and logged
            // below) rather than failing the whole load.
            try {
                nb::object generated = fromisoformat(st.column(kGeneratedAt));
                nb::object executed = st.column(kExecutedAt);
                // A queued row has NULL here and comes out as None; a stored text is parsed like
                // generated_at.
                if (rt::arg_bool(executed)) executed = fromisoformat(executed);
                else executed = nb::none();
                if (PyDict_SetItem(d.ptr(), keys()[kGeneratedAt], generated.ptr()) < 0 ||
                    PyDict_SetItem(d.ptr(), keys()[kExecutedAt], executed.ptr()) < 0)
                    rt::throw_current();
            } catch (nb::python_error &e) {
                // Only ordinary errors cause a row to be skipped. KeyboardInterrupt and SystemExit
                // do not derive from Exception and pass on to the caller.
                if (!e.matches(PyExc_Exception)) throw;
                // The id is fetched now because the statement moves to another row on the next
                // step, and the borrow keeps the exception alive after this handler ends.
                unreadable.emplace_back(st.column(0), nb::borrow(e.value()));
                continue;
            }
            out.append(d);
        }
    }
    // Logging can run Python handlers, so it waits until the lock is released; a handler that uses
    // this queue would otherwise block on it.
    for (const auto &[id, error] : unreadable)
        rt::logf(kLogger, rt::Level::Warning, "Skipping unreadable queued signal %r: %s", id, error);
    return out;
}

// The update does not test the current status, so a repeated call simply overwrites executed_at.
// An id that matches no row of the pair is not an error.
static void mark_executed(nb::handle self, nb::handle signal_id, nb::handle executed_at) {
    std::string id = rt::arg_str("signal_id", signal_id);
    nb::object when = executed_at.is_none() ? utc_now() : nb::borrow(executed_at);
    // A given executed_at must offer isoformat; a plain string fails here, before anything is
    // written.
    nb::object text = when.attr("isoformat")();
    Pair pair = pair_of(self);
    write(self, "UPDATE cuestack SET status = 'executed', executed_at = ? WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
          [&](sql::Statement &st) {
              st.bind(1, text);
              st.bind_text(2, id);
              st.bind_text(3, pair.bot_id);
              st.bind_text(4, pair.user_id);
          });
    log_line("[SignalQueue] Marked signal " + id + " as executed");
}

// Reasons accumulate: a note of gap, failed first with timeout and then with rejected, reads gap |
// Failed: timeout | Failed: rejected. This works because enqueue_signal requires note to be text;
// in SQL, NULL joined with text would stay NULL.
static void mark_failed(nb::handle self, nb::handle signal_id, nb::handle reason) {
    std::string id = rt::arg_str("signal_id", signal_id);
    std::string why = rt::arg_str("reason", reason);
    Pair pair = pair_of(self);
    write(self,
          "UPDATE cuestack SET status = 'failed', note = note || ' | Failed: ' || ?"
          " WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
          [&](sql::Statement &st) {
              // Unnumbered placeholders count from left to right, so the reason in the SET clause
              // comes before the id and the pair.
              st.bind_text(1, why);
              st.bind_text(2, id);
              st.bind_text(3, pair.bot_id);
              st.bind_text(4, pair.user_id);
          });
    log_line("[SignalQueue] Marked signal " + id + " as failed: " + why);
}

// An id that matches no row of the pair deletes nothing and raises nothing.
static void remove_signal(nb::handle self, nb::handle signal_id) {
    std::string id = rt::arg_str("signal_id", signal_id);
    Pair pair = pair_of(self);
    write(self, "DELETE FROM cuestack WHERE signal_id = ? AND bot_id = ? AND user_id = ?", [&](sql::Statement &st) {
        st.bind_text(1, id);
        st.bind_text(2, pair.bot_id);
        st.bind_text(3, pair.user_id);
    });
}

// Executed or failed rows whose executed_at instant lies before now - days.
// Times are compared as instants (julianday), so stamps written at any offset
// age alike; a stamp that is not a time is never taken for an old one.
static long long clear_old_signals(nb::handle self, nb::handle days_) {
    long long days = rt::arg_int("days", days_);
    // With days = 7, a stamp from 8 days ago is before the cutoff and one from 6 days ago is not.
    // Zero puts the cutoff at the present moment. A count too large for timedelta or for the
    // calendar raises here, before the lock is taken.
    nb::object cutoff = (utc_now() - G.get("timedelta")("days"_a = days)).attr("isoformat")();
    Pair pair = pair_of(self);
    // The stamp 10:00+02:00 and the stamp 08:00+00:00 give the same Julian day, although their
    // texts sort differently. The comparison is strict, so a row exactly at the cutoff stays.
    long long removed =
        write(self,
              "DELETE FROM cuestack WHERE bot_id = ? AND user_id = ? AND (status = 'executed' OR status = 'failed')"
              " AND julianday(executed_at) < julianday(?)",
              [&](sql::Statement &st) {
                  st.bind_text(1, pair.bot_id);
                  st.bind_text(2, pair.user_id);
                  st.bind(3, cutoff);
              });
    if (removed > 0)
        log_line("[SignalQueue] Cleared " + std::to_string(removed) + " old signal(s) older than " +
                 std::to_string(days) + " days");
    return removed;
}

// The number holds for the moment of the call only: the lock is released on return, so a later
// get_queued_signals may find a different set.
static long long count_queued(nb::handle self) {
    Pair pair = pair_of(self);
    sql::PyLockGuard guard(self.attr("_lock"));
    sql::OneShot op = begin(self, sql::OneShot::Read);
    sql::Statement st =
        op.prepare("SELECT COUNT(*) FROM cuestack WHERE bot_id = ? AND user_id = ? AND status = 'queued'");
    st.bind_text(1, pair.bot_id);
    st.bind_text(2, pair.user_id);
    // COUNT without GROUP BY yields exactly one row, even for an empty table, so the 0 is only a
    // fallback. The value is read before the statement, the connection and the lock are released,
    // in that order.
    return st.step() ? st.column_int64(0) : 0;
}

}  // namespace talvex::cuestack

NB_MODULE(cuestack, m) {
    using namespace talvex;
    using namespace talvex::cuestack;
    m.doc() = "Persistent SQLite queue of the trading signals a bot holds back while the market is closed.";
    G.bind(m);

    // These assignments supply the names that G.get asks for; they must be in place before the
    // first object is constructed.
    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("timedelta") = dt.attr("timedelta");
    m.attr("Path") = rt::import("pathlib").attr("Path");
    m.attr("threading") = rt::import("threading");
    m.attr("log_line") = rt::import("talvex.utils.logger").attr("log_line");

    // The class is assembled as a Python namespace: def fills it and make_class turns it into the
    // type. Its instances hold ordinary attributes, which is why the functions above work through
    // attr and setattr.
    nb::dict ns;
    ns["__doc__"] =
        "Held-back signals of one bot of one user, kept in the SQLite table cuestack.\n\n"
        "db_path defaults to user_data/signals/<user_id>_<bot_id>_signals.db (its directory is created). "
        "Several pairs may share one file; each object reads and writes only its own pair's rows.";
    // Each method gets self as its first argument; the extra arguments give names and defaults in
    // the order of the C++ parameters, so both lists must change together.
    auto def = [&](const char *name, const char *doc, auto fn, auto... extra) {
        ns[name] = rt::method_doc(kModule, kClass, name, doc, fn, "self"_a, extra...);
    };
    // The none() marks let None through the binding layer. The functions then decide for
    // themselves: None selects the default for db_path, while for the ids it reaches check_text
    // and raises an error that names the argument.
    def("__init__", "Set the pair and the file, then create the table and its indexes when missing.", init,
        "db_path"_a.none() = nb::none(), "bot_id"_a.none() = "default", "user_id"_a.none() = "default");
    def("_init_queue_table", "Create table cuestack and its indexes if they do not exist.", init_queue_table);
    def("enqueue_signal",
        "Store a signal as 'queued' and return its id <bot_id>_<symbol>_<generated_at ISO>. Re-enqueueing an id "
        "rewrites the pair's row; an id that belongs to another pair raises ValueError.",
        enqueue_signal, "symbol"_a.none(), "side"_a.none(), "strategy_signal"_a.none(), "bias"_a.none(),
        "generated_at"_a.none(), "signal_price"_a.none(), "vwap"_a.none(), "target_qty"_a.none(),
        "note"_a.none() = "", "delta_pct"_a.none() = 0.0, "batch_label"_a.none() = nb::none());
    def("get_queued_signals",
        "The pair's signals with this status, oldest generated_at first, as dicts with date-time values.",
        get_queued_signals, "status"_a.none() = "queued");
    def("mark_executed", "Mark a signal executed at executed_at (default: now, UTC).", mark_executed,
        "signal_id"_a.none(), "executed_at"_a.none() = nb::none());
    def("mark_failed", "Mark a signal failed, appending ' | Failed: <reason>' to its note.", mark_failed,
        "signal_id"_a.none(), "reason"_a.none() = "");
    def("remove_signal", "Delete one of the pair's signals, whatever its status.", remove_signal,
        "signal_id"_a.none());
    def("clear_old_signals",
        "Delete the pair's executed or failed signals executed more than `days` days ago; returns how many.",
        clear_old_signals, "days"_a.none() = 7);
    def("count_queued", "Number of the pair's signals with status 'queued'.", count_queued);

    // The type is built from ns as it stands now, so methods have to be defined above this line.
    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(), ns);
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
