"""The coroutine bridge: native coroutines driven by asyncio like `async def`.

The sample coroutines come from the test-only extension `talvex_coprobe`
(tests/native). Every scenario that involves a Task runs under the C Task and
under the pure-Python Task that nest_asyncio installs.
"""

import asyncio
import collections.abc
import gc
import inspect
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import types
import warnings
import weakref

import pytest
import websockets

import talvex_coprobe as probe

C_TASK = asyncio.tasks._CTask
PY_TASK = asyncio.tasks._PyTask


@pytest.fixture(params=["c_task", "py_task"])
def task_type(request, monkeypatch):
    """The Task class every loop creates tasks with (as nest_asyncio patches it)."""
    if request.param == "py_task":
        monkeypatch.setattr(asyncio.tasks, "Task", PY_TASK)
        return PY_TASK
    return C_TASK


def run(main):
    return asyncio.run(main)


async def current_task_type():
    await asyncio.sleep(0)
    return type(asyncio.current_task())


async def suspend_forever(log, tag="delegate", loop=None):
    """A delegate that records its cleanup."""
    try:
        await (loop or asyncio.get_running_loop()).create_future()
    finally:
        log.append(f"{tag} finally")


async def until(predicate):
    for _ in range(100):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never met")


# ---------------------------------------------------------------- the Python face


