// Sample native coroutines that exercise the coroutine bridge (rt/pyco.hpp)
// from the tests and the benchmark. Test-only: not part of the talvex wheel.
#include "rt/pyco.hpp"

#include <stdexcept>
#include <string>

namespace nb = nanobind;
namespace rt = talvex::rt;
using namespace nb::literals;

namespace talvex::coprobe {

// The value given, without awaiting anything.
static rt::Coro echo(nb::object value) { co_return value; }

// A tuple result: must reach the awaiter as one value.
static rt::Coro pair(nb::object a, nb::object b) { co_return nb::make_tuple(a, b); }

// `return await aw`.
static rt::Coro await_one(nb::object aw) {
    nb::object r = co_await rt::await(aw);
    co_return r;
}

// Await a list of awaitables in turn; the tuple of their results.
static rt::Coro await_all(nb::list awaitables) {
    rt::Local results = nb::list();
    for (size_t i = 0, n = nb::len(awaitables); i < n; ++i) {
        nb::object aw = awaitables[i];
        nb::object r = co_await rt::await(std::move(aw));
        nb::borrow<nb::list>(results).append(r);
    }
    co_return nb::tuple(results);
}

// Await the same awaitable (e.g. a finished Future) n times; answers n.
static rt::Coro await_repeat(nb::object aw, long long n) {
    for (long long i = 0; i < n; ++i) {
        nb::object r = co_await rt::await(aw);
    }
    co_return n;
}

// `await asyncio.sleep(0)` n times, asyncio.sleep looked up at each turn in
// the module's dict (what Python's own module attribute look-up does).
static rt::CoroNone sleep_loop(long long n) {
    rt::Local asyncio_dict = nb::borrow(PyModule_GetDict(rt::import("asyncio").ptr()));
    rt::Local sleep_name = nb::steal(PyUnicode_InternFromString("sleep"));
    for (long long i = 0; i < n; ++i) {
        PyObject *sleep = PyDict_GetItemWithError(asyncio_dict.ptr(), sleep_name.ptr());
        if (!sleep) rt::raise(PyExc_AttributeError, "module 'asyncio' has no attribute 'sleep'");
        nb::object step = nb::borrow(sleep)(0);
        co_await rt::await(std::move(step));
    }
}

// The awaitable built inside the co_await expression: not the recommended
// style, kept to show under AddressSanitizer that it is still sound.
static rt::Coro await_call(nb::object factory) {
    nb::object r = co_await rt::await(factory());
    co_return r;
}

// Exceptions leaving the body, by kind.
static rt::Coro fail(std::string kind, std::string message, nb::object before) {
    if (!before.is_none()) co_await rt::await(before);
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "type_error") throw nb::type_error(message.c_str());
    if (kind == "key_error") rt::raise(PyExc_KeyError, message);
    if (kind == "stop_iteration") rt::raise(PyExc_StopIteration, message);
    if (kind == "unknown") throw 42;
    co_return nb::none();
}

// Await `aw`; on a Python exception either re-raise it or absorb it and
// answer ("absorbed", exception type name). Success answers ("done", value).
static rt::Coro guard(nb::object aw, bool absorb) {
    std::string caught;
    try {
        nb::object r = co_await rt::await(aw);
        co_return nb::make_tuple("done", r);
    } catch (nb::python_error &e) {
        if (!absorb) throw;
        caught = nb::cast<std::string>(e.type().attr("__name__"));
    }
    co_return nb::make_tuple("absorbed", caught);
}

// Await `aw`; when it is cancelled, await `cleanup` before re-raising.
static rt::Coro cleanup_on_cancel(nb::object aw, nb::object cleanup) {
    rt::Outcome r = co_await rt::try_await(aw);
    if (r.cancelled()) {
        co_await rt::await(cleanup);
        r.rethrow();
    }
    co_return r.value();
}

// The same with the exception recorded in a catch block.
static rt::Coro cleanup_after_catch(nb::object aw, nb::object cleanup) {
    rt::Outcome failure;
    rt::Local result = nb::none();
    try {
        result = co_await rt::await(aw);
    } catch (...) {
        failure = rt::Outcome::caught();
    }
    if (failure.failed()) {
        co_await rt::await(cleanup);
        failure.rethrow();
    }
    co_return result;
}

// Records the exception of `aw` in the catch block, then re-raises it there.
static rt::Coro record_then_rethrow(nb::object aw) {
    rt::Outcome seen;
    try {
        nb::object r = co_await rt::await(aw);
        co_return r;
    } catch (...) {
        seen = rt::Outcome::caught();
        throw;
    }
}

