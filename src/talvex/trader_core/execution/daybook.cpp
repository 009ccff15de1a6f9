// Trading sessions of a bot: every engine run is recorded under
// <log_dir>/<bot_id>/ as a line pair in the registry sessions.jsonl (start and
// end), a pointer active_session.json to the last started session, and the
// session's own directory holding session_info.json. Session instants and
// identifiers use the system clock in UTC. Whole-file writes are atomic and
// registry lines are appended in one write, so a crash never leaves a
// truncated record behind.
#include "rt/atomic_file.hpp"
#include "rt/console.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::daybook {
constexpr const char *kModule = "talvex.trader_core.execution.daybook";
constexpr const char *kSession = "TradingSession";
constexpr const char *kManager = "SessionManager";
constexpr const char *kInfoFile = "session_info.json";
// Bound to the module object in NB_MODULE. The functions here find datetime, timezone, uuid and
// TradingSession through it at call time.
rt::Globals G;

static nb::object json() { return rt::import("json"); }

// datetime.now(timezone.utc) through the module's own globals, so that a
// patched clock is honoured.
static nb::object utc_now() { return G.get("datetime").attr("now")(G.get("timezone").attr("utc")); }

// Subclasses of str pass as well; the parameter name goes into the error that is raised otherwise.
static void check_text(const char *name, nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) rt::raise_arg_type(name, "str", h);
}

// A session id names a directory of its own inside the bot directory.
static void check_session_id(nb::handle session_id) {
    check_text("session_id", session_id);
    rt::check_path_id("session_id", session_id, true);
}

// Whether an id read back from a file may name a session directory.
static bool safe_session_id(nb::handle id) { return PyUnicode_Check(id.ptr()) && rt::path_id_ok(id, true); }

static void progress(const char *what, nb::handle path) {
    // The path is an argument of str.format and not part of the template, so braces inside a path
    // are printed as they are.
    rt::console_write(nb::str("[SessionManager] {}{}\n").attr("format")(nb::str(what), path));
}

// ---------------------------------------------------------------- TradingSession

static nb::dict session_to_dict(nb::handle self) {
    // asdict builds new containers, so replacing the instants with text below does not alter the
    // record itself.
    nb::dict data = nb::borrow<nb::dict>(rt::import("dataclasses").attr("asdict")(self));
    data["start_time"] = self.attr("start_time").attr("isoformat")();
    nb::object end = self.attr("end_time");
    // An open session keeps None here, which json writes as null.
    if (rt::arg_bool(end)) data["end_time"] = end.attr("isoformat")();
    return data;
}

// Inverse of session_to_dict. It works on a shallow copy, so the caller's dict keeps its text
// instants, and then calls `cls` with the entries as keywords. Keys that do not fit the class
// therefore fail in that call.
static nb::object session_from_dict(nb::handle cls, nb::handle data) {
    if (!PyDict_Check(data.ptr())) rt::raise_arg_type("data", "dict", data);
    nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(data.ptr()));
    nb::object parse = G.get("datetime").attr("fromisoformat");
    copy["start_time"] = parse(copy["start_time"]);  // a missing key raises KeyError
    // Gives a borrowed reference, or null when the key is absent. The borrow below takes a
    // reference of its own, so the old value stays alive while its entry in the dict is replaced.
    PyObject *raw_end = PyDict_GetItemString(copy.ptr(), "end_time");
    if (raw_end) {
        nb::object end = nb::borrow(raw_end);
        if (rt::arg_bool(end)) copy["end_time"] = parse(end);
    }
    nb::object args = nb::steal(PyTuple_New(0));
    // The equivalent of cls(**copy): going through `cls` lets a subclass build its own kind of
    // record.
    PyObject *rec = PyObject_Call(cls.ptr(), args.ptr(), copy.ptr());
    if (!rec) rt::throw_current();
    return nb::steal(rec);
}

// ---------------------------------------------------------------- SessionManager

static void manager_init(nb::handle self, nb::handle bot_id, nb::handle log_dir) {
    // The id becomes a directory name, so its type and form are checked before a path is built or
    // anything is created.
    check_text("bot_id", bot_id);
    rt::check_path_id("bot_id", bot_id, true);
    nb::object bot_dir = rt::import("pathlib").attr("Path")(log_dir).attr("__truediv__")(bot_id);
    bot_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::setattr(self, "bot_id", bot_id);
    // The attribute holds the bot's own directory, not the argument: "logs" and bot "b1" give
    // logs/b1. Every other path of the manager derives from it.
    nb::setattr(self, "log_dir", bot_dir);
    nb::setattr(self, "sessions_file", bot_dir.attr("__truediv__")("sessions.jsonl"));
    nb::setattr(self, "active_pointer", bot_dir.attr("__truediv__")("active_session.json"));
    // Nothing is read at construction. start_session or get_active_session fills this in later.
    nb::setattr(self, "current_session", nb::none());
}