def test_is_a_coroutine_for_asyncio_and_abc():
    coro = probe.echo(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.isawaitable(coro)
        assert coro.__name__ == "echo" and coro.__qualname__ == "echo"
        assert repr(coro).startswith("<coroutine object echo at 0x")
        assert iter(coro) is coro and coro.__await__() is coro
        assert weakref.ref(coro)() is coro
        coro.__qualname__ = "Engine.run"
        coro.__name__ = "run"
        assert (coro.__name__, coro.__qualname__) == ("run", "Engine.run")
        named = probe.named_echo(2)
        assert (named.__name__, named.__qualname__) == ("run", "Engine.run")
        assert repr(named).startswith("<coroutine object Engine.run at 0x")
        named.close()
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            coro.__name__ = 1
        with pytest.raises(TypeError):  # immutable, as the interpreter's coroutine type
            type(coro).send = None
    finally:
        coro.close()


def test_captureless_lambda_coroutine():
    coro = probe.lambda_await(asyncio.sleep(0, "lambda"))
    assert coro.__name__ == "<lambda>"
    assert run(coro) == "lambda"


def test_suspended_coroutine_exposes_its_delegate():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.await_one(fut)
        assert coro.cr_await is None and not coro.cr_suspended
        assert coro.send(None) is fut
        assert coro.cr_await is not None and coro.cr_suspended and not coro.cr_running
        assert coro.cr_frame is None
        coro.close()
        assert coro.cr_await is None
    finally:
        loop.close()


# ---------------------------------------------------------------- entry points


async def by_await(make):
    return await make()


async def by_create_task(make):
    task = asyncio.create_task(make(), name="talvex-probe-task")
    assert task.get_name() == "talvex-probe-task"
    assert "await_all()" in repr(task)
    return await task


async def by_ensure_future(make):
    return await asyncio.ensure_future(make())


async def by_gather(make):
    first, second = await asyncio.gather(make(), make())
    assert first == second
    return first


async def by_wait_for(make):
    return await asyncio.wait_for(make(), timeout=60)


def by_run(make):
    return asyncio.run(make())


def by_run_until_complete(make):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(make())
    finally:
        loop.close()


def by_run_coroutine_threadsafe(make):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        return asyncio.run_coroutine_threadsafe(make(), loop).result(timeout=60)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


ENTRY_POINTS = {
    "asyncio.run": by_run,
    "run_until_complete": by_run_until_complete,
    "run_coroutine_threadsafe": by_run_coroutine_threadsafe,
    "await": lambda make: run(by_await(make)),
    "create_task(name=)": lambda make: run(by_create_task(make)),
    "ensure_future": lambda make: run(by_ensure_future(make)),
    "gather": lambda make: run(by_gather(make)),
    "wait_for": lambda make: run(by_wait_for(make)),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_every_entry_point_runs_a_native_coroutine(entry, task_type):
    # The body suspends, sees the Task kind that drives it, and returns a
    # 1-tuple (a StopIteration built from a tuple would unpack it).
    result = entry(lambda: probe.await_all([current_task_type()]))
    assert result == (task_type,)


def test_nest_asyncio_runs_native_coroutines_in_a_running_loop():
    script = textwrap.dedent(
        """
        import asyncio, nest_asyncio, talvex_coprobe as probe
        nest_asyncio.apply()

        async def inner():
            await asyncio.sleep(0)
            return type(asyncio.current_task()).__module__

        async def outer():
            loop = asyncio.get_running_loop()
            return loop.run_until_complete(probe.await_all([inner(), asyncio.sleep(0, "ok")]))

        print(asyncio.run(outer()))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "('asyncio.tasks', 'ok')"


# ---------------------------------------------------------------- delegation


class CustomAwaitable:
    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return "custom"


@types.coroutine
def generator_coroutine():
    yield
    return "generator-based"


async def python_coroutine():
    await asyncio.sleep(0)
    return "python"


def _on_worker_thread():
    return threading.current_thread() is not threading.main_thread()


AWAITABLES = {  # kind: (awaitable factory, result)
    "python coroutine": (lambda loop: python_coroutine(), "python"),
    "pending Future": (lambda loop: _future_later(loop, "future"), "future"),
    "done Future": (lambda loop: _done_future(loop, "done"), "done"),
    "Task": (lambda loop: loop.create_task(python_coroutine()), "python"),
    "asyncio.sleep": (lambda loop: asyncio.sleep(0, "slept"), "slept"),
    "asyncio.wait_for": (lambda loop: asyncio.wait_for(python_coroutine(), 60), "python"),
    "asyncio.to_thread": (lambda loop: asyncio.to_thread(_on_worker_thread), True),
    "Event.wait": (lambda loop: _event_set_later(loop), True),
    "generator-based coroutine": (lambda loop: generator_coroutine(), "generator-based"),
    "class with __await__": (lambda loop: CustomAwaitable(), "custom"),
    "native coroutine": (lambda loop: probe.await_one(asyncio.sleep(0, "nested")), "nested"),
}


def _future_later(loop, value):
    fut = loop.create_future()
    loop.call_soon(fut.set_result, value)
    return fut


def _done_future(loop, value):
    fut = loop.create_future()
    fut.set_result(value)
    return fut


def _event_set_later(loop):
    event = asyncio.Event()
    loop.call_soon(event.set)
    return event.wait()


@pytest.mark.parametrize("make, expected", AWAITABLES.values(), ids=AWAITABLES.keys())
def test_await_delegates_to_every_awaitable_kind(make, expected, task_type):
    async def main():
        return await probe.await_one(make(asyncio.get_running_loop()))

    assert run(main()) == expected


def test_yielded_futures_reach_the_task_unchanged():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.await_one(fut)
        assert coro.send(None) is fut  # the Future itself, as `yield from` passes it
        fut.set_result("value")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "value"
    finally:
        loop.close()


def test_awaiting_a_non_awaitable_raises_like_python():
    async def python_side():
        await 5

    with pytest.raises(TypeError) as native:
        run(probe.await_one(5))
    with pytest.raises(TypeError) as python:
        run(python_side())
    assert str(native.value) == str(python.value) == "object int can't be used in 'await' expression"


def test_websocket_recv_inside_async_with(task_type):
    async def main():
        async def handler(conn):
            await conn.send("hello")
            await conn.wait_closed()

        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            async with websockets.connect(f"ws://127.0.0.1:{port}") as conn:
                message = await probe.recv_from(types.SimpleNamespace(ws=conn))
            # A native async with around a second connection closes it on exit.
            entered, result, suppressed = await probe.with_manager(
                websockets.connect(f"ws://127.0.0.1:{port}"), asyncio.sleep(0, "body")
            )
            return message, result, suppressed, entered.state.name

    assert run(main()) == ("hello", "body", False, "CLOSED")


def test_async_for_over_a_websocket_and_an_async_generator(task_type):
    async def main():
        async def handler(conn):
            for text in ("a", "b", "c"):
                await conn.send(text)
            await conn.close()

        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            async with websockets.connect(f"ws://127.0.0.1:{port}") as conn:
                messages = await probe.collect(conn)  # ends with the normal close

        async def numbers():
            for i in range(5):
                await asyncio.sleep(0)
                yield i

        return messages, await probe.collect(numbers()), await probe.collect(numbers(), 2)

    assert run(main()) == (["a", "b", "c"], [0, 1, 2, 3, 4], [0, 1])


class AnextNotAwaitable:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 1


class AiterOnInstance:
    def __init__(self):
        self.__aiter__ = lambda: self


def test_async_for_refuses_what_python_refuses():
    class NoAnext:
        def __aiter__(self):
            return self

    async def python_side(obj):
        async for _ in obj:
            pass

    for obj in (5, NoAnext(), AnextNotAwaitable(), AiterOnInstance()):
        with pytest.raises(TypeError) as native:
            run(probe.collect(obj))
        with pytest.raises(TypeError) as python:
            run(python_side(obj))
        assert str(native.value) == str(python.value)
        assert repr(native.value.__cause__) == repr(python.value.__cause__)


def test_async_for_passes_iteration_errors():
    async def failing():
        yield 1
        raise ValueError("broken stream")

    with pytest.raises(ValueError, match="broken stream"):
        run(probe.collect(failing()))


# ---------------------------------------------------------------- results and exceptions


@pytest.mark.parametrize(
    "value", [None, 0, "text", (1, 2), (), ValueError("as a value"), StopIteration("as a value")], ids=repr
)
def test_results_come_back_unchanged(value, task_type):
    async def main():
        direct = await probe.echo(value)
        as_task = await asyncio.create_task(probe.echo(value))
        return direct, as_task

    direct, as_task = run(main())
    assert direct is value and as_task is value


@pytest.mark.parametrize(
    "kind, exc_type, message",
    [
        ("runtime_error", RuntimeError, "boom"),
        ("invalid_argument", ValueError, "boom"),
        ("type_error", TypeError, "boom"),
        ("key_error", KeyError, "'boom'"),
        ("stop_iteration", RuntimeError, "coroutine raised StopIteration"),
    ],
)
@pytest.mark.parametrize("after_await", [False, True], ids=["at once", "after an await"])
def test_cpp_exceptions_reach_python(kind, exc_type, message, after_await, task_type):
    async def main():
        before = asyncio.sleep(0) if after_await else None
        return await asyncio.create_task(probe.fail(kind, "boom", before))

    with pytest.raises(exc_type) as info:
        run(main())
    assert str(info.value) == message
    if kind == "stop_iteration":
        assert isinstance(info.value.__cause__, StopIteration)


def test_recorded_exception_can_still_be_re_raised():
    error = ValueError("recorded")

    async def raising():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(ValueError) as info:
        run(probe.record_then_rethrow(raising()))
    assert info.value is error


def test_python_exceptions_cross_the_body_both_ways(task_type):
    error = ValueError("from python")

    async def raising():
        await asyncio.sleep(0)
        raise error

    async def main():
        with pytest.raises(ValueError) as info:
            await probe.await_one(raising())
        assert info.value is error
        # the body may catch and absorb it
        return await probe.guard(raising(), True)

    assert run(main()) == ("absorbed", "ValueError")


def test_none_result_of_a_void_coroutine():
    assert run(probe.sleep_loop(3)) is None


# ---------------------------------------------------------------- the generator protocol, against async def


async def python_await_one(aw):
    return await aw


async def python_guard(aw, absorb):
    """probe.guard as `async def`."""
    try:
        result = await aw
        return ("done", result)
    except BaseException as exc:
        if not absorb:
            raise
        return ("absorbed", type(exc).__name__)


async def fails_on_close(fut):
    try:
        return await fut
    finally:
        raise KeyError("closing")


def _a_traceback():
    try:
        raise ValueError("for its traceback")
    except ValueError as exc:
        return exc.__traceback__


def _outcome(fn):
    try:
        value = fn()
    except StopIteration as stop:
        return ("return", stop.value)
    except BaseException as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raise", type(exc).__name__, str(exc), type(exc.__cause__).__name__)
    return ("yield", value)


PROTOCOL_SCRIPTS = {
    "send twice while pending": ["send None", "send None"],
    "send a value first": ["send 1"],
    "send a value to the delegate": ["send None", "send 1"],
    "throw before start, then send": ["throw ValueError", "send None"],
    "throw StopIteration before start": ["throw StopIteration"],
    "throw GeneratorExit before start": ["throw GeneratorExit", "send None"],
    "throw instance with a separate value": ["send None", "throw instance+value"],
    "throw a non-exception": ["send None", "throw int", "send None"],
    "throw a class with a value": ["send None", "throw class+value"],
    "throw a class with a tuple value": ["send None", "throw class+tuple"],
    "throw class, instance and traceback": ["send None", "throw class+instance+tb"],
    "throw a bad traceback": ["send None", "throw bad tb", "send None"],
    "throw GeneratorExit while suspended": ["send None", "throw GeneratorExit", "send None"],
    "throw StopIteration while suspended": ["send None", "throw StopIteration"],
    "close while suspended, twice, then send": ["send None", "close", "close", "send None"],
    "close before start, then send": ["close", "send None"],
    "finished: send, throw, close": ["resolve", "send None", "send None", "throw ValueError", "close"],
    "throw into the delegate, then finished": ["send None", "throw KeyError", "send None"],
}

PROTOCOL_DELEGATES = {  # what the coroutine awaits, built around a pending Future
    "Future": lambda fut: fut,
    "async def": python_await_one,
    "native": probe.await_one,
    "async def failing on close": fails_on_close,
}

PROTOCOL_BODIES = {  # native coroutine, the same as `async def`
    "await": (probe.await_one, python_await_one),
    "absorbing guard": (lambda aw: probe.guard(aw, True), lambda aw: python_guard(aw, True)),
}


def _step(coro, fut, op):
    return {
        "send None": lambda: coro.send(None),
        "send 1": lambda: coro.send(1),
        "throw ValueError": lambda: coro.throw(ValueError("thrown")),
        "throw KeyError": lambda: coro.throw(KeyError("k")),
        "throw StopIteration": lambda: coro.throw(StopIteration("stop")),
        "throw GeneratorExit": lambda: coro.throw(GeneratorExit),
        "throw instance+value": lambda: coro.throw(ValueError("x"), "value"),
        "throw int": lambda: coro.throw(1),
        "throw class+value": lambda: coro.throw(ValueError, "made"),
        "throw class+tuple": lambda: coro.throw(ValueError, ("a", "b")),
        "throw class+instance+tb": lambda: coro.throw(ValueError, ValueError("given"), _a_traceback()),
        "throw bad tb": lambda: coro.throw(ValueError, None, "not a traceback"),
        "close": lambda: coro.close(),
        "resolve": lambda: fut.set_result("resolved"),
    }[op]()


def _run_script(make, make_delegate, script, loop):
    fut = loop.create_future()
    delegate = make_delegate(fut)
    coro = make(delegate)
    log = []
    for op in script:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = _outcome(lambda: _step(coro, fut, op))
        if out[0] == "yield":
            out = ("yield", out[1] is fut or out[1])
        # (how many: a Python coroutine delegate repeats it, so only whether)
        deprecated = any(issubclass(w.category, DeprecationWarning) for w in caught)
        log.append(out + (deprecated,))
    log.append(_outcome(coro.close))
    if hasattr(delegate, "close"):
        _outcome(delegate.close)
    return log


@pytest.mark.parametrize("body", PROTOCOL_BODIES.values(), ids=PROTOCOL_BODIES.keys())
@pytest.mark.parametrize("make_delegate", PROTOCOL_DELEGATES.values(), ids=PROTOCOL_DELEGATES.keys())
@pytest.mark.parametrize("script", PROTOCOL_SCRIPTS.values(), ids=PROTOCOL_SCRIPTS.keys())
def test_send_throw_close_match_async_def(script, make_delegate, body):
    # Outcomes, texts, causes and deprecation warnings of each step, and of a
    # final close(), as `async def` gives them on this Python version.
    loop = asyncio.new_event_loop()
    try:
        native, python = (_run_script(make, make_delegate, script, loop) for make in body)
        assert native == python
    finally:
        loop.close()


class ReentrantDelegate:
    """A delegate that drives the coroutine awaiting it from inside its own step."""

    def __init__(self):
        self.outer, self.seen = None, []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.seen.append(self.outer.cr_running)
        for step in (lambda: self.outer.send(None), lambda: self.outer.throw(KeyError("k")), self.outer.close):
            self.seen.append(_outcome(step))
        return "yielded"


def test_reentrant_send_throw_close_are_refused_like_async_def():
    seen = []
    for make in (probe.await_one, python_await_one):
        delegate = ReentrantDelegate()
        coro = delegate.outer = make(delegate)
        assert coro.send(None) == "yielded"
        coro.close()
        seen.append(delegate.seen)
    assert seen[0] == seen[1]
    assert seen[0] == [True] + [("raise", "ValueError", "coroutine already executing", "NoneType")] * 3


def test_awaiting_a_coroutine_that_is_being_awaited_already():
    loop = asyncio.new_event_loop()
    try:
        for make in (python_await_one, probe.await_one):
            fut = loop.create_future()
            shared = make(fut)
            first = python_await_one(shared)
            assert first.send(None) is fut
            for second in (python_await_one(shared), probe.await_one(shared)):
                with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
                    second.send(None)
            first.close()
    finally:
        loop.close()


def test_send_into_a_finished_coroutine_raises_runtime_error():
    coro = probe.echo(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


# ---------------------------------------------------------------- cancellation


@pytest.mark.parametrize("absorb", [False, True], ids=["re-raise", "absorb"])
def test_cancellation_at_an_await(absorb, task_type):
    async def main():
        log = []
        task = asyncio.create_task(probe.guard(suspend_forever(log), absorb))
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        try:
            result = await task
        except asyncio.CancelledError:
            result = "cancelled"
        return log, result, task.cancelled()

    log, result, cancelled = run(main())
    assert log == ["delegate finally"]
    if absorb:
        assert (result, cancelled) == (("absorbed", "CancelledError"), False)
    else:
        assert (result, cancelled) == ("cancelled", True)


def test_cancellation_reaches_through_nested_native_coroutines(task_type):
    async def main():
        log = []
        task = asyncio.create_task(probe.await_one(probe.await_one(suspend_forever(log))))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return log, task.cancelled()

    assert run(main()) == (["delegate finally"], True)


@pytest.mark.parametrize("sample", [probe.cleanup_on_cancel, probe.cleanup_after_catch])
def test_await_again_after_a_caught_cancellation(sample, task_type):
    async def cleanup(log):
        await asyncio.sleep(0)
        log.append("cleanup done")

    async def main():
        log = []
        task = asyncio.create_task(sample(suspend_forever(log), cleanup(log)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return log, task.cancelled()

    assert run(main()) == (["delegate finally", "cleanup done"], True)


def test_wait_for_time_out(task_type):
    # The time-out is tiny, not waited for: its timer runs on the loop turn
    # after the delegate has started.
    async def main():
        log = []
        # the body awaits wait_for itself and sees the TimeoutError
        inside = await probe.wait_with_timeout(suspend_forever(log, "inner"), 1e-6)
        # wait_for around the native coroutine cancels it at its await
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.await_one(suspend_forever(log, "outer")), 1e-6)
        return inside, log

    assert run(main()) == ("timeout", ["inner finally", "outer finally"])


# ---------------------------------------------------------------- close


class Holder:
    pass


def test_close_before_start_releases_without_warning():
    holder = Holder()
    ref = weakref.ref(holder)
    coro = probe.hold(holder, 0)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert coro.close() is None
        assert coro.close() is None
    assert ref() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_never_awaited_coroutine_warns_like_async_def():
    coro = probe.named_echo(1)
    with pytest.warns(RuntimeWarning, match="^coroutine 'Engine.run' was never awaited$") as record:
        del coro
        gc.collect()
    # the coroutine is the warning's source, as for `async def`
    assert [type(w.source).__name__ for w in record] == ["coroutine"]
    unawaited = probe.echo(1)
    assert unawaited.cr_origin is None
    unawaited.close()


def test_finalising_a_suspended_coroutine_keeps_a_pending_exception():
    # The last reference goes while ValueError propagates: closing the body
    # runs Python code, which must neither lose nor replace that error.
    log = []
    loop = asyncio.new_event_loop()

    def drop_while_raising():
        coro = probe.await_one(suspend_forever(log, loop=loop))
        coro.send(None)
        raise ValueError("pending")

    try:
        with pytest.raises(ValueError, match="^pending$"):
            drop_while_raising()
        assert log == ["delegate finally"]
    finally:
        loop.close()


def test_close_while_suspended_unwinds_body_and_delegate():
    log = []
    loop = asyncio.new_event_loop()
    coro = probe.await_one(suspend_forever(log, loop=loop))
    try:
        coro.send(None)
        assert coro.close() is None
        assert log == ["delegate finally"]
        assert coro.close() is None  # twice
        assert log == ["delegate finally"]
    finally:
        loop.close()


def test_body_that_keeps_awaiting_after_generator_exit():
    loop = asyncio.new_event_loop()
    try:
        first, second = loop.create_future(), loop.create_future()
        coro = probe.stubborn(first, second)
        assert coro.send(None) is first
        with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
            coro.close()
        # still suspended, now at the second await
        assert coro.cr_await is not None
        with pytest.raises(KeyError):
            coro.throw(KeyError("end"))
    finally:
        loop.close()


def test_close_runs_aexit_with_generator_exit():
    seen = []

    class Manager:
        async def __aenter__(self):
            return "entered"

        async def __aexit__(self, *exc_info):
            seen.append(exc_info[0])
            return False

    loop = asyncio.new_event_loop()
    try:
        coro = probe.with_manager(Manager(), loop.create_future())
        coro.send(None)
        assert coro.close() is None
        assert seen == [GeneratorExit]
    finally:
        loop.close()


# ---------------------------------------------------------------- async with


class Recorder:
    def __init__(self, suppress=False, fail_enter=False):
        self.suppress, self.fail_enter, self.calls = suppress, fail_enter, []

    async def __aenter__(self):
        await asyncio.sleep(0)
        if self.fail_enter:
            raise OSError("refused")
        self.calls.append("enter")
        return self

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.calls.append((exc_type, tb is not None) if exc_type else "exit clean")
        return self.suppress


async def body_ok():
    await asyncio.sleep(0)
    return "result"


async def body_fails():
    await asyncio.sleep(0)
    raise ValueError("body failed")


@pytest.mark.parametrize(
    "options, body, outcome, calls",
    [
        ({}, body_ok, "result", ["enter", "exit clean"]),
        ({}, body_fails, ValueError, ["enter", (ValueError, True)]),
        ({"suppress": True}, body_fails, "suppressed", ["enter", (ValueError, True)]),
        ({"fail_enter": True}, body_ok, OSError, []),
    ],
    ids=["clean", "body raises", "aexit suppresses", "aenter raises"],
)
def test_async_with(options, body, outcome, calls, task_type):
    manager = Recorder(**options)

    async def main():
        body_coro = body()
        try:
            return await probe.with_manager(manager, body_coro)
        finally:
            body_coro.close()  # never started when __aenter__ fails

    if isinstance(outcome, type):
        with pytest.raises(outcome):
            run(main())
    else:
        entered, result, suppressed = run(main())
        assert entered is manager
        assert (result if not suppressed else "suppressed") == outcome
    assert manager.calls == calls


def test_async_with_closes_on_cancellation(task_type):
    manager = Recorder()

    async def main():
        task = asyncio.create_task(probe.with_manager(manager, suspend_forever([])))
        await until(lambda: manager.calls)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True
    assert manager.calls == ["enter", (asyncio.CancelledError, True)]


class NoAexit:
    async def __aenter__(self):
        return "entered"


class SyncEnter:
    def __aenter__(self):
        return "not awaitable"

    async def __aexit__(self, *exc_info):
        return False


class SyncExit:
    async def __aenter__(self):
        return "entered"

    def __aexit__(self, *exc_info):
        return False


class OnMetaclass(type):
    async def __aenter__(cls):
        return "metaclass"

    async def __aexit__(cls, *exc_info):
        return False


class ManagedByMetaclass(metaclass=OnMetaclass):
    pass


class ClassMethods:
    @classmethod
    async def __aenter__(cls):
        return cls.__name__

    @staticmethod
    async def __aexit__(*exc_info):
        return len(exc_info) == 3 and exc_info[0] is not None


def on_instance():
    manager = Holder()
    manager.__aenter__ = Recorder().__aenter__
    manager.__aexit__ = Recorder().__aexit__
    return manager


class FailingExit(Recorder):
    async def __aexit__(self, exc_type, exc, tb):
        raise OSError("exit failed")


class Untruthful:
    def __bool__(self):
        raise ArithmeticError("no truth value")


class UntruthfulExit(Recorder):
    async def __aexit__(self, exc_type, exc, tb):
        return Untruthful()


async def python_with(manager, body):
    """probe.with_manager as `async def`."""
    async with manager as entered:
        result = await body
        return entered, result, False
    return entered, None, True


def _with_outcome(coro):
    try:
        result = run(coro)
        return ("return", tuple(x if isinstance(x, (str, bool)) else type(x).__name__ for x in result))
    except BaseException as exc:  # noqa: BLE001 - the outcome is what is compared
        context = exc.__context__
        return ("raise", type(exc).__name__, str(exc), type(context).__name__, str(context))


ASYNC_WITH_MANAGERS = {
    "int": lambda: 1,
    "no __aexit__": NoAexit,
    "__aenter__ not awaitable": SyncEnter,
    "__aexit__ not awaitable": SyncExit,
    "methods on the metaclass": ManagedByMetaclass,
    "classmethod and staticmethod": ClassMethods,
    "methods on the instance only": on_instance,
    "__aexit__ raises": FailingExit,
    "__aexit__ answers an object without a truth value": UntruthfulExit,
}


@pytest.mark.parametrize("make", ASYNC_WITH_MANAGERS.values(), ids=ASYNC_WITH_MANAGERS.keys())
@pytest.mark.parametrize("body", [body_ok, body_fails], ids=["body returns", "body raises"])
def test_async_with_protocol_matches_python(make, body):
    # Special-method look-up on the type, the interpreter's errors (which
    # differ between Python versions), and exception chaining from __aexit__.
    outcomes = []
    for with_ in (probe.with_manager, python_with):
        body_coro = body()
        outcomes.append(_with_outcome(with_(make(), body_coro)))
        body_coro.close()
    native, python = outcomes
    assert native == python


# ---------------------------------------------------------------- worker threads


def test_to_thread_runs_on_a_worker_and_is_looked_up_at_call_time(monkeypatch, task_type):
    calls = []
    original = asyncio.to_thread

    def recording_to_thread(func, *args, **kwargs):
        calls.append(func)
        return original(func, *args, **kwargs)

    monkeypatch.setattr(asyncio, "to_thread", recording_to_thread)
    total, thread_name = run(probe.on_thread(2, 3))
    assert total == 5
    assert thread_name != threading.main_thread().name
    assert len(calls) == 1


# ---------------------------------------------------------------- garbage collection and leaks


@pytest.mark.parametrize("hold_as", ["parameter", "local"])
def test_suspended_coroutine_in_a_reference_cycle_is_collected(hold_as):
    loop = asyncio.new_event_loop()
    try:
        log = []
        holder = Holder()
        ref = weakref.ref(holder)
        if hold_as == "parameter":
            holder.coro = probe.hold(holder, suspend_forever(log, loop=loop))
        else:
            holder.coro = probe.hold_local([holder], suspend_forever(log, loop=loop))
        holder.coro.send(None)  # suspended, holding `holder`
        del holder
        gc.collect()
        assert ref() is None
        assert log == ["delegate finally"]  # finalisation closed the body
    finally:
        loop.close()


def test_cycle_through_a_pending_task_is_collected(task_type):
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    try:
        holder = Holder()
        ref = weakref.ref(holder)
        holder.event = asyncio.Event()
        holder.task = loop.create_task(probe.hold(holder, holder.event.wait()))
        loop.run_until_complete(asyncio.sleep(0))
        assert type(holder.task) is task_type and not holder.task.done()
        del holder
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


def _workload(loop, fut):
    async def main():
        await probe.await_repeat(fut, 100_000)
        for _ in range(5_000):
            await probe.await_one(fut)
            await probe.guard(probe.fail("key_error", "x"), True)
        await probe.sleep_loop(5_000)
        await probe.with_manager(Recorder(), body_ok())

    loop.run_until_complete(main())


def test_no_reference_leak_over_100k_awaits():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        fut.set_result(1)
        _workload(loop, fut)  # warm caches and free lists
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        _workload(loop, fut)
        gc.collect()
        blocks_after = sys.getallocatedblocks()

        tracemalloc.start()
        try:
            gc.collect()
            traced_before = tracemalloc.get_traced_memory()[0]
            _workload(loop, fut)
            gc.collect()
            traced_after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
    finally:
        loop.close()
    assert blocks_after - blocks_before < 200
    assert traced_after - traced_before < 64 * 1024
