// A bot's paper account kept between runs: one JSON file per user id and bot
// id (user_data/accounts/<user_id>-<bot_id>.json) holding cash, positions,
// equity, the time of the last save, an optional backend account id and the
// capital the account started with. The manager keeps nothing in memory:
// every operation reads or writes the file. Saves replace the file
// atomically, so a failed save leaves the previous account whole.
#include "rt/atomic_file.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <iterator>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::mockledger {
// These names are handed to the class and method builders in the module init, and kState also
// fetches the record class at run time, so a rename here must match what the module exports.
constexpr const char *kModule = "talvex.trader_core.execution.mockledger";
constexpr const char *kState = "PaperAccountState";
constexpr const char *kManager = "PaperAccountManager";
// Field order of the record, used for both to_dict and the JSON file. The save path pairs this
// array with a list of values by index, so a new field has to be inserted at the same place in
// both, and in the dataclass field list of the module init.
constexpr const char *kFields[] = {"user_id", "bot_id",      "cash",       "positions",
                                   "equity",  "last_update", "account_id", "initial_capital"};
// Bound to the module at import. The log and clock helpers and the record class are fetched
// through it by name, so they must be attributes of the module before the functions here run.
rt::Globals G;

// "{}".format(...) of a message template, as an f-string would render it.
template <typename... Args>
static nb::object text(const char *tmpl, Args &&...args) {
    // Only the template is parsed for braces. A path or error text containing "{" is inserted as
    // it is, while a literal brace in a template has to be doubled.
    return nb::str(tmpl).attr("format")(std::forward<Args>(args)...);
}

static void log_line(nb::handle line) { G.get("log_line")(line); }

// The clock comes from the host's now_tz, so the stored stamp follows whatever time zone that
// function uses.
static nb::object now_iso() { return G.get("now_tz")().attr("isoformat")(); }

// A number argument as a float; None passes through when allowed.
static nb::object float_arg(const char *name, nb::handle h, bool allow_none = false) {
    if (allow_none && h.is_none()) return nb::none();
    return nb::float_(rt::arg_float(name, h));
}

static void check_text(const char *name, nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) rt::raise_arg_type(name, "str", h);
}

// ---------------------------------------------------------------- PaperAccountState

static nb::dict state_to_dict(nb::handle self) {
    // Positions is a dict of dicts, so a shallow copy would still share the inner ones. With deep
    // copies the caller can edit the result without changing the record.
    nb::object deepcopy = rt::import("copy").attr("deepcopy");
    nb::dict out;
    for (const char *name : kFields) out[name] = deepcopy(self.attr(name));
    return out;
}

static nb::object state_from_dict(nb::handle cls, nb::handle data) {
    if (!PyDict_Check(data.ptr())) rt::raise_arg_type("data", "dict", data);
    nb::object args = nb::steal(PyTuple_New(0));
    // The dict is passed as the keyword arguments of the class. Its keys must therefore be
    // constructor parameter names: a missing required field surfaces as the constructor's own
    // error, while account_id and initial_capital fall back to None. Calling cls rather than a
    // fixed class lets a subclass build its own type.
    PyObject *rec = PyObject_Call(cls.ptr(), args.ptr(), data.ptr());
    if (!rec) rt::throw_current();
    return nb::steal(rec);
}

// ---------------------------------------------------------------- PaperAccountManager

static void manager_init(nb::handle self, nb::handle user_id, nb::handle bot_id, nb::handle data_dir,
                         nb::handle default_cash) {
    // All argument checks come before the directory is made, so a refused id or default_cash
    // leaves nothing behind on disk. The type checks precede the path checks, which work on text.
    check_text("user_id", user_id);
    check_text("bot_id", bot_id);
    nb::object cash = float_arg("default_cash", default_cash);
    // The ids become part of a file name inside data_dir.
    rt::check_path_id("user_id", user_id, false);
    rt::check_path_id("bot_id", bot_id, false);
    nb::object dir = rt::import("pathlib").attr("Path")(data_dir);

    nb::setattr(self, "user_id", user_id);
    nb::setattr(self, "bot_id", bot_id);
    nb::setattr(self, "data_dir", dir);
    // An existing directory is accepted, so several managers can share one data_dir, each with its
    // own file.
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // With both ids left at "default" the file is default-default.json.
    nb::object name = text("{}-{}.json", user_id, bot_id);
    nb::setattr(self, "account_file", dir.attr("__truediv__")(name));
    nb::setattr(self, "default_cash", cash);
}