// The id is checked before it is joined to the path, so each caller in this class that builds a
// session path gets the check with it.
static nb::object get_session_dir(nb::handle self, nb::handle session_id) {
    check_session_id(session_id);
    return self.attr("log_dir").attr("__truediv__")(session_id);
}

static nb::object pretty(nb::handle obj) { return json().attr("dumps")(obj, "indent"_a = 2); }

// Without an indent, json.dumps puts out a single line, and line breaks inside strings are
// escaped. One record is therefore one physical line, which get_all_sessions relies on when it
// splits the file.
static nb::object registry_line(nb::handle record) {
    nb::object line = json().attr("dumps")(record);
    return nb::steal(PyUnicode_Concat(line.ptr(), nb::str("\n").ptr()));
}

// The steps go from detail to pointer: directory, session_info.json, registry line, active
// pointer, and `current_session` last. If one of the writes raises, the manager keeps its previous
// current session, and the pointer does not name a session whose info file has not been written.
static nb::object start_session(nb::handle self, nb::handle mode, nb::handle initial_cash, nb::handle symbols,
                                nb::handle config) {
    // All the arguments are checked before the first directory or file is touched, so a wrong type
    // leaves nothing behind on disk.
    check_text("mode", mode);
    double cash = rt::arg_float("initial_cash", initial_cash);
    if (!PyList_Check(symbols.ptr())) rt::raise_arg_type("symbols", "list", symbols);
    if (!config.is_none() && !PyDict_Check(config.ptr())) rt::raise_arg_type("config", "dict", config);

    nb::object now = utc_now();
    nb::object stamp = now.attr("strftime")("%Y%m%d_%H%M%S");
    // The id is the UTC stamp down to the second, an underscore and the first eight hex digits of
    // a random UUID. The digits tell apart sessions started within the same second, and the
    // leading stamp makes directory names sort by start time.
    std::string id = rt::shown_text(stamp) + "_" +
                     rt::str_of(G.get("uuid").attr("uuid4")()).substr(0, 8);
    nb::object session_id = nb::str(id.data(), id.size());
    // None and an empty dict both become a new empty dict. A filled config is handed to the record
    // as the same object, without a copy being made here.
    nb::object settings = (!config.is_none() && rt::arg_bool(config)) ? nb::borrow(config) : nb::dict();
    // The arguments are positional and have to follow the field order given to make_dataclass
    // below; the None is the end_time of a session still open.
    nb::object record = G.get(kSession)(session_id, self.attr("bot_id"), now, nb::none(), mode, cash, symbols,
                                        settings);

    nb::object session_dir = self.attr("get_session_dir")(session_id);
    session_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    progress("Created session directory: ", session_dir);

    nb::object info_file = session_dir.attr("__truediv__")(kInfoFile);
    // Converted once and written twice, so session_info.json and the registry line hold the same
    // values.
    nb::object as_dict = record.attr("to_dict")();
    rt::atomic_write_text(info_file, pretty(as_dict));
    progress("Wrote session info: ", info_file);

    nb::object registry = self.attr("sessions_file");
    rt::append_text(registry, registry_line(as_dict));
    progress("Appended to sessions registry: ", registry);

    // The pointer holds just the id and the time of the update. get_active_session uses the id to
    // find the info file, where the full record is.
    nb::dict pointer;
    pointer["session_id"] = session_id;
    pointer["updated_at"] = now.attr("isoformat")();
    nb::object pointer_file = self.attr("active_pointer");
    rt::atomic_write_text(pointer_file, pretty(pointer));
    progress("Updated active session pointer: ", pointer_file);

    nb::setattr(self, "current_session", record);
    return record;
}

// Changes the current record in place and writes it out again. `current_session` stays set and the
// pointer file is left alone, so a second call stamps a later end and appends one more line.
static void end_session(nb::handle self) {
    nb::object current = self.attr("current_session");
    if (current.is_none()) return;
    nb::setattr(current, "end_time", utc_now());
    nb::object as_dict = current.attr("to_dict")();
    nb::object info_file =
        self.attr("get_session_dir")(current.attr("session_id")).attr("__truediv__")(kInfoFile);
    rt::atomic_write_text(info_file, pretty(as_dict));
    // The start line is not edited; a second line with the same id is appended. get_all_sessions
    // lets the later line win, which is how the end instant shows up there.
    rt::append_text(self.attr("sessions_file"), registry_line(as_dict));
}

