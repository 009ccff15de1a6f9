// The engine's telemetry: the sink chain every cycle report and snapshot is
// published to (recording the run as a trading session on the way), the hook
// through which the paper logger forwards its lines to the backend, and the
// named system events of the paper log.
//
// The backend token never appears in a console line: the chain only says
// whether one is set.
#include "engine.hpp"

namespace talvex::cyclomat {

namespace {

constexpr const char *kHookQualname = "TradingEngine._build_backend_log_hook.<locals>._hook";

// Returns the pair (sink, backend client or None). On the long path it also sets `daybook` on the
// engine and starts a session. The session has to be started before the sinks are built, because
// the session sink is constructed over the daybook.
nb::object build_telemetry(nb::handle self, nb::handle telemetry, nb::handle in_process_push) {
    // A sink supplied by the caller is handed back untouched with None as its client: no session
    // is started and `daybook` is not assigned here.
    if (truthy(telemetry)) return nb::make_tuple(telemetry, nb::none());
    nb::object config = self.attr("config");
    nb::object bot_id = self.attr("bot_id");
    std::string tag = bot_tag(self);
    nb::list sinks;

    nb::object daybook = G.get("SessionManager")("bot_id"_a = bot_id, "log_dir"_a = config.attr("log_dir"));
    nb::setattr(self, "daybook", daybook);
    nb::object initial_cash = config.attr("initial_cash");
    // None and 0 alike are recorded as 1000000.0. Only the session record gets this value; the
    // engine's config keeps its own.
    if (!truthy(initial_cash)) initial_cash = nb::float_(1000000.0);
    nb::dict session_config;
    session_config["cycle_minutes"] = config.attr("cycle_minutes");
    session_config["position_notional"] = config.attr("position_notional");
    session_config["warm_start"] = config.attr("warm_start");
    // start_session sets `current_session`, which the next log line reads for the id, so the two
    // calls cannot change places. A truthy warm_start selects the mode "live-warm", otherwise it
    // is "paper-live".
    daybook.attr("start_session")("mode"_a = truthy(config.attr("warm_start")) ? "live-warm" : "paper-live",
                                  "initial_cash"_a = initial_cash, "symbols"_a = self.attr("symbols"),
                                  "config"_a = session_config);
    log_line(tag + "Started session: " + fmt(daybook.attr("current_session").attr("session_id")));

    sinks.append(G.get("SessionTelemetry")(daybook, bot_id));
    sinks.append(G.get("FileTelemetry")(config.attr("log_dir"), bot_id));
    nb::object client = nb::none();

    nb::object backend_url = config.attr("backend_url");
    nb::object token = config.attr("api_token");
    bool local_mode = truthy(config.attr("local_mode"));
    // The order of the branches decides. An in-process callback wins even when a URL and a token
    // are set, and the returned client then stays None. Without a callback, a URL and a token
    // together with local_mode still end in the local branch, leaving just the session and file
    // sinks.
    if (!in_process_push.is_none()) {
        log_line(tag + "Using CallbackTelemetry (dashboard mode)");
        sinks.append(G.get("CallbackTelemetry")(in_process_push));
    } else if (truthy(backend_url) && truthy(token) && !local_mode) {
        log_line(tag + "✓ Initializing BackendRelayTelemetry");
        log_line(tag + "  Backend URL: " + fmt(backend_url));
        log_line(tag + "  Token: ***");  // only that one is set
        // One client object serves twice: the relay sink wraps it, and it is returned as the
        // second item of the pair so that log lines can go out through it too.
        client = G.get("TelemetryClient")("bot_id"_a = bot_id, "api_token"_a = token,
                                          "account_id"_a = config.attr("account_id"), "backend_url"_a = backend_url,
                                          "bot_label"_a = bot_id, "user_id"_a = config.attr("user_id"),
                                          "use_jwt_auth"_a = config.attr("use_jwt_auth"));
        sinks.append(G.get("BackendRelayTelemetry")(client));
        log_line(tag + "✓ Backend telemetry ready - will push to " + fmt(backend_url));
    } else if (local_mode) {
        log_line(tag + "📁 Local mode: Using local files only (no backend)");
    } else {
        // The token is reduced to True or False here, so the warning tells which of the two
        // settings is absent without printing the token.
        log_line(tag + "⚠ WARNING: No backend telemetry (backend_url=" + fmt(backend_url) +
                 ", token=" + (truthy(token) ? "True" : "False") + ")");
    }
    return nb::make_tuple(G.get("CompositeTelemetry")(sinks), client);
}

// The hook's body; `captured` is the pair (telemetry client, engine) the hook
// was built over.
void push_log(nb::handle captured, nb::handle level, nb::handle message, nb::handle context, nb::handle stream) {
    // These type checks stand outside the try below: an argument of the wrong type raises to the
    // caller, while a failed push is merely printed.
    rt::arg_str("level", level);
    rt::arg_str("message", message);
    // A logger that has no context for a line passes none: sent as an empty mapping.
    nb::object ctx = context.is_none() ? nb::dict() : nb::borrow(context);
    rt::check_dict("context", ctx);
    rt::arg_str("stream", stream);
    nb::object client = nb::borrow(captured)[0];
    try {
        client.attr("log_event")("message"_a = message, "level"_a = level, "context"_a = ctx, "stream"_a = stream);
    } catch (nb::python_error &e) {
        // Errors that rt::is_ordinary does not accept go on to the caller. The others end in a
        // console line, so a backend that cannot be reached does not interrupt the code that was
        // logging.
        if (!rt::is_ordinary(e)) throw;
        std::string reason = str_of(e.value());
        log_line(bot_tag(nb::borrow(captured)[1]) + "Failed to push " + str_of(stream) + " log: " + reason);
    }
}

// The client is read once, when the hook is built. A hook already handed out keeps pushing through
// that client even if `_backend_client` is replaced later; a new hook has to be built to follow
// the change.
nb::object build_backend_log_hook(nb::handle self) {
    nb::object client = self.attr("_backend_client");
    if (!truthy(client)) return nb::none();
    // The function takes five arguments, but callers of the finished hook pass four: the bound
    // method made below fills in `captured`. The .none() marks let a None reach push_log, which
    // needs that for a line without context.
    nb::object fn = rt::signed_function(
        nb::cpp_function(push_log, nb::name("_hook"), "captured"_a.none(), "level"_a.none(), "message"_a.none(),
                         "context"_a.none(), "stream"_a.none()),
        kHookQualname, {"captured", "level", "message", "context", "stream"}, 5, nb::tuple(), kModule,
        "Push one paper-log line (level, message, context, stream) to the backend; a failed push is printed.");
    // A bound method over (client, engine): both stay visible to the collector.
    nb::object hook = nb::steal(PyMethod_New(fn.ptr(), nb::make_tuple(client, self).ptr()));
    // PyMethod_New signals failure with a null result and a pending Python error, which is turned
    // into a C++ exception here. On success it returns a new reference, hence the steal.
    if (!hook.is_valid()) rt::throw_current();
    return hook;
}

void log_system_event(nb::handle self, nb::handle event, nb::handle message, nb::handle level, nb::kwargs context) {
    rt::arg_str("event", event);
    rt::arg_str("message", message);
    rt::arg_str("level", level);
    // The three texts are checked before the logger is looked up, so a wrong type raises even on
    // an engine that has no paper logger.
    nb::object logger = rt::getattr_or(self, "_paper_logger", nb::none());
    if (!truthy(logger)) return;
    // An empty keyword mapping is passed on as None, so the logger can tell "no context" apart
    // from a filled one.
    nb::object ctx = nb::len(context) > 0 ? nb::object(context) : nb::none();
    logger.attr("log_system")("event"_a = event, "message"_a = message, "level"_a = level, "context"_a = ctx);
}

}  // namespace

CYCLOMAT_MEMBERS(telemetry_members) {
    members.method("_build_telemetry",
                   "(sink, backend telemetry client or None): a truthy `telemetry` as it is; otherwise record a "
                   "trading session and chain the session and file sinks with the in-process callback sink or the "
                   "backend relay sink, in a CompositeTelemetry.",
                   {"self", "telemetry", "in_process_push"}, 3, nb::tuple(), build_telemetry, "self"_a,
                   "telemetry"_a.none(), "in_process_push"_a.none());
    members.method("_build_backend_log_hook",
                   "The hook(level, message, context, stream) that pushes paper-log lines through the backend "
                   "telemetry client held now, or None without one.",
                   {"self"}, 1, nb::tuple(), build_backend_log_hook, "self"_a);
    const std::string qualname = std::string(kClass) + "._log_system_event";
    nb::object fn = nb::cpp_function(log_system_event, nb::name("_log_system_event"), "self"_a, "event"_a.none(),
                                     "message"_a.none(), "level"_a.none() = "info", nb::arg("context"));
    // Three of the four names are required; the single default, "info", belongs to `level`. The
    // trailing "context" names the parameter that gathers the further keywords.
    members.add("_log_system_event",
                rt::wrap_method(rt::signed_function(fn, qualname, {"self", "event", "message", "level"}, 3,
                                                    nb::make_tuple("info"), kModule, nullptr, -1, "context"),
                                kModule, qualname,
                                "Record a system event in the paper log; further keywords form its context (None "
                                "when there are none). Nothing happens without a paper logger."));
}

}  // namespace talvex::cyclomat
