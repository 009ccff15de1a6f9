"""The account-update listener against the replay's account socket and a scripted loopback socket."""

import asyncio
import logging
import sys
import time
import types

import pytest
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from support.ws_server import ws_server  # noqa: F401  (fixture)

TOKEN = "s3cr&t tok"


class Loop:
    """The engine module's asyncio with back-off sleeps recorded, not slept; after `sleeps` of them
    the stop event is set."""

    def __init__(self, engine, sleeps=99, receive_timeouts=0):
        self.engine, self.limit = engine, sleeps
        self.sleeps = []
        self.receive_timeouts = receive_timeouts

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay):
        self.sleeps.append(delay)
        if len(self.sleeps) >= self.limit:
            self.engine._account_update_stop_event.set()
        await asyncio.sleep(0)

    async def wait_for(self, aw, timeout):
        assert timeout == 60.0
        if self.receive_timeouts:
            self.receive_timeouts -= 1
            aw.close()
            if not self.receive_timeouts:
                self.engine._account_update_stop_event.set()
            raise asyncio.TimeoutError
        return await asyncio.wait_for(aw, 5)


@pytest.fixture
def listening(make_engine, cyclomat, monkeypatch, capsys):
    def make(url, token=TOKEN, account="acc 1/x", **loop_kwargs):
        engine = make_engine(cfg=dict(backend_url="http://placeholder", api_token=token, account_id=account,
                                      initial_cash=1e6))
        engine.config.backend_url = url
        engine.portfolio.buy("OGDC", 10, 100.0)
        capsys.readouterr()
        loop = Loop(engine, **loop_kwargs)
        monkeypatch.setattr(cyclomat, "asyncio", loop)
        engine.loop = loop
        return engine
    return make


async def until(condition, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not met"
        await asyncio.sleep(0.01)


async def stop(engine, task):
    engine._account_update_stop_event.set()
    task.cancel()
    await task
    assert not task.cancelled()  # a cancellation while listening ends the listener quietly


def test_update_from_the_replay_is_applied_and_saved(listening, market_replay, capsys, caplog):  # noqa: F811
    engine = listening(market_replay.url + "/", token=REPLAY_TOKEN, account="acc-1")

    async def main():
        task = asyncio.ensure_future(engine._account_update_listener_loop())
        await until(lambda: market_replay.state()["account_connections"] == 1)
        assert market_replay.push_account_update(1050000, account_id="acc-1") == 1
        await until(lambda: engine.portfolio.get_summary().cash == 1050000.0)
        await stop(engine, task)

    with caplog.at_level(logging.DEBUG):
        asyncio.run(main())
    assert capsys.readouterr().out == ("🔔 ACCOUNT_UPDATE listener connected | account_id=acc-1\n"
                                       "💰 ACCOUNT_UPDATE received | new_cash=1,050,000\n")
    saved = engine.account_manager.load_account()
    assert saved.cash == 1050000.0 and saved.equity == 1051000.0
    assert saved.positions == {"OGDC": {"qty": 10, "avg_cost": 100.0}}
    assert any("account_updates" in r.getMessage() for r in caplog.records if r.name.startswith("websockets"))
    client_side = [r for r in caplog.records if r.name != "market_replay"]  # the replay logs its own requests
    assert [r.name for r in client_side if REPLAY_TOKEN in r.getMessage()] == []
    assert engine.loop.sleeps == []
    deadline = time.monotonic() + 5
    while market_replay.state()["account_connections"] and time.monotonic() < deadline:
        time.sleep(0.01)  # the replay forgets the socket once its side of the close is done
    assert market_replay.state()["account_connections"] == 0


def test_bad_messages_are_ignored_and_a_broken_one_reconnects(listening, ws_server, capsys):  # noqa: F811
    engine = listening(ws_server.url.replace("ws://", "http://"))

    async def main():
        task = asyncio.ensure_future(engine._account_update_listener_loop())
        await until(lambda: len(ws_server.connections) == 1)
        first = ws_server.connections[0]
        assert first.path == "/ws/account_updates/me"
        assert first.raw_path.endswith("?token=s3cr%26t%20tok&account_id=acc%201%2Fx")
        assert first.query == {"token": [TOKEN], "account_id": ["acc 1/x"]}
        ws_server.send_many([
            "not json", "[1, 2]", {"event": "account_update", "new_cash": 5},
            {"event": "ACCOUNT_UPDATE"}, {"event": "ACCOUNT_UPDATE", "new_cash": None},
            {"event": "ACCOUNT_UPDATE", "new_cash": True}, '{"event": "ACCOUNT_UPDATE", "new_cash": NaN}',
            {"event": "ACCOUNT_UPDATE", "new_cash": ""},
            b'{"event": "ACCOUNT_UPDATE", "new_cash": "1050000", "account_id": "other"}',
            {"event": "ACCOUNT_UPDATE", "new_cash": 0},
            {"event": "ACCOUNT_UPDATE", "new_cash": "lots"}])
        await until(lambda: len(ws_server.connections) == 2)
        await stop(engine, task)

    asyncio.run(main())
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "🔔 ACCOUNT_UPDATE listener connected | account_id=acc 1/x",
        "⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (None); cash left unchanged",
        "⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (None); cash left unchanged",
        "⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (True); cash left unchanged",
        "⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (nan); cash left unchanged",
        "⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (''); cash left unchanged",
        "💰 ACCOUNT_UPDATE received | new_cash=1,050,000",
        "💰 ACCOUNT_UPDATE received | new_cash=0",
        "⚠️ ACCOUNT_UPDATE listener error: could not convert string to float: 'lots'. Reconnecting in 1.0s",
        "🔔 ACCOUNT_UPDATE listener connected | account_id=acc 1/x"]
    assert engine.portfolio.get_summary().cash == 0.0
    assert engine.loop.sleeps == [1.0]
    assert engine.account_manager.load_account().cash == 0.0