// Answers from memory when it can; otherwise it follows the pointer to the info file and remembers
// the result. end_time is not looked at, so a session that has already ended is restored as well.
static nb::object get_active_session(nb::handle self) {
    nb::object current = self.attr("current_session");
    if (!current.is_none()) return current;
    nb::object pointer_file = self.attr("active_pointer");
    if (!rt::arg_bool(pointer_file.attr("exists")())) return nb::none();
    nb::object loads = json().attr("loads");
    nb::object record;
    try {
        nb::object pointer = loads(rt::read_text(pointer_file));
        nb::object session_id = pointer.attr("get")("session_id");
        // A pointer without an id, or with an empty one, counts as no active session.
        if (!rt::arg_bool(session_id)) return nb::none();
        // An id that would leave the bot directory names no session of this bot.
        if (PyUnicode_Check(session_id.ptr()) && !safe_session_id(session_id)) return nb::none();
        // A truthy id that is not text passes the test above and reaches get_session_dir, where
        // check_session_id raises.
        nb::object info_file = self.attr("get_session_dir")(session_id).attr("__truediv__")(kInfoFile);
        if (!rt::arg_bool(info_file.attr("exists")())) return nb::none();
        record = G.get(kSession).attr("from_dict")(loads(rt::read_text(info_file)));
    } catch (nb::python_error &e) {
        // FileNotFoundError is listed although exists() was asked before: either file can vanish
        // between that question and the read. Broken JSON and a missing key also count as no
        // session, while other errors go on to the caller.
        if (e.matches(json().attr("JSONDecodeError")) || e.matches(PyExc_KeyError) ||
            e.matches(PyExc_FileNotFoundError))
            return nb::none();
        throw;
    }
    // The id inside the info file can differ from the one in the pointer. It is checked too
    // because end_session later builds a path from the record's own id.
    if (!safe_session_id(record.attr("session_id"))) return nb::none();
    nb::setattr(self, "current_session", record);
    return record;
}

static nb::list get_all_sessions(nb::handle self) {
    nb::object registry = self.attr("sessions_file");
    nb::list out;
    if (!rt::arg_bool(registry.attr("exists")())) return out;
    nb::object content;
    try {
        content = rt::read_text(registry);
    } catch (nb::python_error &e) {
        // The registry can disappear between exists() and the read; the result is then the same
        // empty list as for a bot without sessions.
        if (e.matches(PyExc_FileNotFoundError)) return out;
        throw;
    }
    nb::object loads = json().attr("loads"), decode_error = json().attr("JSONDecodeError");
    nb::object from_dict = G.get(kSession).attr("from_dict");
    // The last valid line of each id wins, placed where that line stands.
    std::vector<nb::object> kept;
    nb::dict position;  // session id -> index in `kept`
    // read_text already turned every line ending into "\n" (universal newlines).
    for (nb::handle raw : nb::borrow<nb::list>(content.attr("split")("\n"))) {
        nb::object line = raw.attr("strip")();
        // Skips blank lines, including the empty piece that split leaves after the final line
        // break.
        if (!rt::arg_bool(line)) continue;
        nb::object record;
        try {
            record = from_dict(loads(line));
        } catch (nb::python_error &e) {
            // A line that is not JSON, lacks a key or does not fit the record class is passed
            // over, so one bad line does not hide the others.
            if (e.matches(decode_error) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)) continue;
            throw;
        }
        nb::object session_id = record.attr("session_id");
        if (!safe_session_id(session_id)) continue;  // a bad id counts as no session
        // The earlier record of the same id is emptied, not erased, so the indexes stored for
        // other ids stay valid. Lines A, B, A leave (empty, B, A) with A at index 2. This has to
        // happen before the index is overwritten.
        if (position.contains(session_id)) kept[nb::cast<size_t>(position[session_id])] = nb::object();
        // The size before the push is the index that the new record is about to take.
        position[session_id] = kept.size();
        kept.push_back(record);
    }
    for (auto &r : kept)
        if (r.is_valid()) out.append(r);
    // Compares the parsed datetimes, not their text. Python's sort is stable even in reverse, so
    // sessions with equal start instants keep the order of their lines in the registry.
    out.attr("sort")("key"_a = rt::import("operator").attr("attrgetter")("start_time"), "reverse"_a = true);
    return out;
}

// The first of get_all_sessions(), whatever sequence an override returns.
static nb::object get_latest_session(nb::handle self) {
    nb::object all = self.attr("get_all_sessions")();
    // An empty result gives None before the index is used, since item 0 would not exist.
    if (!rt::arg_bool(all)) return nb::none();
    return all[nb::int_(0)];
}

}  // namespace talvex::daybook