// What a stored account must hold for the engine to restore it.
static void check_loaded(nb::handle rec) {
    nb::object cash = rec.attr("cash");
    PyObject *c = cash.ptr();
    // Python's bool is a subclass of int, so a JSON true would pass PyLong_Check; it is ruled out
    // first. Whole numbers are accepted beside floats, because hand-written JSON may hold 1000
    // rather than 1000.0.
    if (PyBool_Check(c) || !(PyLong_Check(c) || PyFloat_Check(c)))
        rt::raise_type_error("cash must be a number, not " + rt::py_type_name(c));
    // Only the outer container is checked. The quantities and costs inside each position are not
    // looked at here.
    nb::object positions = rec.attr("positions");
    if (!PyDict_Check(positions.ptr()))
        rt::raise_type_error("positions must be a dict, not " + rt::py_type_name(positions));
}

static nb::object load_account(nb::handle self) {
    nb::object file = self.attr("account_file");
    // No file is the normal state before the first save, so it returns None without a log line,
    // unlike the failures below.
    if (!rt::arg_bool(file.attr("exists")())) return nb::none();
    nb::object rec;
    // Reading, parsing, building and checking share one try block, so a Python error in any of
    // them gives the same outcome: a warning and None. The caller cannot tell a damaged file from
    // an absent one except by the log.
    try {
        nb::object data = rt::import("json").attr("loads")(rt::read_text(file));
        rec = G.get(kState).attr("from_dict")(data);
        check_loaded(rec);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        log_line(text("[WARN] Failed to load account state from {}: {}", file, e.value()));
        return nb::none();
    }
    // A file that was copied or renamed from another bot parses without trouble, so the bot_id
    // inside it must equal this manager's before the record is handed out. The user_id is not
    // compared.
    nb::object stored = rec.attr("bot_id"), own = self.attr("bot_id");
    if (stored.not_equal(own)) {
        log_line(text("[WARN] Loaded account state has bot_id={}, expected {}. State mismatch - returning None.",
                      stored, own));
        return nb::none();
    }
    return rec;
}

static void save_account(nb::handle self, nb::handle cash, nb::handle positions, nb::handle equity,
                         nb::handle account_id, nb::handle initial_capital) {
    // Wrong argument types raise to the caller before the file is read or written. Only the
    // serialising and writing further down turn errors into a log line.
    nb::object cash_f = float_arg("cash", cash);
    if (!PyDict_Check(positions.ptr())) rt::raise_arg_type("positions", "dict", positions);
    nb::object equity_f = float_arg("equity", equity);
    if (!account_id.is_none()) check_text("account_id", account_id);
    nb::object capital = float_arg("initial_capital", initial_capital, true);

    nb::object existing = nb::none();
    // The old file is read only when the caller gave no capital. Going through the attribute means
    // a subclass's load_account is used. If that returns None, there is nothing to carry over and
    // the field is written as null.
    if (capital.is_none()) {
        nb::object rec = self.attr("load_account")();
        if (!rec.is_none()) existing = rec.attr("initial_capital");
    }
    nb::object kept = (!capital.is_none() && rt::arg_bool(capital)) ? capital : existing;
    // The record's dict form, built directly: a fresh record would only be
    // deep-copied again to be serialised.
    nb::object values[] = {self.attr("user_id"), self.attr("bot_id"), cash_f, nb::borrow(positions), equity_f,
                           now_iso(), nb::borrow(account_id), kept};
    nb::dict doc;
    // Insertion order decides the key order in the JSON, so the file lists its keys as kFields
    // does.
    for (size_t i = 0; i < std::size(kFields); ++i) doc[kFields[i]] = values[i];

    nb::object file = self.attr("account_file");
    try {
        // The JSON text is complete before the writer is called, so positions that cannot be
        // serialised are caught and logged without the file being touched.
        rt::atomic_write_text(file, rt::import("json").attr("dumps")(doc, "indent"_a = 2));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(text("[WARN] Failed to save account state to {}: {}", file, e.value()));
    }
}

