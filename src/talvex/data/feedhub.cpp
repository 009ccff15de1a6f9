// A data service of the velquin adapter's shape that answers prices from the
// backend tick stream first: WebSocketDataService subclasses VelquinService,
// runs one PSXWebSocketClient on an event loop of its own in a daemon thread,
// and falls back on the client's REST quote and the velquin market watch.
//
// The class is an ordinary Python subclass whose methods are C++ functions;
// its own operations are blocking calls on the caller's thread. The classes it
// uses (PSXWebSocketClient, VelquinService) and the modules it drives (asyncio,
// threading) are module globals looked up at use.
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <cmath>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::feedhub {
constexpr const char *kModule = "talvex.data.feedhub";
constexpr const char *kClass = "WebSocketDataService";
// Seconds stop() waits for the client's stop coroutine. The thread join may add kJoinWait, so the
// two waits together come to 6 s.
constexpr double kStopWait = 5.0;
constexpr double kJoinWait = 1.0;
// Tried in this order by rest_price, each in lower case and then in upper case; the first one that
// converts wins.
constexpr const char *kPriceKeys[] = {"current", "price", "close", "last"};

rt::Globals G;
static PyObject *own_class = nullptr;  // deliberately leaked: the class the methods are defined in

using rt::text;
using rt::str_of;
using rt::truthy;
using rt::error_text;
static void log(const char *level, const std::string &message) { G.get("logger").attr(level)(text(message)); }

// super(WebSocketDataService, self): the base's operations, as Python's super() reaches them.
static nb::object base_of(nb::handle self) {
    // Names the defining class and not type(self). In a further subclass, type(self) would make
    // super() find this class's own method again and recurse without end.
    return nb::borrow((PyObject *)&PySuper_Type)(nb::handle(own_class), self);
}

// ---------------------------------------------------------------- construction

static void init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // The base is set up first, then the streaming state is added. ws_client being None is what
    // the other methods read as "no stream", and _ws_started decides whether ensure_websocket
    // starts a client or only adds symbols.
    base_of(self).attr("__init__")(*args, **kwargs);
    nb::setattr(self, "ws_client", nb::none());
    nb::setattr(self, "_ws_loop", nb::none());
    nb::setattr(self, "_ws_started", nb::bool_(false));
    // Holds upper-case names, the form ensure_websocket compares against. PySet_New returns a new
    // reference, hence steal.
    nb::setattr(self, "_subscribed_symbols", nb::steal(PySet_New(nullptr)));
    nb::setattr(self, "_ws_thread", nb::none());
    log("info", "WebSocketDataService initialized (WebSocket-first with REST fallback)");
}

// ---------------------------------------------------------------- the loop thread

