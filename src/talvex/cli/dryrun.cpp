// talvex-paper: one paper-trading run of a registered strategy template over
// a list of PSX symbols, from the terminal.
//
// main() parses the options, builds the template strategy from
// BUILTIN_STRATEGIES with the optional JSON configuration, chooses the
// metrics and trades CSV paths, and runs Trader.run_dryrun; it ends with the
// run's strategy evaluations and how many failed, and answers the exit
// status (0: ended or interrupted, 1: the run failed, or its strategy failed
// on every evaluation it had). Option errors end as the parser's own do, with
// status 2; a refusal to start (a template's or the facade's check, a symbol
// the market data service does not list) ends with one
// "talvex-paper: error: ..." line and status 1. Neither shows a traceback.
// Ctrl-C and SIGTERM stop the command cleanly (status 0) from the moment the
// talvex-paper script starts loading this module, and a hang-up of its
// terminal stops a running session the same way (Trader.run_dryrun); its
// console lines go through the shared console writer, so a terminal or pipe
// that is gone never turns the close of a run into a failure. The console
// script calls main() and exits with its status.
#include "rt/argkinds.hpp"
#include "rt/console.hpp"
#include "rt/import_fallback.hpp"
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"
#include "rt/signals.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::dryrun {

constexpr const char *kModule = "talvex.cli.dryrun";

rt::Globals G;

[[noreturn]] static void raise_argument_type_error(nb::handle message, nb::handle cause = nb::handle()) {
    rt::raise(G.get("argparse").attr("ArgumentTypeError"), message, cause);
}

// The registry names in ascending order.
static nb::object template_names() {
    return rt::import("builtins").attr("sorted")(G.get("BUILTIN_STRATEGIES"));
}

// ---------------------------------------------------------------- option values

