// Rebuilds, from one bot's log directory, the state the dashboard shows for
// that bot: equity curve, trades, latest positions and prices, and a snapshot
// in the dashboard's own shape. Reads only; never creates, changes or locks a
// file, and logs nothing.
//
// The files may be appended to by a running engine while they are read: a
// last line that is only partly written (cut JSON, or a UTF-8 character cut
// in two at the end of the file) is skipped, so the result ends at the last
// complete record. Bytes that are not UTF-8 anywhere else raise.
#include <Python.h>

#include <cerrno>
#include <functional>

#include "core/fileio.hpp"
#include "rt/fspath.hpp"
#include "rt/mapget.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::replayview {
constexpr const char *kModule = "talvex.dashboard.replayview";
constexpr const char *kClass = "SessionStateLoader";

// ---------------------------------------------------------------- paths

using rt::fs_path;
using rt::raise_os_error;

static std::string join(nb::handle dir, const char *name) {
    std::string p = fs_path(dir);
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

static bool exists(const std::string &path) {
    return rt::without_gil([&] { return core::fileio::exists(path.c_str()); });
}

// An id that names a directory of its own: exactly a text (which may hold
// undecoded file-name bytes), without separator or NUL, not empty, "." or "..".
static void check_path_id(const char *name, nb::handle id) {
    if (!PyUnicode_CheckExact(id.ptr())) rt::raise_arg_type(name, "str", id);
    rt::check_path_id(name, id, true);
}

// ---------------------------------------------------------------- reading

// The bytes of a file; nothing when it is missing or vanished before it
// could be opened. Any other failure is raised as the matching OSError.
static std::optional<std::string> read_bytes(const std::string &path) {
    std::string data;
    int err = rt::without_gil([&]() -> int {
        if (!core::fileio::exists(path.c_str())) return ENOENT;
        return core::fileio::read_file(path.c_str(), data);
    });
    if (err == ENOENT) return std::nullopt;
    if (err) raise_os_error(err, path);
    return data;
}

static bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Decode UTF-8 text. A character cut off by the end of the data is a write
// interrupted mid-character: the unfinished last line is dropped. Any other
// invalid byte is text that is not UTF-8 and raises UnicodeDecodeError.
static nb::object decode(std::string_view data) {
    Py_ssize_t consumed = 0;
    PyObject *s = PyUnicode_DecodeUTF8Stateful(data.data(), (Py_ssize_t)data.size(), "strict", &consumed);
    if (!s) rt::throw_current();
    if ((size_t)consumed == data.size()) return nb::steal(s);
    Py_DECREF(s);
    size_t last_end = data.substr(0, (size_t)consumed).find_last_of("\r\n");
    size_t keep = last_end == std::string_view::npos ? 0 : last_end + 1;
    s = PyUnicode_DecodeUTF8(data.data(), (Py_ssize_t)keep, "strict");
    if (!s) rt::throw_current();
    return nb::steal(s);
}

// json.loads(text), or nothing when the text is not valid JSON.
static std::optional<nb::object> parse_json(nb::handle loads, nb::handle text) {
    PyObject *v = PyObject_CallOneArg(loads.ptr(), text.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_current();
    PyErr_Clear();
    return std::nullopt;
}

// Python's str.strip() white space within ASCII.
static bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Read a JSON Lines file: each non-blank line that parses is handed to
// `each`; blank and malformed lines are skipped. Lines end at LF, CR LF or
// CR, as in Python's text mode. Returns false when the file is missing.
static bool read_json_lines(const std::string &path, const std::function<void(nb::object)> &each) {
    std::optional<std::string> data = read_bytes(path);
    if (!data) return false;
    nb::object loads = rt::import("json").attr("loads");
    std::string_view all(*data);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = pos;
        while (end < all.size() && !is_line_end(all[end])) ++end;
        bool terminated = end < all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end;
        if (pos < all.size()) pos += (all[pos] == '\r' && pos + 1 < all.size() && all[pos + 1] == '\n') ? 2 : 1;
        while (!line.empty() && ascii_space((unsigned char)line.front())) line.remove_prefix(1);
        while (!line.empty() && ascii_space((unsigned char)line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        // Only the unfinished last line can end in a character cut in two;
        // any other invalid byte raises.
        Py_ssize_t consumed = 0;
        PyObject *raw = PyUnicode_DecodeUTF8Stateful(line.data(), (Py_ssize_t)line.size(), "strict",
                                                     terminated ? nullptr : &consumed);
        if (!raw) rt::throw_current();
        nb::object text = nb::steal(raw);
        if (!terminated && (size_t)consumed < line.size()) continue;
        if ((unsigned char)line.front() >= 0x80 || (unsigned char)line.back() >= 0x80) {
            text = text.attr("strip")();  // non-ASCII white space at an end
            if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        }
        if (std::optional<nb::object> value = parse_json(loads, text)) each(std::move(*value));
    }
    return true;
}

// A whole-file JSON document: nothing when missing or not valid JSON.
static std::optional<nb::object> read_json_file(const std::string &path) {
    std::optional<std::string> data = read_bytes(path);
    if (!data) return std::nullopt;
    return parse_json(rt::import("json").attr("loads"), decode(*data));
}

// csv.DictReader over the decoded text, with newline translation off.
static std::optional<nb::object> csv_rows(const std::string &path) {
    std::optional<std::string> data = read_bytes(path);
    if (!data) return std::nullopt;
    nb::object stream = rt::import("io").attr("StringIO")(decode(*data), "newline"_a = "");
    return rt::import("csv").attr("DictReader")(stream);
}

using rt::mapping_get;

static nb::object bot_dir(nb::handle self) { return self.attr("log_dir"); }

// ---------------------------------------------------------------- states

static nb::dict last_cycle(nb::handle timestamp) {
    nb::dict d;
    d["timestamp"] = timestamp;
    d["trades"] = nb::list();
    d["batches"] = nb::list();
    d["total_fees"] = 0.0;
    d["avg_slippage_bps"] = 0.0;
    return d;
}

static nb::dict bot_entry(nb::handle self, nb::handle symbols) {
    nb::dict bot;
    bot["id"] = self.attr("bot_id");
    bot["symbols"] = symbols;
    return bot;
}

static nb::dict state(nb::handle session_id, nb::handle info, nb::handle equity, nb::handle trades,
                      nb::handle snapshot) {
    nb::dict d;
    d["session_id"] = session_id;
    d["session_info"] = info;
    d["equity_history"] = equity;
    d["trades"] = trades;
    d["snapshot"] = snapshot;
    return d;
}

static nb::dict empty_state(nb::handle self) {
    nb::list history;
    nb::str blank("");
    nb::dict snap;
    snap["bot"] = bot_entry(self, nb::list());
    snap["status"] = "no_data";
    snap["equity"] = 0.0;
    snap["cash"] = 0.0;
    snap["positions_value"] = 0.0;
    snap["positions"] = nb::list();
    snap["prices"] = nb::dict();
    snap["metrics"] = nb::dict();
    snap["recent_trades"] = nb::list();
    snap["last_cycle"] = last_cycle(blank);
    snap["equity_history"] = history;
    snap["updated_at"] = blank;
    return state(nb::none(), nb::dict(), history, nb::list(), snap);
}

static nb::dict build_latest_snapshot(nb::handle self, nb::handle equity_history, nb::handle positions_snapshot,
                                      nb::handle session_info) {
    if (!PyList_Check(equity_history.ptr())) rt::raise_arg_type("equity_history", "list", equity_history);
    if (!PyDict_Check(positions_snapshot.ptr())) rt::raise_arg_type("positions_snapshot", "dict", positions_snapshot);
    if (!PyDict_Check(session_info.ptr())) rt::raise_arg_type("session_info", "dict", session_info);

    Py_ssize_t n = PyList_GET_SIZE(equity_history.ptr());
    nb::object latest = n ? nb::borrow(PyList_GET_ITEM(equity_history.ptr(), n - 1)) : nb::object(nb::dict());
    nb::object zero = nb::float_(0.0);
    nb::object timestamp = mapping_get(latest, "timestamp", nb::str(""));

    nb::dict snap;
    snap["bot"] = bot_entry(self, mapping_get(session_info, "symbols", nb::list()));
    snap["status"] = "restored";
    snap["equity"] = mapping_get(latest, "equity", zero);
    snap["cash"] = mapping_get(latest, "cash", zero);
    snap["positions_value"] = mapping_get(latest, "positions_value", zero);
    snap["positions"] = mapping_get(positions_snapshot, "positions", nb::list());
    snap["prices"] = mapping_get(positions_snapshot, "prices", nb::dict());
    snap["metrics"] = nb::dict();
    snap["recent_trades"] = nb::list();
    snap["last_cycle"] = last_cycle(timestamp);
    snap["equity_history"] = equity_history;
    snap["updated_at"] = timestamp;
    return snap;
}

static nb::list load_equity_history(nb::handle self, nb::handle session_dir) {
    nb::list points;
    read_json_lines(join(session_dir, "equity_history.jsonl"), [&](nb::object v) { points.append(v); });
    return points;
}

// Every row of the session's trades.csv as a mapping of the header's names to
// cell texts; a file the CSV reader rejects gives no rows at all.
static nb::list load_trades(nb::handle self, nb::handle session_dir) {
    std::optional<nb::object> reader = csv_rows(join(session_dir, "trades.csv"));
    if (!reader) return nb::list();
    try {
        return nb::list(*reader);
    } catch (nb::python_error &e) {
        if (!e.matches(rt::import("csv").attr("Error"))) throw;
        return nb::list();
    }
}

static nb::object load_latest_positions(nb::handle self, nb::handle session_dir) {
    nb::object last;
    read_json_lines(join(session_dir, "positions_snapshot.jsonl"), [&](nb::object v) { last = std::move(v); });
    return last.is_valid() ? last : nb::object(nb::dict());
}

static nb::object load_session_data(nb::handle self, nb::handle session_id) {
    check_path_id("session_id", session_id);
    nb::object session_dir = bot_dir(self) / session_id;
    if (!exists(fs_path(session_dir))) return self.attr("_empty_state")();

    nb::object info = nb::dict();
    if (std::optional<nb::object> parsed = read_json_file(join(session_dir, "session_info.json"))) info = *parsed;
    nb::object equity = self.attr("_load_equity_history")(session_dir);
    nb::object trades = self.attr("_load_trades")(session_dir);
    nb::object positions = self.attr("_load_latest_positions")(session_dir);
    nb::object snapshot = self.attr("_build_latest_snapshot")(equity, positions, info);
    return state(session_id, info, equity, trades, snapshot);
}

// The fallback over the bot-level files written by the file telemetry sink.
static nb::dict load_file_telemetry_data(nb::handle self) {
    nb::object dir = bot_dir(self);
    nb::list trades;
    if (std::optional<nb::object> reader = csv_rows(join(dir, "trades.csv"))) {
        nb::str blank("");
        nb::int_ zero(0);
        try {
            for (nb::handle row : *reader) {
                nb::dict entry;
                entry["timestamp"] = mapping_get(row, "timestamp", blank);
                entry["symbol"] = mapping_get(row, "symbol", blank);
                entry["side"] = mapping_get(row, "side", blank);
                entry["quantity"] = mapping_get(row, "quantity", zero);
                entry["price"] = mapping_get(row, "price", zero);
                entry["pnl_realized"] = mapping_get(row, "realized_pnl", zero);
                entry["commission"] = zero;
                entry["note"] = blank;
                trades.append(entry);
            }
        } catch (nb::python_error &e) {
            // Entries read before the reader gave up are kept.
            if (!e.matches(rt::import("csv").attr("Error"))) throw;
        }
    }

    nb::list points;
    nb::object blank = nb::str(""), zero = nb::float_(0.0);
    read_json_lines(join(dir, "metrics.jsonl"), [&](nb::object v) {
        nb::dict point;
        point["timestamp"] = mapping_get(v, "timestamp", blank);
        point["equity"] = mapping_get(v, "equity", zero);
        point["cash"] = mapping_get(v, "cash", zero);
        point["positions_value"] = mapping_get(v, "positions_value", zero);
        points.append(point);
    });
    nb::object snapshot = self.attr("_build_latest_snapshot")(points, nb::dict(), nb::dict());
    return state(nb::str("file_telemetry"), nb::dict(), points, trades, snapshot);
}

static nb::object load_latest_session(nb::handle self) {
    nb::object dir = bot_dir(self);
    if (std::optional<nb::object> pointer = read_json_file(join(dir, "active_session.json"))) {
        nb::object id = mapping_get(*pointer, "session_id", nb::none());
        if (rt::arg_bool(id)) {
            // An id that would leave the bot directory names no session.
            bool usable = !PyUnicode_Check(id.ptr()) || rt::path_id_ok(id, true);
            if (usable) return self.attr("_load_session_data")(id);
        }
    }
    if (exists(fs_path(dir))) return self.attr("_load_file_telemetry_data")();
    return self.attr("_empty_state")();
}

static nb::list load_all_sessions(nb::handle self, nb::handle limit_) {
    if (!PyIndex_Check(limit_.ptr())) rt::raise_arg_type("limit", "int", limit_);
    Py_ssize_t limit = PyNumber_AsSsize_t(limit_.ptr(), nullptr);
    if (limit == -1 && PyErr_Occurred()) rt::throw_current();

    nb::list pairs;
    nb::set seen;
    nb::object blank = nb::str("");
    bool present = read_json_lines(join(bot_dir(self), "sessions.jsonl"), [&](nb::object entry) {
        nb::object id = mapping_get(entry, "session_id", nb::none());
        if (!rt::arg_bool(id) || seen.contains(id)) return;
        // A text that would leave the bot directory names no session; an id
        // that is not text is refused by _load_session_data if it is kept.
        if (PyUnicode_Check(id.ptr()) && !rt::path_id_ok(id, true)) return;
        pairs.append(nb::make_tuple(mapping_get(entry, "start_time", blank), id));
        seen.add(id);
    });
    nb::list result;
    if (!present) return result;
    pairs.attr("sort")("reverse"_a = true);
    nb::object kept = nb::steal(PySequence_GetSlice(pairs.ptr(), 0, limit));
    if (!kept.is_valid()) rt::throw_current();
    nb::object loader = self.attr("_load_session_data");
    for (nb::handle pair : kept) {
        nb::object st = loader(pair[1]);
        if (rt::arg_bool(st["equity_history"])) result.append(st);
    }
    return result;
}

static void init(nb::handle self, nb::handle bot_id, nb::handle log_dir) {
    check_path_id("bot_id", bot_id);
    nb::object path = rt::import("pathlib").attr("Path")(log_dir) / bot_id;
    nb::setattr(self, "bot_id", bot_id);
    nb::setattr(self, "log_dir", path);
}

}  // namespace talvex::replayview

NB_MODULE(replayview, m) {
    talvex::rt::install_error_texts();
    using namespace talvex;
    using namespace talvex::replayview;
    m.doc() = "Dashboard session-state loader: rebuilds a bot's shown state from its log directory.";

    nb::dict ns;
    ns["__doc__"] =
        "Loads a bot's session state for the dashboard from <log_dir>/<bot_id>/.\n\n"
        "The current session comes from active_session.json; without one, the bot-level trades.csv "
        "and metrics.jsonl are used; without a bot directory the empty state is returned. Every call "
        "reads the files afresh.";
    auto def = [&](const char *name, const char *doc, auto fn, auto... extra) {
        ns[name] = rt::method_doc(kModule, kClass, name, doc, fn, "self"_a, extra...);
    };
    def("__init__", "Keep bot_id (text) and the bot directory <log_dir>/<bot_id>; reads nothing.", init,
        "bot_id"_a.none(), "log_dir"_a.none());
    def("load_latest_session",
        "State of the bot's current session, else the state from the bot files, else the empty state.",
        load_latest_session);
    def("load_all_sessions",
        "States of the `limit` most recent registered sessions (newest first) that have an equity history.",
        load_all_sessions, "limit"_a.none() = 10);
    def("_load_session_data", "Session state of one session directory.", load_session_data, "session_id"_a.none());
    def("_load_equity_history", "Every parsed line of the session's equity_history.jsonl, in file order.",
        load_equity_history, "session_dir"_a.none());
    def("_load_trades", "Rows of the session's trades.csv as mappings of cell texts.", load_trades,
        "session_dir"_a.none());
    def("_load_latest_positions", "Last parsed line of positions_snapshot.jsonl, or an empty dict.",
        load_latest_positions, "session_dir"_a.none());
    def("_build_latest_snapshot", "The dashboard snapshot from an equity history, positions snapshot and session info.",
        build_latest_snapshot, "equity_history"_a.none(), "positions_snapshot"_a.none(), "session_info"_a.none());
    def("_load_file_telemetry_data", "Session state rebuilt from the bot-level trades.csv and metrics.jsonl.",
        load_file_telemetry_data);
    def("_empty_state", "The fixed state of a bot without any data.", empty_state);

    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(), ns);
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