// `asyncio.wait_for(aw, timeout)` in the body; answers "timeout" when it
// timed out, else ("done", value).
static rt::Coro wait_with_timeout(nb::object aw, double timeout) {
    rt::Local asyncio = rt::import("asyncio");
    nb::object waiter = asyncio.attr("wait_for")(aw, timeout);
    rt::Outcome r = co_await rt::try_await(std::move(waiter));
    if (r.matches(asyncio.attr("TimeoutError"))) co_return nb::str("timeout");
    co_return nb::make_tuple("done", r.value());
}

// Swallows whatever the first await raises (GeneratorExit included) and
// awaits again.
static rt::Coro stubborn(nb::object first, nb::object second) {
    rt::Outcome r = co_await rt::try_await(first);
    nb::object x = co_await rt::await(second);
    co_return x;
}

// `async with manager as entered: result = await body`; answers
// (entered, result, suppressed).
static rt::Coro with_manager(nb::object manager, nb::object body) {
    rt::AsyncWith cm(manager);
    rt::Local entered = co_await cm.enter();
    rt::Local result = nb::none();
    try {
        result = co_await rt::await(body);
    } catch (...) {
        cm.fail();
    }
    bool suppressed = co_await cm.exit();
    co_return nb::make_tuple(entered, result, suppressed);
}

// a + b computed on a worker thread; answers (sum, worker thread name).
static rt::Coro on_thread(long long a, long long b) {
    nb::object job = rt::to_thread([a, b]() {
        nb::object name = rt::import("threading").attr("current_thread")().attr("name");
        return nb::make_tuple(a + b, name);
    });
    nb::object r = co_await rt::await(std::move(job));
    co_return r;
}

// Holds `obj` as a parameter across the await of `aw`; answers obj.
static rt::Coro hold(nb::object obj, nb::object aw) {
    co_await rt::await(aw);
    co_return obj;
}

// Holds box.pop() in a local across the await of `aw`; answers it.
static rt::Coro hold_local(nb::list box, nb::object aw) {
    rt::Local held = box.attr("pop")();
    co_await rt::await(aw);
    co_return held;
}

// `return await self.ws.recv()`, written as the bridge's usage note shows.
static rt::Coro recv_from(nb::object self) {
    rt::Local ws = self.attr("ws");
    nb::object recv = ws.attr("recv")();
    nb::object msg = co_await rt::await(std::move(recv));
    co_return msg;
}

// `[item async for item in iterable]`, stopping after `limit` items.
static rt::Coro collect(nb::object iterable, long long limit) {
    rt::Local items = nb::list();
    rt::Local it = rt::aiter(iterable);
    for (long long i = 0; i < limit; ++i) {
        nb::object item = co_await rt::anext(it);
        if (!item.is_valid()) break;
        nb::borrow<nb::list>(items).append(item);
    }
    co_return items;
}

// A coroutine given a method's names.
static rt::Coro named_echo(nb::object value) {
    rt::Coro coro = echo(value);
    coro.named("run", "Engine.run");
    return coro;
}

}  // namespace talvex::coprobe

NB_MODULE(talvex_coprobe, m) {
    using namespace talvex::coprobe;
    m.doc() = "Sample native coroutines for the coroutine bridge tests.";
    m.def("echo", &echo, "value"_a.none());
    m.def("pair", &pair, "a"_a.none(), "b"_a.none());
    m.def("await_one", &await_one, "aw"_a.none());
    m.def("await_all", &await_all, "awaitables"_a);
    m.def("await_repeat", &await_repeat, "aw"_a, "n"_a);
    m.def("sleep_loop", &sleep_loop, "n"_a);
    m.def("await_call", &await_call, "factory"_a);
    m.def("fail", &fail, "kind"_a, "message"_a, "before"_a.none() = nb::none());
    m.def("guard", &guard, "aw"_a, "absorb"_a);
    m.def("cleanup_on_cancel", &cleanup_on_cancel, "aw"_a, "cleanup"_a);
    m.def("cleanup_after_catch", &cleanup_after_catch, "aw"_a, "cleanup"_a);
    m.def("record_then_rethrow", &record_then_rethrow, "aw"_a);
    m.def("wait_with_timeout", &wait_with_timeout, "aw"_a, "timeout"_a);
    m.def("stubborn", &stubborn, "first"_a, "second"_a);
    m.def("with_manager", &with_manager, "manager"_a, "body"_a);
    m.def("on_thread", &on_thread, "a"_a, "b"_a);
    m.def("hold", &hold, "obj"_a.none(), "aw"_a);
    m.def("hold_local", &hold_local, "box"_a, "aw"_a);
    m.def("recv_from", &recv_from, "self"_a);
    m.def("named_echo", &named_echo, "value"_a.none());
    m.def("collect", &collect, "iterable"_a.none(), "limit"_a = 1000000);
    m.def(
        "lambda_await", [](nb::object aw) -> rt::Coro { co_return co_await rt::await(aw); }, "aw"_a);
}