// An amount of money above zero (options --capital and --position-notional).
static nb::object positive_amount(nb::handle text) {
    nb::object value;
    try {
        value = nb::float_(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_argument_type_error(rt::format_text("invalid float value: %R", text.ptr()));
    }
    double v = PyFloat_AS_DOUBLE(value.ptr());
    if (!(v > 0.0)) raise_argument_type_error(rt::format_text("must be greater than 0, got %R", text.ptr()));
    if (std::isinf(v)) raise_argument_type_error(rt::format_text("must be a finite amount, got %R", text.ptr()));
    return value;
}

// A whole number of at least 1, `unit` naming what it counts.
static nb::object at_least_one(nb::handle text, const char *unit) {
    nb::object value;
    try {
        value = nb::int_(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_argument_type_error(rt::format_text("invalid int value: %R", text.ptr()));
    }
    if (value < nb::int_(1)) raise_argument_type_error(rt::format_text("must be at least 1 %s, got %R", unit, text.ptr()));
    return value;
}

// A cycle of at least one minute (option --cycle-minutes).
static nb::object cycle_length(nb::handle text) { return at_least_one(text, "minute"); }

// A limit of at least one cycle (option --max-cycles); the engine itself
// takes a limit below one as "run one cycle", which no one means here.
static nb::object cycle_limit(nb::handle text) { return at_least_one(text, "cycle"); }

// The API token (option --token), as given; one of white space only is none.
// The text itself never appears in a message.
static nb::object api_token(nb::handle text) {
    rt::arg_str("text", text);
    if (rt::length(text.attr("strip")()) == 0)
        raise_argument_type_error(nb::str("must not be empty: give the API token of your backend account"));
    return nb::borrow(text);
}

// ---------------------------------------------------------------- parser

static nb::object build_parser() {
    nb::object parser = G.get("argparse").attr("ArgumentParser")(
        "prog"_a = "talvex-paper", "description"_a = "Local terminal-only paper trading runner for Velquin strategies.");
    nb::object add = parser.attr("add_argument");
    add("--strategy", "required"_a = true, "choices"_a = template_names(),
        "help"_a = "Strategy template name (e.g., sma_momentum, dual_sma_momentum, vwap_reversion).");
    add("--symbols", "required"_a = true,
        "help"_a = "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL).");
    add("--config", "help"_a = "Strategy configuration as JSON string or path to JSON file.");
    add("--token", "required"_a = true, "type"_a = G.get("_api_token"),
        "help"_a = "API token for Velquin data access: sent to the backend in a request header to authorise "
                   "market data and paper-account calls; never printed or written to the run's files.");
    nb::object amount = G.get("_positive_amount"), minutes = G.get("_cycle_length");
    add("--capital", "type"_a = amount, "default"_a = 1000000.0,
        "help"_a = "Initial virtual cash for the portfolio (default: 1,000,000).");
    add("--position-notional", "type"_a = amount, "default"_a = 100000.0,
        "help"_a = "Target notional allocated per trade (default: 100,000).");
    add("--cycle-minutes", "type"_a = minutes, "default"_a = 15,
        "help"_a = "Polling cycle duration in minutes (default: 15).");
    add("--max-cycles", "type"_a = G.get("_cycle_limit"), "default"_a = nb::none(),
        "help"_a = "Optional limit on cycles to run before exiting (default: run indefinitely).");
    add("--bot-id", "help"_a = "Bot id of the run: names its account and run files (default: paper-<strategy>).");
    add("--metrics-path",
        "help"_a = "CSV file of the per-cycle metrics (default: logs/paper_cli/<bot id>-<time>-metrics.csv).");
    add("--trades-path", "help"_a = "CSV file of the trades (default: logs/paper_cli/<bot id>-<time>-trades.csv).");
    add("--warm-start", "action"_a = "store_true",
        "help"_a = "Replay from market open using previously saved state (explicit opt-in).");
    add("--cold-start", "action"_a = "store_true",
        "help"_a = "(Deprecated) Force cold start. Cold start is now the default.");
    add("--detailed", "action"_a = "store_true", "help"_a = "Enable verbose per-cycle logging in the terminal.");
    add("--log-dir", "help"_a = "Directory for additional log artifacts (default: logs/).");
    return parser;
}

// ---------------------------------------------------------------- derived values

// Whether `piece` is a PSX ticker in form: ASCII letters and digits only, as
// the exchange writes its symbols (OGDC, HUBC, 786).
static bool ticker_form(nb::handle piece) {
    PyObject *s = piece.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return n > 0;
}

static nb::object parse_symbols(nb::handle raw) {
    rt::arg_str("raw", raw);
    nb::object pieces = raw.attr("replace")(",", " ").attr("split")();
    nb::list out, malformed;
    for (nb::handle piece : pieces) {
        nb::object text = piece.attr("strip")();
        if (rt::length(text) == 0) continue;
        if (!ticker_form(text)) malformed.append(nb::repr(text));
        out.append(text.attr("upper")());
    }
    if (rt::length(malformed) > 0)
        raise_argument_type_error(rt::format_text(
            "not a PSX symbol: %U (symbols are letters and digits, e.g. OGDC)",
            nb::str(", ").attr("join")(malformed).ptr()));
    if (rt::length(out) == 0) raise_argument_type_error(nb::str("At least one symbol must be provided."));
    return out;
}

// True when `text` does not open a JSON object or array and nothing exists at
// that path.
static bool names_missing_file(nb::handle text) {
    if (rt::length(text) == 0) return false;
    nb::object opening = text.attr("startswith")(nb::make_tuple("{", "["));
    if (rt::arg_bool(opening)) return false;
    try {
        return !rt::arg_bool(G.get("Path")(text).attr("exists")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

static nb::object load_strategy_config(nb::handle config_arg) {
    if (!config_arg.is_none()) rt::arg_str("config_arg", config_arg);
    if (config_arg.is_none() || rt::length(config_arg) == 0) return nb::dict();
    nb::object text = config_arg.attr("strip")();
    nb::object json = G.get("json");
    nb::object decode_error = json.attr("JSONDecodeError");
    nb::object parsed;
    bool is_file = false;
    nb::object content;
    try {
        nb::object path = G.get("Path")(text);
        is_file = rt::length(text) > 0 && rt::arg_bool(path.attr("is_file")());
        if (is_file) content = path.attr("read_text")("encoding"_a = "utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_argument_type_error(rt::format_text("Unable to read config file: %S", e.value().ptr()), e.value());
    }
    try {
        parsed = json.attr("loads")(is_file ? content : text);
    } catch (nb::python_error &e) {
        if (!e.matches(decode_error)) throw;
        // Inline JSON is an object or, wrongly, an array; any other text that
        // names nothing on disk was meant as a file name.
        if (!is_file && names_missing_file(text))
            raise_argument_type_error(rt::format_text("Config file not found: %U", text.ptr()), e.value());
        raise_argument_type_error(rt::format_text(is_file ? "Invalid JSON in config file: %S"
                                                          : "Invalid JSON config string: %S",
                                                  e.value().ptr()),
                                  e.value());
    }
    if (!PyDict_Check(parsed.ptr()))
        rt::raise(PyExc_TypeError, rt::format_text("Strategy configuration must be a JSON object, got %s",
                                                   Py_TYPE(parsed.ptr())->tp_name));
    return parsed;
}

// The settings of `config` that the template class `cls` does not take, said
// with the settings it does take ("unknown setting 'x' (the template's
// settings: a, b)"); None when all are known or its settings cannot be told.
static nb::object unknown_settings(nb::handle cls, nb::handle config) {
    nb::object parameters;
    try {
        parameters = rt::import("inspect").attr("signature")(cls).attr("parameters");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return nb::none();
    }
    nb::list known, unknown;
    nb::object keyword_kinds = nb::make_tuple(nb::str("POSITIONAL_OR_KEYWORD"), nb::str("KEYWORD_ONLY"));
    for (nb::handle item : parameters.attr("items")()) {
        nb::object key = item[0], kind = item[1].attr("kind").attr("name");
        if (rt::equal(kind, nb::str("VAR_KEYWORD"))) return nb::none();  // takes any name
        if (rt::contains(keyword_kinds, kind)) known.append(key);
    }
    for (nb::handle key : config)
        if (!rt::contains(known, key)) unknown.append(nb::repr(key));
    if (rt::length(unknown) == 0) return nb::none();
    nb::object listed = rt::length(known) > 0 ? nb::object(nb::str(", ").attr("join")(known)) : nb::object(nb::str("none"));
    return rt::format_text("unknown setting%s %U (the template's settings: %U)", rt::length(unknown) == 1 ? "" : "s",
                           nb::str(", ").attr("join")(unknown).ptr(), listed.ptr());
}

static nb::object build_strategy(nb::handle name, nb::handle config) {
    rt::arg_str("name", name);
    rt::check_dict("config", config);
    nb::object key = name.attr("lower")().attr("strip")();
    nb::object registry = G.get("BUILTIN_STRATEGIES");
    nb::handle system_exit = PyExc_SystemExit;
    if (!rt::contains(registry, key))
        rt::raise(system_exit, rt::format_text("Unknown strategy '%U'. Available templates: %U", name.ptr(),
                                               nb::str(", ").attr("join")(template_names()).ptr()));
    nb::object cls = rt::get_item(registry, key);
    nb::dict settings = nb::borrow<nb::dict>(nb::steal(PyDict_Copy(config.ptr())));
    try {
        return cls(**settings);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object unknown = unknown_settings(cls, settings);
        nb::object why = unknown.is_none() ? nb::str(e.value()) : unknown;
        rt::raise(system_exit, rt::format_text("Invalid configuration for '%U': %U", name.ptr(), why.ptr()),
                  e.value());
    }
}

static nb::object resolve_log_path(nb::handle base, nb::handle suffix, nb::handle bot_id) {
    rt::check_opt_text("base", base);
    rt::check_text("suffix", suffix);
    rt::check_text("bot_id", bot_id);
    nb::object path_cls = G.get("Path");
    nb::object path;
    if (!base.is_none() && rt::length(base) > 0) {
        path = path_cls(base).attr("expanduser")();
    } else {
        nb::object folder = path_cls("logs", "paper_cli");
        folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        nb::object stamp = G.get("datetime").attr("now")().attr("strftime")("%Y%m%d-%H%M%S");
        path = folder.attr("joinpath")(rt::format_text("%S-%S-%S", bot_id.ptr(), stamp.ptr(), suffix.ptr()));
    }
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    return path;
}

// ---------------------------------------------------------------- run

// The value of `option` that the parser could not check itself, made by the
// module function `fn`; its error ends the command as the parser's own option
// errors do: usage, "talvex-paper: error: argument <option>: <message>", status 2.
static nb::object option_value(nb::handle parser, const char *option, const char *fn, nb::handle raw) {
    try {
        return G.get(fn)(raw);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        parser.attr("error")(rt::format_text("argument %s: %S", option, e.value().ptr()));
        throw;  // error() has raised SystemExit already
    }
}

// A refusal to start: an exit request (status 1) whose one line names the
// option the refused value came from, when known; the refusal, when there is
// one, is its cause.
[[noreturn]] static void refuse_start(const char *option, nb::handle message, nb::handle cause = nb::handle()) {
    nb::object line = option ? rt::format_text("talvex-paper: error: argument %s: %S", option, message.ptr())
                             : rt::format_text("talvex-paper: error: %S", message.ptr());
    rt::raise(PyExc_SystemExit, line, cause);
}

[[noreturn]] static void refuse_start(const char *option, const nb::python_error &e) {
    refuse_start(option, e.value(), e.value());
}

// The bot id names the bot's files; the longest of their names is the account
// file's temporary copy, ".<user id>-<bot id>.json.<12 hex digits>.tmp" with a
// user id of 16 hex digits. A bot id that makes it longer than the file
// system takes would fail the run at its first file.
constexpr Py_ssize_t kBotFileNameExtra = 40;

static void check_bot_id_fits(nb::handle bot_id) {
    nb::object os = rt::import("os");
    Py_ssize_t bytes = 0;
    Py_ssize_t name_max = 255;
    try {
        bytes = rt::length(os.attr("fsencode")(bot_id));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return;  // not a file name at all: the facade's own check refuses it
    }
    try {
        name_max = nb::cast<Py_ssize_t>(os.attr("pathconf")(".", "PC_NAME_MAX"));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    Py_ssize_t room = name_max - kBotFileNameExtra;
    if (bytes > room)
        refuse_start("--bot-id", rt::format_text("too long for the names of the bot's files: %zd bytes, at most %zd here",
                                                 bytes, room < 0 ? Py_ssize_t(0) : room));
}

// The configuration of --config, refused as the parser refuses an option
// value. A folder is not read as a file (its name is taken as inline JSON),
// so one that is no JSON is said to be a folder.
static nb::object config_of(nb::handle parser, nb::handle raw) {
    try {
        return G.get("_load_strategy_config")(raw);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::object message = nb::str(e.value());
        nb::object text = raw.attr("strip")();
        // isdir answers False for any path it cannot probe (too long, NUL, ...).
        if (rt::length(text) > 0 && rt::arg_bool(rt::import("os").attr("path").attr("isdir")(text)))
            message = rt::format_text("%R is a folder, not a JSON file", text.ptr());
        parser.attr("error")(rt::format_text("argument --config: %U", message.ptr()));
        throw;  // error() has raised SystemExit already
    }
}

// A second run of a running bot: the facade refuses it before its engine
// exists, naming the running process.
static bool refused_as_running(const nb::python_error &e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    nb::object message = nb::str(e.value());
    return rt::arg_bool(message.attr("startswith")("Bot ")) &&
           rt::contains(message, nb::str(" is already running in this directory ("));
}

// The option behind a facade refusal: the facade's messages begin with the
// name of the setting they refuse.
static const char *option_of_refusal(const nb::python_error &e) {
    static const std::pair<const char *, const char *> kSettings[] = {
        {"cycle_minutes", "--cycle-minutes"}, {"initial_cash", "--capital"}, {"position_notional", "--position-notional"},
        {"bot_id", "--bot-id"},               {"symbols", "--symbols"}};
    nb::object message = nb::str(e.value());
    for (const auto &[setting, option] : kSettings)
        if (rt::arg_bool(message.attr("startswith")(setting))) return option;
    return nullptr;
}

// ---------------------------------------------------------------- result

// The run's strategy evaluations, read from the engine the run left on the
// facade: one result line on standard output, "Strategy evaluations: <n>,
// <m> failed", with the first error's text when one failed. Answers the
// number of evaluations when the run had some and every one of them failed,
// else None. A run that left no engine that counts shows nothing.
static nb::object report_evaluations(nb::handle trader) {
    try {
        nb::object engine = rt::getattr_or(trader, "_engine", nb::none());
        if (engine.is_none()) return nb::none();
        nb::object done = rt::getattr_or(engine, "strategy_evaluations", nb::none());
        nb::object failed = rt::getattr_or(engine, "strategy_errors", nb::none());
        if (!PyLong_Check(done.ptr()) || !PyLong_Check(failed.ptr())) return nb::none();
        nb::object first = rt::getattr_or(engine, "first_strategy_error", nb::none());
        nb::object line = rt::format_text("Strategy evaluations: %S, %S failed", done.ptr(), failed.ptr());
        if (!first.is_none()) line = rt::format_text("%U (first error: %S)", line.ptr(), first.ptr());
        rt::console_write(rt::format_text("%U\n", line.ptr()));
        if (done > nb::int_(0) && failed >= done) return done;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    return nb::none();
}

// The symbols the market data service lists (the PSX Terminal service's
// /symbols, upper case), or None with the reason on standard output when the
// list cannot be had: the run then goes on unchecked. The list is asked for
// afresh (a cached one may be another service's).
static nb::object listed_symbols() {
    try {
        nb::object service = rt::import("talvex.data.quotedesk").attr("PSXTerminalService")("timeout"_a = 5);
        nb::object data = service.attr("_make_request")("/symbols", nb::none(), 1);
        nb::object listed = nb::steal(PySet_New(nullptr));
        if (!listed.is_valid()) rt::throw_current();
        if (PyList_Check(data.ptr()))
            for (nb::handle item : data)
                if (PyUnicode_Check(item.ptr()) && PySet_Add(listed.ptr(), item.attr("upper")().ptr()) < 0)
                    rt::throw_current();
        if (rt::length(listed) > 0) return listed;
        rt::console_line("Symbols not checked: the market data service listed none.");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        rt::console_write(rt::format_text("Symbols not checked: %S\n", e.value().ptr()));
    }
    return nb::none();
}

// Refuse the run when the market data service does not list a symbol: no bar
// would ever come for it.
static void check_listed(nb::handle symbols) {
    nb::object listed = G.get("_listed_symbols")();
    if (listed.is_none()) return;
    nb::list missing;
    for (nb::handle symbol : symbols)
        if (!rt::contains(listed, symbol) && !rt::contains(missing, symbol)) missing.append(symbol);
    Py_ssize_t n = rt::length(missing);
    if (n == 0) return;
    rt::raise(PyExc_SystemExit,
              rt::format_text("talvex-paper: error: argument --symbols: %U %s not listed by the market data service",
                              nb::str(", ").attr("join")(missing).ptr(), n == 1 ? "is" : "are"));
}

// ---------------------------------------------------------------- stops

// A stop the talvex-paper script was asked for (the signal number) while it
// was still loading this module and what it imports, most of a second; main()
// honours it as soon as it starts.
static int g_stop_while_loading = 0;

static void note_stop(int signum) { g_stop_while_loading = signum; }

// From its very start, the talvex-paper script takes Ctrl-C and SIGTERM as a
// stop to be honoured by main(), not as a traceback of the import or a kill
// by the signal's default action. The script is known by its name: another
// program that imports this module keeps its own signal handling.
static void hold_stops_while_loading(nb::handle module) {
    nb::object argv = rt::getattr_or(rt::import("sys"), "argv", nb::none());
    if (argv.is_none() || rt::length(argv) == 0 || !rt::on_main_thread()) return;
    nb::object os_path = rt::import("os").attr("path");
    nb::object name = os_path.attr("basename")(nb::str(rt::get_item(argv, nb::int_(0))));
    if (!rt::equal(name, nb::str("talvex-paper"))) return;
    nb::object handler = nb::cpp_function([](int signum, nb::handle) { note_stop(signum); },
                                          nb::name("_note_stop"), nb::arg("signum"), nb::arg("frame").none());
    module.attr("_note_stop") = handler;
    nb::object signal = rt::import("signal");
    // What was in place before, for the time after main(): the interpreter's
    // own handling (None: set outside Python, the default action).
    nb::dict before;
    for (const char *name : {"SIGINT", "SIGTERM"})
        before[name] = signal.attr("signal")(signal.attr(name), handler);
    module.attr("_handlers_before_loading") = before;
}

// For the command's length (main thread only): SIGTERM ends it as Ctrl-C
// does, and Ctrl-C is an interrupt again where the script held it. Where the
// script held the stops while loading, the handling from before it comes back
// when main() ends, not the holding: a stop while the interpreter shuts down
// (joining threads, finalising) then stops it.
class StopsAsInterrupts {
public:
    StopsAsInterrupts()
        : term_("SIGTERM", nb::cpp_function([](nb::handle, nb::handle) {
              PyErr_SetNone(PyExc_KeyboardInterrupt);
              rt::throw_current();
          }, nb::name("stop_as_interrupt"), nb::arg("signum").none(), nb::arg("frame").none())),
          int_("SIGINT", interrupt_handler()) {
        nb::object noting = G.get_or_none("_note_stop");
        nb::object before = G.get_or_none("_handlers_before_loading");
        if (noting.is_none() || before.is_none()) return;
        for (auto [scoped, name] : {std::pair{&term_, "SIGTERM"}, std::pair{&int_, "SIGINT"}})
            if (scoped->previous().is(noting)) scoped->restore_instead(rt::get_item(before, nb::str(name)));
    }

    // The handling from before, now; a stop that came in meanwhile is raised
    // here as an interrupt.
    void restore() {
        std::optional<nb::python_error> raised;
        for (rt::ScopedSignalHandler *scoped : {&term_, &int_}) {
            try {
                scoped->restore();
            } catch (nb::python_error &e) {
                if (!raised) raised.emplace(std::move(e));
            }
        }
        if (raised) throw std::move(*raised);
    }

private:
    // Python's own Ctrl-C handler where the script's noting one is in place,
    // else whatever is in place.
    static nb::object interrupt_handler() {
        nb::object signal = rt::import("signal");
        nb::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
        nb::object noting = G.get_or_none("_note_stop");
        return !noting.is_none() && current.is(noting) ? nb::object(signal.attr("default_int_handler")) : current;
    }

    rt::ScopedSignalHandler term_, int_;
};

// ---------------------------------------------------------------- run

// The CSV file `option` names, or its default, with its folder made. A path
// that is a folder, or whose folder cannot be made, is refused before the run
// starts: not one row of the file could be written.
static nb::object csv_path_of(const char *option, nb::handle given, const char *suffix, nb::handle bot_id) {
    try {
        nb::object path = G.get("_resolve_log_path")(given, suffix, bot_id);
        if (rt::arg_bool(path.attr("is_dir")()))
            rt::raise(PyExc_IsADirectoryError, rt::format_text("%R is a folder, not a CSV file", nb::str(path).ptr()));
        return path;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        refuse_start(option, e);
    }
}

// The folder of the run's log files (`--log-dir`, else logs), made before the
// run starts; one that cannot be made is refused.
static nb::object log_dir_of(nb::handle given) {
    try {
        nb::object log_dir = !given.is_none() && rt::length(given) > 0
                                 ? nb::object(G.get("Path")(given).attr("expanduser")())
                                 : nb::object(G.get("Path")("logs"));
        log_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        return log_dir;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        refuse_start("--log-dir", e);
    }
}

static nb::object run_command(nb::handle argv) {
    nb::object parser = G.get("build_parser")();
    nb::object args = parser.attr("parse_args")(argv);
    nb::object symbols = option_value(parser, "--symbols", "_parse_symbols", args.attr("symbols"));
    nb::object config = config_of(parser, args.attr("config"));
    nb::object strategy_name = args.attr("strategy");
    nb::object strategy, metrics_path, trades_path, trader;
    nb::object bot_id = args.attr("bot_id");
    if (bot_id.is_none() || rt::length(bot_id) == 0) bot_id = rt::format_text("paper-%S", strategy_name.ptr());
    check_bot_id_fits(bot_id);
    try {
        strategy = G.get("_build_strategy")(strategy_name, config);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e) && !e.matches(PyExc_SystemExit)) throw;
        refuse_start(rt::length(config) > 0 ? "--config" : nullptr, e);
    }
    metrics_path = csv_path_of("--metrics-path", args.attr("metrics_path"), "metrics.csv", bot_id);
    trades_path = csv_path_of("--trades-path", args.attr("trades_path"), "trades.csv", bot_id);
    try {
        trader = G.get("Trader")("strategy"_a = strategy, "symbols"_a = symbols,
                                 "cycle_minutes"_a = args.attr("cycle_minutes"), "initial_cash"_a = args.attr("capital"),
                                 "position_notional"_a = args.attr("position_notional"), "bot_id"_a = bot_id);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        refuse_start(option_of_refusal(e), e);
    }
    check_listed(symbols);
    bool warm = rt::arg_bool(args.attr("warm_start")) && !rt::arg_bool(args.attr("cold_start"));
    nb::object log_dir = log_dir_of(args.attr("log_dir"));
    try {
        trader.attr("run_dryrun")("api_token"_a = args.attr("token"), "warm_start"_a = warm,
                                  "max_cycles"_a = args.attr("max_cycles"), "metrics_path"_a = metrics_path,
                                  "trades_path"_a = trades_path, "log_dir"_a = log_dir,
                                  "detailed_logs"_a = args.attr("detailed"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            if (!rt::is_ordinary(e)) throw;
            if (refused_as_running(e)) refuse_start(nullptr, e);
            rt::console_write(rt::format_text("Paper trading failed: %S\n", e.value().ptr()), rt::Console::Err);
            report_evaluations(trader);
            return nb::int_(1);
        }
        rt::console_line("\nPaper trading stopped by user.");
    }
    // A run whose strategy failed on every evaluation traded nothing it
    // meant to: that is a failure, however the run ended.
    nb::object all_failed = report_evaluations(trader);
    if (all_failed.is_none()) return nb::int_(0);
    rt::console_write(rt::format_text("Paper trading failed: the strategy failed on every evaluation (%S of %S)\n",
                                      all_failed.ptr(), all_failed.ptr()),
                      rt::Console::Err);
    return nb::int_(1);
}

// The command; an interrupt (Ctrl-C, SIGTERM) at any point of it, or one the
// script held while loading, stops it with status 0.
static nb::object main(nb::handle argv) {
    StopsAsInterrupts stops;
    try {
        if (g_stop_while_loading != 0) {
            g_stop_while_loading = 0;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            rt::throw_current();
        }
        nb::object status = run_command(argv);
        stops.restore();
        return status;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        rt::console_line("\nPaper trading stopped by user.");
        return nb::int_(0);
    }
}

}  // namespace talvex::dryrun

TALVEX_MODULE(dryrun, m) {
    using namespace talvex;
    using namespace talvex::dryrun;
    m.doc() = "talvex-paper: a paper-trading run of a registered strategy template from the terminal.";
    G.bind(m);
    hold_stops_while_loading(m);
    m.attr("argparse") = rt::import("argparse");
    m.attr("json") = rt::import("json");
    m.attr("Path") = rt::import("pathlib").attr("Path");
    m.attr("datetime") = rt::import("datetime").attr("datetime");
    m.attr("BUILTIN_STRATEGIES") = rt::import_name("talvex.planfinder", "BUILTIN_STRATEGIES");
    m.attr("Trader") = rt::import_name("talvex.trader", "Trader");

    auto def = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, auto fn, auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        m.attr(name) = rt::signed_function(f, name, names, required, std::move(defaults), kModule, doc);
    };
    def("build_parser", "A new parser of the talvex-paper options.", {}, 0, nb::tuple(), build_parser);
    def("main",
        "Run talvex-paper with `argv` (default: the process arguments); answers the exit status: 0 when the run "
        "ended or was interrupted, 1 when it failed or its strategy failed on every evaluation it had.",
        {"argv"}, 0, nb::make_tuple(nb::none()), main, nb::arg("argv").none() = nb::none());
    def("_parse_symbols", "Upper-case symbols from a comma or space separated text, in order, repeats kept.",
        {"raw"}, 1, nb::tuple(), parse_symbols, nb::arg("raw").none());
    def("_load_strategy_config", "The configuration map from inline JSON or a JSON file ({} when absent or empty).",
        {"config_arg"}, 1, nb::tuple(), load_strategy_config, nb::arg("config_arg").none());
    def("_build_strategy", "A new instance of the registry template `name` built with `config` as keywords.",
        {"name", "config"}, 2, nb::tuple(), build_strategy, nb::arg("name").none(), nb::arg("config").none());
    def("_resolve_log_path",
        "The CSV path: `base` expanded, else logs/paper_cli/<bot_id>-<local time>-<suffix>; its directory is made.",
        {"base", "suffix", "bot_id"}, 3, nb::tuple(), resolve_log_path, nb::arg("base").none(),
        nb::arg("suffix").none(), nb::arg("bot_id").none());
    def("_positive_amount", "Option value: a real number above 0.", {"text"}, 1, nb::tuple(), positive_amount,
        nb::arg("text").none());
    def("_cycle_length", "Option value: a whole number of minutes, at least 1.", {"text"}, 1, nb::tuple(),
        cycle_length, nb::arg("text").none());
    def("_cycle_limit", "Option value: a whole number of cycles, at least 1.", {"text"}, 1, nb::tuple(), cycle_limit,
        nb::arg("text").none());
    def("_api_token", "Option value: the API token, refused when empty or blank.", {"text"}, 1, nb::tuple(),
        api_token, nb::arg("text").none());
    def("_listed_symbols",
        "The symbols the market data service lists (a set), or None when the list cannot be had.", {}, 0,
        nb::tuple(), listed_symbols);
    m.attr("__all__") = nb::make_tuple("build_parser", "main");
}
