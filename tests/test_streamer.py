"""Streamer: URL choice, argument rules, and runs against the local market replay's socket."""

import asyncio
import logging
import socket
import types

import pytest

import talvex.streamer as streamer_mod
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from talvex.streamer import Streamer


class Settings:
    def __init__(self, base):
        self.base, self.calls = base, []

    def resolve_backend_ws_base(self, paper=True):
        self.calls.append(paper)
        return self.base


@pytest.mark.parametrize(
    "ws_url, base, expected",
    [
        (None, "ws://base:1", "ws://base:1/ws/market"),
        ("   ", "ws://base:1/", "ws://base:1/ws/market"),
        ("", "ws://base/ws/other", "ws://base/ws/other"),
        (" ws://given:2/// ", None, "ws://given:2/ws/market"),
        ("ws://given/ws/feed?x=1 ", None, "ws://given/ws/feed?x=1"),
    ],
)
def test_url_choice(monkeypatch, ws_url, base, expected):
    settings = Settings(base)
    monkeypatch.setattr(streamer_mod, "settings", settings)
    s = Streamer(ws_url=ws_url, token="t", paper=0)
    assert s._client.ws_url == expected
    assert settings.calls == ([False] if base else [])


def test_arguments():
    with pytest.raises(TypeError):
        Streamer("token")
    for kwargs in ({"token": 1}, {"ws_url": b"ws://x"}):
        with pytest.raises(TypeError, match=next(iter(kwargs))):
            Streamer(**kwargs)
    s = Streamer(ws_url="ws://x")
    with pytest.raises(TypeError, match="symbols"):
        asyncio.run(s.run(("OGDC",)))


def test_settings_error_propagates(monkeypatch):
    def broken(paper=True):
        raise RuntimeError("no base")

    monkeypatch.setattr(streamer_mod, "settings", types.SimpleNamespace(resolve_backend_ws_base=broken))
    with pytest.raises(RuntimeError, match="no base"):
        Streamer()


def test_unreachable_backend_raises_connection_error():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    s = Streamer(ws_url=f"ws://127.0.0.1:{port}")
    with pytest.raises(ConnectionError, match="^Streamer failed to connect to backend WebSocket$"):
        asyncio.run(s.run())
    assert not s._client.is_running


def test_ticks_reach_callbacks_until_stop(market_replay, caplog):
    s = Streamer(token=REPLAY_TOKEN, ws_url=market_replay.ws_url)
    seen, order = [], []

    def first(tick):
        order.append("first")
        raise RuntimeError("callback broke")

    s.on_tick(first)
    s.on_tick(lambda tick: (order.append("second"), seen.append(tick)))

    async def main():
        runner = asyncio.ensure_future(s.run(["ogdc"]))
        while len({t.symbol for t in seen}) < 2:
            market_replay.send_pulse("market_prices")
            await asyncio.sleep(0.05)
        await s.stop()
        return await asyncio.wait_for(runner, 5)

    with caplog.at_level(logging.INFO):
        assert asyncio.run(asyncio.wait_for(main(), 20)) is None
    assert len({t.symbol for t in seen}) >= 2, "every symbol of the stream, not only the requested one"
    assert order[:2] == ["first", "second"]
    assert "Streamer connected; waiting for backend pulses\u2026" in caplog.messages
    assert REPLAY_TOKEN not in caplog.text
    assert not s._client.is_running


def test_cancelling_the_run_ends_it_normally(market_replay):
    s = Streamer(token=REPLAY_TOKEN, ws_url=market_replay.ws_url)

    async def main():
        task = asyncio.ensure_future(s.run())
        while not s._client.is_running or s._client.ws is None:
            await asyncio.sleep(0.02)
        await asyncio.sleep(0.05)
        task.cancel()
        await asyncio.wait([task], timeout=5)
        return task

    task = asyncio.run(main())
    assert not task.cancelled() and task.result() is None
    assert not s._client.is_running


def test_dropped_connection_ends_the_run(market_replay):
    s = Streamer(token=REPLAY_TOKEN, ws_url=market_replay.ws_url)

    async def main():
        task = asyncio.ensure_future(s.run())
        while s._client.ws is None:
            await asyncio.sleep(0.02)
        await asyncio.sleep(0.05)
        market_replay.drop_market()
        return await asyncio.wait_for(task, 10)

    assert asyncio.run(main()) is None
    assert not s._client.is_running