static nb::object reset_account(nb::handle self, nb::handle initial_cash) {
    // None has to survive the conversion here, because it selects default_cash on the next line; a
    // given amount becomes a float.
    nb::object cash = float_arg("initial_cash", initial_cash, true);
    if (cash.is_none()) cash = self.attr("default_cash");
    // Cash, equity and starting capital are all the same amount, since an account without
    // positions is worth its cash. The record gets its own empty dict, separate from the one being
    // saved. Its time stamp is also its own: the save takes a second one, which may be slightly
    // later.
    nb::object rec = G.get(kState)("user_id"_a = self.attr("user_id"), "bot_id"_a = self.attr("bot_id"),
                                   "cash"_a = cash, "positions"_a = nb::dict(), "equity"_a = cash,
                                   "last_update"_a = now_iso(), "account_id"_a = nb::none(),
                                   "initial_capital"_a = cash);
    // The capital is passed explicitly because a None would make save_account carry over the
    // starting capital of the account being replaced.
    self.attr("save_account")(cash, nb::dict(), cash, "initial_capital"_a = cash);
    // The amount is printed with thousands separators and no decimals: 1000000.0 appears as
    // 1,000,000.
    log_line(text("[INFO] Reset paper account for {}/{}: cash={:,.0f}", self.attr("user_id"), self.attr("bot_id"),
                  cash));
    return rec;
}

static nb::dict get_account_summary(nb::handle self) {
    // None stands for a missing file, an unreadable one or one of another bot, so all three are
    // summarised as a fresh account: default_cash as both cash and equity, no positions, and
    // exists set to False. There is no last_update key in that case, so callers should test exists
    // before reading it.
    nb::object rec = self.attr("load_account")();
    nb::dict out;
    out["user_id"] = rec.is_none() ? self.attr("user_id") : rec.attr("user_id");
    if (rec.is_none()) {
        nb::object cash = self.attr("default_cash");
        out["cash"] = cash;
        out["positions"] = nb::dict();
        out["equity"] = cash;
        out["exists"] = false;
    } else {
        for (const char *name : {"cash", "positions", "equity", "last_update"}) out[name] = rec.attr(name);
        out["exists"] = true;
    }
    return out;
}

}  // namespace talvex::mockledger