// Cancel what is left on the loop, let it finish, and close the loop.
static void wind_down(nb::handle loop) {
    // Must run on the loop's own thread after the loop has stopped, because run_until_complete
    // raises on a loop that is still running.
    nb::object asyncio = G.get("asyncio");
    try {
        nb::object pending = asyncio.attr("all_tasks")(loop);
        if (nb::len(pending) > 0) {
            for (nb::handle task : pending) task.attr("cancel")();
            nb::object tasks = nb::tuple(pending);
            // Cancelling only requests the end of a task; the loop has to run again for its
            // cleanup code to execute. return_exceptions turns each CancelledError into a result,
            // so the first one does not cut the wait short.
            loop.attr("run_until_complete")(asyncio.attr("gather")(*tasks, "return_exceptions"_a = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
    // Also reached after an ordinary error above, so a failed cleanup still closes the loop.
    loop.attr("close")();
}

// Body of the loop thread: start the client on the service's loop, then run
// the loop (receive task, reconnects) until the service stops it. A client
// that could not connect ends the thread and leaves the service without a
// client, so the next call starts afresh.
static void run_ws(nb::object service, nb::object client, nb::object loop, nb::object symbols, size_t count) {
    // Event loops are set per thread, so this has to happen here on the new thread and not in
    // ensure_websocket.
    G.get("asyncio").attr("set_event_loop")(loop);
    auto give_up = [&](const std::string &why) {
        // The identity test protects a newer start: if stop() and another ensure_websocket ran in
        // between, ws_client is a different object and this thread must not clear it.
        if (!rt::getattr_or(service, "ws_client", nb::none()).is(client)) return;  // stopped or replaced meanwhile
        log("warning", "Failed to start WebSocket client: " + why + ". Will use REST API fallback.");
        nb::setattr(service, "ws_client", nb::none());
        nb::setattr(service, "_ws_started", nb::bool_(false));
    };
    // Stays None when start raised, which the handler below has already dealt with. A false answer
    // means that start returned without a connection and is reported further down.
    nb::object answer = nb::none();
    try {
        nb::object starting = client.attr("start")("symbols"_a = symbols);
        answer = loop.attr("run_until_complete")(starting);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        // Either start failed, or the service stopped the client and its
        // loop while it was still connecting (then it is no longer running).
        if (truthy(client.attr("is_running"))) give_up(error_text(e));
    }
    if (!answer.is_none() && truthy(answer)) {
        log("info", "✅ WebSocket client started for " + std::to_string(count) + " symbols");
        // Blocks here for the life of the stream. end_loop_thread makes it return by scheduling
        // loop.stop.
        loop.attr("run_forever")();
    } else if (!answer.is_none()) {
        give_up("connection failed");
    }
    // Successful, failed and stopped starts all end here, so the thread closes its own loop.
    wind_down(loop);
}

// ---------------------------------------------------------------- operations

static void ensure_websocket(nb::handle self, nb::handle symbols) {
    rt::check_str_list("symbols", symbols);
    // Upper case throughout, so "ogdc" and "OGDC" count as one subscription.
    nb::object wanted = rt::upper_each(symbols);
    if (truthy(self.attr("_ws_started"))) {
        nb::object known = self.attr("_subscribed_symbols");
        nb::object fresh = nb::steal(PySet_New(wanted.ptr()));
        if (!fresh.is_valid()) rt::throw_current();
        // With OGDC known, a call for ["ogdc", "ppl"] leaves only PPL to be added; a call with
        // nothing new returns without touching the client.
        fresh = fresh.attr("difference")(known);
        if (nb::len(fresh) == 0) return;
        // The loop thread may have given up since _ws_started was read, so the client can be None
        // here.
        nb::object client = self.attr("ws_client");
        for (nb::handle s : fresh)
            if (!client.is_none()) client.attr("add_symbol")(s);
        known.attr("update")(fresh);
        return;
    }
    try {
        nb::object client = G.get("PSXWebSocketClient")();
        // The fields are filled before the thread starts, because run_ws compares ws_client with
        // its own client to tell whether it is still the current one.
        nb::setattr(self, "ws_client", client);
        nb::object loop = G.get("asyncio").attr("new_event_loop")();
        nb::setattr(self, "_ws_loop", loop);
        nb::setattr(self, "_ws_started", nb::bool_(true));
        // A start replaces the set, so symbols from an earlier, stopped client are not carried
        // over.
        nb::setattr(self, "_subscribed_symbols", nb::steal(PySet_New(wanted.ptr())));
        // self is a borrowed handle, and the thread outlives this call. The lambda therefore
        // captures owning references, which keep service, client and loop alive while run_ws runs.
        nb::object service = nb::borrow(self);
        size_t count = nb::len(symbols);
        nb::object body = nb::cpp_function(
            [service, client, loop, wanted, count]() { run_ws(service, client, loop, wanted, count); },
            nb::name("run_ws"));
        // A daemon thread does not keep the interpreter from exiting when nobody calls stop().
        nb::object thread = G.get("threading").attr("Thread")("target"_a = body, "daemon"_a = true,
                                                              "name"_a = "talvex-feedhub-ws");
        nb::setattr(self, "_ws_thread", thread);
        // Returns without waiting for the connection, so prices asked for right afterwards may
        // still have to come from the fallback.
        thread.attr("start")();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log("warning", "Failed to start WebSocket client: " + error_text(e) + ". Will use REST API fallback.");
        // Undoes a half-finished start, so that the next call tries again and readers go straight
        // to the fallback.
        nb::setattr(self, "ws_client", nb::none());
        nb::setattr(self, "_ws_started", nb::bool_(false));
    }
}

// A market-watch value as a price: "," removed from text; None when it does
// not convert or is not finite.
static std::optional<double> quote_number(nb::handle v) {
    nb::object value = nb::borrow(v);
    // Thousands separators would make float() fail: "1,234.50" becomes "1234.50" and then 1234.5.
    if (PyUnicode_Check(value.ptr())) value = value.attr("replace")(",", "");
    nb::object f;
    try {
        f = nb::float_(value);
    } catch (nb::python_error &e) {
        // Text such as "n/a" raises ValueError and a list raises TypeError; both mean "no price".
        // Other errors, such as OverflowError for a huge int, pass on to rest_price's handler.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
    double d = PyFloat_AS_DOUBLE(f.ptr());
    // float() accepts the texts "nan" and "inf", so they are filtered out here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Fallback without the stream. Ordinary errors are logged and become None, so one failing symbol
// does not end the loop in get_latest_prices.
static nb::object rest_price(nb::handle self, nb::handle symbol) {
    try {
        nb::object quote = self.attr("get_market_watch_quote")(symbol);
        if (!truthy(quote)) return nb::none();
        for (const char *key : kPriceKeys) {
            nb::object v = quote.attr("get")(key);
            // An empty or zero lower-case value also leads to the upper-case key, whose answer
            // replaces it: {"current": 0} alone yields None here and moves on to "price".
            if (!truthy(v)) v = quote.attr("get")(nb::str(key).attr("upper")());
            if (v.is_none()) continue;
            // A value that does not convert does not end the search: {"current": "-", "close":
            // "95.5"} gives 95.5.
            if (std::optional<double> price = quote_number(v)) return nb::float_(*price);
        }
        return nb::none();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log("error", "Failed to get price for " + str_of(symbol) + ": " + error_text(e));
        return nb::none();
    }
}

// The client is asked in upper case, the market watch with the symbol as passed. Only None counts
// as missing from the client, so a price of 0 is returned as 0.0.
static nb::object get_current_price(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object client = self.attr("ws_client");
    if (!client.is_none()) {
        nb::object p = client.attr("get_price")(symbol.attr("upper")());
        if (!p.is_none()) return nb::float_(p);
    }
    return rest_price(self, symbol);
}

// Rows come from the base; the stream changes at most the last one. interval and limit are checked
// but not forwarded.
static nb::object get_intraday(nb::handle self, nb::handle symbol, nb::handle interval, nb::handle limit,
                               nb::kwargs kwargs) {
    rt::arg_str("symbol", symbol);
    rt::arg_str("interval", interval);
    if (!limit.is_none()) rt::arg_float("limit", limit);
    nb::object data = base_of(self).attr("get_intraday")(symbol, **kwargs);
    // A subclass of list is refused too, as only an exact list passes.
    if (!data.is_none() && !PyList_CheckExact(data.ptr()))
        rt::raise_type_error("Expected list, got " + rt::py_type_name(data));
    nb::object client = self.attr("ws_client");
    // An empty list stops here, which also keeps the len - 1 index below valid.
    if (client.is_none() || !truthy(data)) return data;
    nb::object latest = client.attr("get_price")(symbol.attr("upper")());
    if (!truthy(latest)) return data;

    // This is the row object inside the list, not a copy, so the assignments below show up in the
    // returned data.
    nb::object last = data[nb::len(data) - 1];
    auto has = [&](const char *key) {
        int r = PySequence_Contains(last.ptr(), nb::str(key).ptr());
        if (r < 0) rt::throw_current();
        return r == 1;
    };
    // The rows of the velquin library carry "price"; a stale row keeps its time.
    const char *price_key = has("close") ? "close" : has("Close") ? "Close" : has("price") ? "price" : nullptr;
    // Without a known price column the row stays as it is, its time included.
    if (!price_key) return data;
    last[price_key] = latest;
    const char *time_key = has("ts") ? "ts" : has("time") ? "time" : "Date";
    // "Date" is only the last candidate, so its presence is checked again; a row without a time
    // column does not gain one. The value is local time without a zone.
    if (has(time_key)) last[time_key] = G.get("datetime").attr("now")();
    nb::object logger = G.get("logger");
    // Asked first so that the message is not built when debug records are switched off.
    if (truthy(logger.attr("isEnabledFor")(10)))
        log("debug", "Updated " + str_of(symbol) + " latest price with WebSocket: " + str_of(latest));
    return data;
}

// Goes from cheap to costly: one read of the client's cache for all symbols, then a separate
// get_current_price call for each symbol still missing.
static nb::object get_latest_prices(nb::handle self, nb::handle symbols) {
    rt::check_str_list("symbols", symbols);
    nb::dict prices;
    self.attr("ensure_websocket")(symbols);
    // Read after ensure_websocket, which may have just created the client or dropped it after a
    // failed start.
    nb::object client = self.attr("ws_client");
    if (!client.is_none()) {
        nb::object streamed = client.attr("get_cached_prices")();
        for (nb::handle s : symbols) {
            nb::object key = s.attr("upper")();
            int r = PySequence_Contains(streamed.ptr(), key.ptr());
            if (r < 0) rt::throw_current();
            // Looked up in upper case but stored under the caller's spelling, so "ogdc" in the
            // request is "ogdc" in the result.
            if (r) prices[s] = streamed[key];
        }
    }
    nb::list missing;
    for (nb::handle s : symbols)
        if (!prices.contains(s)) missing.append(s);
    for (nb::handle s : missing) {
        nb::object p = self.attr("get_current_price")(s);
        // Leaves out None and also a price of 0.
        if (truthy(p)) prices[s] = p;
    }
    return prices;
}

// Stop the loop thread of a start: stop the loop, wait for the thread a
// moment and close the loop once the thread has ended.
static void end_loop_thread(nb::handle self, nb::handle loop) {
    if (loop.is_none()) return;
    try {
        // loop.stop called directly from another thread would not wake a loop that is waiting for
        // input; call_soon_threadsafe does. Afterwards run_ws goes on to wind_down.
        if (!truthy(loop.attr("is_closed")())) loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // closed meanwhile by its own thread
    }
    nb::object thread = rt::getattr_or(self, "_ws_thread", nb::none());
    if (!thread.is_none()) {
        thread.attr("join")(kJoinWait);
        // Closing a loop that its thread still uses would raise, so after kJoinWait the closing is
        // left to wind_down.
        if (truthy(thread.attr("is_alive")())) return;  // it closes the loop itself when it ends
    }
    // Covers a thread that ended without closing its loop. Closing an already closed asyncio loop
    // does nothing.
    if (!truthy(loop.attr("is_running")())) loop.attr("close")();
}

// The order matters: the client's stop coroutine needs a running loop, so it comes before the loop
// is ended, and the fields are cleared last. Call it from a thread other than the loop's, since
// waiting there would block the very loop that has to run the coroutine.
static void stop(nb::handle self) {
    nb::object client = self.attr("ws_client");
    if (client.is_none()) return;
    nb::object loop = self.attr("_ws_loop");
    try {
        if (!loop.is_none() && truthy(client.attr("is_running"))) {
            nb::object stopping = client.attr("stop")();
            nb::object future = G.get("asyncio").attr("run_coroutine_threadsafe")(stopping, loop);
            // When the time runs out this raises; the handler logs it and the loop is ended all
            // the same.
            future.attr("result")("timeout"_a = kStopWait);
        }
        log("info", "WebSocket client stopped");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) {
            // The error goes on to the caller, but the service must not keep looking started, so
            // its state is reset first.
            nb::setattr(self, "ws_client", nb::none());
            nb::setattr(self, "_ws_started", nb::bool_(false));
            throw;
        }
        log("warning", "Error stopping WebSocket client: " + error_text(e));
    }
    try {
        end_loop_thread(self, loop);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log("warning", "Error stopping WebSocket client: " + error_text(e));
    }
    // Reached after ordinary failures too, so the next ensure_websocket starts a new client, loop
    // and thread.
    nb::setattr(self, "ws_client", nb::none());
    nb::setattr(self, "_ws_started", nb::bool_(false));
}

}  // namespace talvex::feedhub

TALVEX_MODULE(feedhub, m) {
    using namespace talvex;
    using namespace talvex::feedhub;
    m.doc() =
        "Streaming data service: WebSocketDataService, a VelquinService that prefers the prices of the backend "
        "tick stream and falls back on REST answers.";
    G.bind(m);

    m.attr("asyncio") = rt::import("asyncio");
    m.attr("threading") = rt::import("threading");
    // The datetime class, not the module, since get_intraday calls now() directly on it.
    m.attr("datetime") = rt::import("datetime").attr("datetime");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    m.attr("PSXWebSocketClient") = rt::import("talvex.data.tickwire").attr("PSXWebSocketClient");
    m.attr("VelquinService") = rt::import("talvex.data.velquinbridge").attr("VelquinService");

    const char *mod = kModule;
    nb::dict ns;
    ns["__doc__"] =
        "Data service of the VelquinService shape that answers prices from the backend tick stream first. "
        "The tick client runs on an event loop of its own in a daemon thread, started by ensure_websocket "
        "(or get_latest_prices) and ended by stop(); without a streamed price the client's REST quote and then "
        "the velquin market watch answer.";
    // The two methods that take **kwargs, this one and get_intraday, are wrapped by method_doc;
    // the others have fixed parameter lists and use signed_method.
    ns["__init__"] = rt::method_doc(mod, kClass, "__init__",
                                    "All arguments go to VelquinService (cache=None); no client, loop or thread yet.",
                                    init, "self"_a, "args"_a, "kwargs"_a);
    ns["ensure_websocket"] = rt::signed_method(
        mod, kClass, "ensure_websocket",
        "Start the tick client for the symbols (list of str) on a new loop thread, or hand new symbols to the "
        "running client.",
        {"self", "symbols"}, 2, nb::tuple(), ensure_websocket, "self"_a, "symbols"_a.none());
    ns["get_current_price"] = rt::signed_method(
        mod, kClass, "get_current_price",
        "The streamed price (or the client's REST quote), else the market-watch quote's price; None without one.",
        {"self", "symbol"}, 2, nb::tuple(), get_current_price, "self"_a, "symbol"_a.none());
    ns["get_intraday"] = rt::method_doc(
        mod, kClass, "get_intraday",
        "The base's intraday rows (keyword arguments passed on) with the last row's price and time refreshed "
        "from the stream; interval and limit are accepted and not used.",
        get_intraday, "self"_a, "symbol"_a.none(), "interval"_a.none() = "1m", "limit"_a.none() = nb::none(),
        "kwargs"_a);
    ns["get_latest_prices"] = rt::signed_method(
        mod, kClass, "get_latest_prices",
        "Symbol (as passed) -> price for the symbols (list of str): streamed prices first, then "
        "get_current_price; symbols without a price are left out.",
        {"self", "symbols"}, 2, nb::tuple(), get_latest_prices, "self"_a, "symbols"_a.none());
    ns["stop"] = rt::signed_method(mod, kClass, "stop",
                                   "Stop the tick client (waiting at most 5 s) and its loop thread; nothing when "
                                   "not started.",
                                   {"self"}, 1, nb::tuple(), stop, "self"_a);
    nb::object cls = rt::make_class(mod, kClass, nb::make_tuple(m.attr("VelquinService")), ns);
    // The copy adds a reference and release() gives up ownership of it, so own_class stays valid
    // while cls is still usable below. It must be set before the first instance is made, because
    // __init__ reaches the base through it.
    own_class = nb::object(cls).release().ptr();
    m.attr(kClass) = cls;
    m.attr("__all__") = nb::make_tuple(kClass);
}
