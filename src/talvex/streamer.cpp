// Streamer: a plain subscriber to the backend tick stream, without an engine,
// a strategy or a portfolio.
//
// It owns one PSXWebSocketClient: the constructor chooses the URL (the given
// one, else the settings' backend WebSocket base for the paper flag; a URL
// without "/ws/" gets "/ws/market"), on_tick forwards callbacks, and run()
// frames one connection: start the client, wait for its receive task, stop it.
#include "rt/argkinds.hpp"
#include "rt/import_fallback.hpp"
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/pyops.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::streamer {

// The functions below become the methods of a Python class that is assembled when the module
// loads. They share one piece of state, the instance's _client, which the constructor sets and the
// other three methods read. Callbacks and symbols pass straight through to that client, so ticks
// never travel through this code. A stop() awaited while run() waits ends the client from outside;
// run() then goes on to its own stop call, so the client can be stopped twice.
constexpr const char *kModule = "talvex.streamer";
constexpr const char *kClass = "Streamer";

// Names are looked up here at each use, so replacing a module attribute such as settings affects
// later calls.
rt::Globals G;

static void init(nb::handle self, nb::handle token, nb::handle ws_url, nb::handle paper) {
    rt::check_opt_text("token", token);
    rt::check_opt_text("ws_url", ws_url);
    // Trimming comes before the length test, so a URL of blanks counts as not given and falls back
    // to the settings.
    nb::object url = ws_url.is_none() ? nb::str("") : nb::str(ws_url).attr("strip")();
    // The paper flag is read only on this path; with an explicit URL it has no effect.
    if (rt::length(url) == 0)
        url = G.get("settings").attr("resolve_backend_ws_base")("paper"_a = nb::bool_(rt::arg_bool(paper)));
    // This applies to the settings' base as well: "host/" becomes "host/ws/market", while
    // "host/ws/custom" stays as it is.
    if (!rt::contains(url, nb::str("/ws/"))) url = rt::format_text("%S/ws/market", url.attr("rstrip")("/").ptr());
    self.attr("_client") = G.get("PSXWebSocketClient")("ws_url"_a = url, "token"_a = token);
}

static void on_tick(nb::handle self, nb::handle callback) {
    self.attr("_client").attr("register_tick_callback")(callback);
}

// The parameters are owning objects, not handles as in on_tick, because the coroutine frame must
// keep them alive across its suspensions.
static rt::CoroNone run(nb::object self, nb::object symbols) {
    if (!symbols.is_none()) rt::check_list("symbols", symbols);
    rt::Local client = self.attr("_client");
    nb::object starting = client.attr("start")(symbols);
    rt::Local started = co_await rt::await(std::move(starting));
    if (!rt::arg_bool(started))
        rt::raise(PyExc_ConnectionError, nb::str("Streamer failed to connect to backend WebSocket"));
    G.get("logger").attr("info")("Streamer connected; waiting for backend pulses\u2026");

    // With no receive task there is nothing to wait for, and run() goes straight on to stopping
    // the client.
    rt::Local task = rt::getattr_or(client, "_receive_task", nb::none());
    rt::Local failure;
    if (!task.is_none()) {
        // The task's error is captured instead of thrown, so the client is still stopped after a
        // broken stream.
        rt::Outcome ended = co_await rt::try_await(task);
        // Cancellation is not kept as a failure: run() then stops the client and returns normally.
        if (ended.failed() && !ended.cancelled()) failure = nb::borrow(ended.error());
    }
    nb::object stopping = client.attr("stop")();
    co_await rt::await(std::move(stopping));
    // Raised only after the stop, as the same exception object the receive task ended with.
    if (failure.is_valid()) {
        PyErr_SetObject((PyObject *)Py_TYPE(failure.ptr()), failure.ptr());
        rt::throw_current();
    }
}

static rt::CoroNone stop(nb::object self) {
    nb::object stopping = self.attr("_client").attr("stop")();
    co_await rt::await(std::move(stopping));
}

}  // namespace talvex::streamer

TALVEX_MODULE(streamer, m) {
    using namespace talvex;
    using namespace talvex::streamer;
    m.doc() = "Streamer: receive every tick of the backend market stream through callbacks.";
    G.bind(m);
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    m.attr("settings") = rt::import_name("talvex.config", "settings");
    m.attr("tickwire") = rt::import("talvex.data.tickwire");
    m.attr("PSXWebSocketClient") = rt::import_name("talvex.data.tickwire", "PSXWebSocketClient");

    // The defaults belong to the names after the first `required` ones, and `positional` counts
    // self. For __init__, 4 names with 1 required need 3 defaults, and a positional count of 1
    // makes token, ws_url and paper keyword-only.
    auto method = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                      nb::tuple defaults, Py_ssize_t positional, auto fn, auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        std::string qualname = std::string(kClass) + "." + name;
        return rt::wrap_method(rt::signed_function(f, qualname, names, required, std::move(defaults), kModule,
                                                   nullptr, positional),
                               kModule, qualname, doc);
    };
    nb::dict ns;
    ns["__doc__"] =
        "Receive every tick the backend publishes on its market WebSocket.\n\n"
        "    import asyncio, os\n"
        "    from talvex.streamer import Streamer\n\n"
        "    streamer = Streamer(token=os.environ[\"TALVEX_TOKEN\"])\n"
        "    streamer.on_tick(lambda t: print(t.symbol, t.price, t.bid, t.ask))\n"
        "    asyncio.run(streamer.run())\n\n"
        "The token is handed to the tick client only; it is never printed or logged.";
    // The defaults appear twice, in the tuple and in the nanobind arguments; change both together.
    ns["__init__"] = method(
        "__init__",
        "Build the tick client for ws_url (default: the settings' backend WebSocket base for `paper`; '/ws/market' "
        "is appended to a URL without '/ws/') and the API token.",
        {"self", "token", "ws_url", "paper"}, 1, nb::make_tuple(nb::none(), nb::none(), true), 1, init, "self"_a,
        "token"_a.none() = nb::none(), "ws_url"_a.none() = nb::none(), "paper"_a.none() = true);
    ns["on_tick"] = method("on_tick", "Call callback(tick) with every TickData of the stream, in registration order.",
                           {"self", "callback"}, 2, nb::tuple(), 2, on_tick, "self"_a, "callback"_a.none());
    ns["run"] = method("run",
                       "Connect and stream until the connection ends or stop() is awaited, then stop the client (a "
                       "coroutine). ConnectionError when the backend cannot be reached.",
                       {"self", "symbols"}, 1, nb::make_tuple(nb::none()), 2, run, "self"_a,
                       "symbols"_a.none() = nb::none());
    ns["stop"] = method("stop", "Stop the client; a waiting run() then returns (a coroutine).", {"self"}, 1,
                        nb::tuple(), 1, stop, "self"_a);
    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);
    m.attr("__all__") = nb::make_tuple(kClass);
}