NB_MODULE(mockledger, m) {
    using namespace talvex;
    using namespace talvex::mockledger;
    m.doc() = "Paper account store: one JSON file per user and bot with cash, positions, equity, the last save "
              "time, a backend account id and the initial capital.";
    // Binding comes first, then the host's two helpers are placed on the module under the names
    // that log_line and now_iso look up.
    G.bind(m);
    nb::object host = rt::import("talvex.trader_core.utils");
    m.attr("log_line") = host.attr("log_line");
    m.attr("now_tz") = host.attr("now_tz");

    nb::object typing = rt::import("typing");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, float_t = (PyObject *)&PyFloat_Type;
    // Builds the annotation Dict[str, Dict[str, float]]: symbol to a dict of named numbers.
    nb::object positions_t = typing.attr("Dict")[nb::make_tuple(
        str_t, typing.attr("Dict")[nb::make_tuple(str_t, float_t)])];
    nb::object opt_str = typing.attr("Optional")[str_t], opt_float = typing.attr("Optional")[float_t];

    nb::dict ns;
    ns["__doc__"] = "Paper account of one user's bot: cash, positions {symbol: {\"qty\", \"avg_cost\"}}, equity, "
                    "the exchange-time ISO text of the last save, the backend account id and the initial capital.";
    // In these signed_method calls the number after the parameter names counts the required ones,
    // and the tuple holds the defaults for the rest, in order. Here self is the only parameter, so
    // the tuple is empty.
    ns["to_dict"] = rt::signed_method(kModule, kState, "to_dict",
                                      "A new dict of the eight fields in field order, holding deep copies.",
                                      {"self"}, 1, nb::tuple(), state_to_dict, "self"_a);
    ns["from_dict"] = rt::classmethod(rt::signed_method(
        kModule, kState, "from_dict",
        "A record built from a dict of field values (account_id and initial_capital may be missing).",
        {"cls", "data"}, 2, nb::tuple(), state_from_dict, "cls"_a, "data"_a.none()));
    // The two optional fields come last because a dataclass refuses a field without a default
    // after one that has one. The names must cover kFields, since to_dict reads each of those as
    // an attribute.
    m.attr(kState) = rt::make_dataclass(
        kModule, kState,
        {rt::field("user_id", str_t), rt::field("bot_id", str_t), rt::field("cash", float_t),
         rt::field("positions", positions_t), rt::field("equity", float_t), rt::field("last_update", str_t),
         rt::field("account_id", opt_str, nb::none()), rt::field("initial_capital", opt_float, nb::none())},
        ns);

    nb::dict mns;
    mns["__doc__"] = "Loads and saves one bot's paper account in <data_dir>/<user_id>-<bot_id>.json; keeps nothing "
                     "in memory between calls.";
    // The defaults appear twice, once for the visible signature and once for the binding, and have
    // to be changed together. Marking the arguments with none() lets a None reach manager_init,
    // whose own checks then report it.
    mns["__init__"] = rt::signed_method(
        kModule, kManager, "__init__",
        "Create the store (and data_dir with its parents). Ids must be text without '/' or NUL.",
        {"self", "user_id", "bot_id", "data_dir", "default_cash"}, 1,
        nb::make_tuple("default", "default", "user_data/accounts", 1000000.0), manager_init, "self"_a, "user_id"_a.none() = "default", "bot_id"_a.none() = "default",
        "data_dir"_a.none() = "user_data/accounts", "default_cash"_a.none() = 1000000.0);
    mns["load_account"] = rt::signed_method(
        kModule, kManager, "load_account",
        "The stored account, or None when there is no file, it cannot be read, or it belongs to another bot.",
        {"self"}, 1, nb::tuple(), load_account, "self"_a);
    // Six parameters: self, cash, positions and equity are required, and the two Nones in the
    // tuple belong to account_id and initial_capital.
    mns["save_account"] = rt::signed_method(
        kModule, kManager, "save_account",
        "Replace the account file atomically. Without an initial capital the stored one is kept. A failed write "
        "is logged, not raised.",
        {"self", "cash", "positions", "equity", "account_id", "initial_capital"}, 4,
        nb::make_tuple(nb::none(), nb::none()), save_account, "self"_a, "cash"_a.none(), "positions"_a.none(), "equity"_a.none(),
        "account_id"_a.none() = nb::none(), "initial_capital"_a.none() = nb::none());
    mns["reset_account"] = rt::signed_method(
        kModule, kManager, "reset_account",
        "Start the account over with initial_cash (default_cash when None) and no positions; returns the record.",
        {"self", "initial_cash"}, 1, nb::make_tuple(nb::none()), reset_account, "self"_a, "initial_cash"_a.none() = nb::none());
    mns["get_account_summary"] = rt::signed_method(
        kModule, kManager, "get_account_summary",
        "user_id, cash, positions, equity (and last_update when stored) plus \"exists\".", {"self"}, 1,
        nb::tuple(), get_account_summary,
        "self"_a);
    m.attr(kManager) = rt::make_class(kModule, kManager, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                                      mns);
    // The host helpers also sit on the module but are left out here, so a star import brings in
    // only the two classes.
    m.attr("__all__") = nb::make_tuple(kState, kManager);
}