NB_MODULE(daybook, m) {
    using namespace talvex;
    using namespace talvex::daybook;
    m.doc() = "Trading session records of a bot: the sessions.jsonl registry, the active_session.json pointer and "
              "each session's session_info.json under <log_dir>/<bot_id>/.";
    // Comes first so that the names set on the module below can be found by the functions through
    // G.
    G.bind(m);
    nb::object dt = rt::import("datetime");
    // The class is stored under this name, not the datetime module: the functions above call now
    // and fromisoformat directly on it.
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("uuid") = rt::import("uuid");

    nb::object typing = rt::import("typing");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, float_t = (PyObject *)&PyFloat_Type;
    nb::object datetime_t = dt.attr("datetime");
    nb::dict ns;
    ns["__doc__"] = "Represents a single trading session with metadata.";
    ns["to_dict"] = rt::signed_method(kModule, kSession, "to_dict",
                                      "The record as a dict in field order, instants as ISO 8601 text.", {"self"},
                                      1, nb::tuple(), session_to_dict, "self"_a);
    // Wrapped as a classmethod, so the class it is called on arrives as `cls`.
    ns["from_dict"] = rt::classmethod(rt::signed_method(
        kModule, kSession, "from_dict", "A record from its dict form; the ISO instants are parsed back.",
        {"cls", "data"}, 2, nb::tuple(), session_from_dict, "cls"_a, "data"_a.none()));
    // The order of the fields matters twice: start_session passes its values by position, and
    // to_dict writes its keys in this order.
    m.attr(kSession) = rt::make_dataclass(
        kModule, kSession,
        {rt::field("session_id", str_t), rt::field("bot_id", str_t), rt::field("start_time", datetime_t),
         rt::field("end_time", typing.attr("Optional")[datetime_t]), rt::field("mode", str_t),
         rt::field("initial_cash", float_t), rt::field("symbols", typing.attr("List")[str_t]),
         rt::field("config", typing.attr("Dict")[nb::make_tuple(str_t, typing.attr("Any"))])},
        ns);

    nb::dict mns;
    mns["__doc__"] = "Manages trading sessions for a bot:\n"
                     "- creates a session on bot start-up,\n"
                     "- records session metadata to sessions.jsonl,\n"
                     "- updates active_session.json with the current session id,\n"
                     "- provides session directory paths for telemetry.";
    mns["__init__"] = rt::signed_method(kModule, kManager, "__init__",
                                        "Work in <log_dir>/<bot_id>, creating it with its parents.",
                                        {"self", "bot_id", "log_dir"}, 3, nb::tuple(), manager_init,
                                     "self"_a, "bot_id"_a.none(), "log_dir"_a.none());
    // Four of the five names are required; `config` alone has a default, None, which start_session
    // turns into an empty dict.
    mns["start_session"] = rt::signed_method(
        kModule, kManager, "start_session",
        "Start a new session: create its directory, write session_info.json, append to the registry and point "
        "active_session.json at it. Returns the new TradingSession.",
        {"self", "mode", "initial_cash", "symbols", "config"}, 4, nb::make_tuple(nb::none()), start_session, "self"_a, "mode"_a.none(), "initial_cash"_a.none(), "symbols"_a.none(),
        "config"_a.none() = nb::none());
    mns["end_session"] = rt::signed_method(
        kModule, kManager, "end_session",
        "Stamp the end instant on the current session, rewrite its session_info.json and append it to the "
        "registry; does nothing without a current session.",
        {"self"}, 1, nb::tuple(), end_session, "self"_a);
    mns["get_active_session"] = rt::signed_method(
        kModule, kManager, "get_active_session",
        "The current session, else the one named by active_session.json (which then becomes current), else None.",
        {"self"}, 1, nb::tuple(), get_active_session, "self"_a);
    mns["get_all_sessions"] = rt::signed_method(
        kModule, kManager, "get_all_sessions",
        "Every session of the registry, one per id (its last line), newest start first.", {"self"}, 1,
        nb::tuple(), get_all_sessions,
        "self"_a);
    mns["get_session_dir"] = rt::signed_method(kModule, kManager, "get_session_dir",
                                               "<bot directory>/<session_id>; nothing is created.",
                                               {"self", "session_id"}, 2, nb::tuple(), get_session_dir,
                                            "self"_a, "session_id"_a.none());
    mns["get_latest_session"] = rt::signed_method(kModule, kManager, "get_latest_session",
                                                  "The session with the newest start in the registry, or None.",
                                                  {"self"}, 1, nb::tuple(), get_latest_session, "self"_a);
    m.attr(kManager) = rt::make_class(kModule, kManager, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                                      mns);
    // Limits a star import to the two classes, leaving out datetime, timezone and uuid, which are
    // also attributes of the module.
    m.attr("__all__") = nb::make_tuple(kSession, kManager);
}