def test_a_dropped_connection_reconnects(listening, ws_server, capsys):  # noqa: F811
    engine = listening(ws_server.url)

    async def main():
        task = asyncio.ensure_future(engine._account_update_listener_loop())
        await until(lambda: len(ws_server.connections) == 1)
        await asyncio.to_thread(ws_server.drop)
        await until(lambda: len(ws_server.connections) == 2)
        ws_server.send({"event": "ACCOUNT_UPDATE", "new_cash": 12345.6})
        await until(lambda: engine.portfolio.get_summary().cash == 12345.6)
        await stop(engine, task)

    asyncio.run(main())
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("⚠️ ACCOUNT_UPDATE listener error: ") and out[1].endswith(". Reconnecting in 1.0s")
    assert out[-1] == "💰 ACCOUNT_UPDATE received | new_cash=12,346"
    assert TOKEN not in "".join(out) and "s3cr%26t" not in "".join(out)


class FakeSocket:
    def __init__(self, fail=None):
        self.fail, self.closed = fail, 0

    async def recv(self):
        if self.fail:
            raise self.fail
        await asyncio.Event().wait()

    async def close(self):
        self.closed += 1


@pytest.fixture
def fake_websockets(monkeypatch):
    """A WebSocket library whose connect answers from a script (an exception or a socket)."""
    attempts = []

    def install(*script):
        answers = list(script)

        def connect(url, **kwargs):
            attempts.append((url, kwargs))
            answer = answers.pop(0) if answers else OSError("refused")

            async def opening():
                if isinstance(answer, BaseException):
                    raise answer
                return answer
            return opening()
        monkeypatch.setitem(sys.modules, "websockets", types.SimpleNamespace(connect=connect))
        return attempts
    return install


def test_back_off_doubles_to_thirty_seconds_and_resets(listening, fake_websockets, capsys):
    attempts = fake_websockets()
    engine = listening("http://backend.invalid", sleeps=8)
    asyncio.run(engine._account_update_listener_loop())
    assert engine.loop.sleeps == [1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0]
    assert len(attempts) == 8
    assert capsys.readouterr().out.splitlines()[5] == (
        "⚠️ ACCOUNT_UPDATE listener error: refused. Reconnecting in 30.0s")

    socket = FakeSocket(fail=ConnectionError("lost"))
    fake_websockets(OSError("a"), OSError("b"), socket, OSError("c"))
    engine = listening("http://backend.invalid", sleeps=4)
    asyncio.run(engine._account_update_listener_loop())
    assert engine.loop.sleeps == [1.0, 2.0, 1.0, 2.0] and socket.closed == 1


@pytest.mark.parametrize("base, url", [
    ("https://api.example.com//", "wss://api.example.com/ws/account_updates/me?token=s3cr%26t%20tok"
                                  "&account_id=acc%201%2Fx"),
    ("http://127.0.0.1:9", "ws://127.0.0.1:9/ws/account_updates/me?token=s3cr%26t%20tok&account_id=acc%201%2Fx"),
    ("ws://host/api", "ws://host/api/ws/account_updates/me?token=s3cr%26t%20tok&account_id=acc%201%2Fx"),
])
def test_url_and_connection_options(listening, fake_websockets, base, url):
    attempts = fake_websockets()
    engine = listening(base, sleeps=1)
    asyncio.run(engine._account_update_listener_loop())
    [(got, kwargs)] = attempts
    assert got == url and kwargs["ping_interval"] == 30


def test_the_token_never_reaches_a_line(listening, fake_websockets, capsys):
    fake_websockets(OSError(f"cannot open ws://h/ws/account_updates/me?token={TOKEN}&account_id=a"),
                    ValueError("bad uri ws://h/?token=s3cr%26t%20tok"))
    engine = listening("http://h", sleeps=2)
    asyncio.run(engine._account_update_listener_loop())
    out = capsys.readouterr().out
    assert "token=***&account_id=a" in out and "s3cr" not in out


def test_a_quiet_minute_keeps_the_connection(listening, fake_websockets, capsys):
    socket = FakeSocket()
    attempts = fake_websockets(socket)
    engine = listening("http://h", receive_timeouts=3)
    asyncio.run(engine._account_update_listener_loop())
    assert len(attempts) == 1 and socket.closed == 1 and engine.loop.sleeps == []
    assert capsys.readouterr().out == "🔔 ACCOUNT_UPDATE listener connected | account_id=acc 1/x\n"


def test_stop_during_the_back_off_ends_the_listener(listening, fake_websockets, capsys):
    attempts = fake_websockets()
    engine = listening("http://h", sleeps=1)
    engine._account_update_stop_event = None  # created by the listener
    asyncio.run(engine._account_update_listener_loop())
    assert len(attempts) == 1 and engine.loop.sleeps == [1.0]
    assert engine._account_update_stop_event.is_set()


def test_a_stopped_listener_never_connects(listening, fake_websockets, cyclomat):
    attempts = fake_websockets()
    engine = listening("http://h")

    async def main():
        engine._account_update_stop_event = asyncio.Event()
        engine._account_update_stop_event.set()
        await engine._account_update_listener_loop()

    asyncio.run(main())
    assert attempts == []
