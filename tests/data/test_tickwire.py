import asyncio
import dataclasses
import json
import logging
import math
from datetime import datetime, timezone

import pytest

import talvex.data.tickwire as tw
from support.hostile_frames import (HOSTILE, TOKEN, deliver, echoes, finite_fields, good_tick, leaks, no_cpp_names,
                                    texts)
from support.ws_server import ws_server  # noqa: F401  (fixture)

LOGGER = "talvex.data.tickwire"
REAL_SLEEP = asyncio.sleep


# ---------------------------------------------------------------- helpers


class PatchedAsyncio:
    """The asyncio module with some functions replaced (the module global of tickwire)."""

    def __init__(self, **replaced):
        self._replaced = replaced

    def __getattr__(self, name):
        return self._replaced[name] if name in self._replaced else getattr(asyncio, name)


async def wait_until(predicate, timeout=5.0):
    for _ in range(int(timeout / 0.01)):
        if predicate():
            return
        await REAL_SLEEP(0.01)
    raise AssertionError("condition not reached")


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def client():
    return tw.PSXWebSocketClient(ws_url="ws://127.0.0.1:9/ws/market")


def handle(client, message):
    asyncio.run(client._handle_message(message if isinstance(message, str) else json.dumps(message)))


# ---------------------------------------------------------------- TickData


def local(ms):
    return datetime.fromtimestamp(ms / 1000)


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"tick": {"pch": 0.0125}}, {"change_percent": 1.25}),
        ({"tick": {"pch": "0.5"}}, {"change_percent": 50.0}),
        ({"tick": {"t": 1700000000123}}, {"timestamp": local(1700000000123)}),
        ({"tick": {"t": 0}}, {"timestamp": local(0)}),
        ({"tick": {"v": 12.9, "tr": "12", "bv": True}}, {"volume": 12, "trades": 12, "bid_volume": 1}),
        ({"tick": {"s": "ogdc", "st": "OPEN", "c": " 101.5 "}}, {"symbol": "ogdc", "market_state": "OPEN", "price": 101.5}),
        ({"s": "HBL", "c": 5, "tick": {"h": 3, "l": "2", "bp": 1, "ap": 4.5}}, {"symbol": "", "price": 0.0, "high": 3.0, "low": 2.0, "bid": 1.0, "ask": 4.5}),
    ],
)
def test_from_websocket(data, expected):
    tick = tw.TickData.from_websocket(data)
    assert isinstance(tick, tw.TickData)
    for name, value in expected.items():
        got = getattr(tick, name)
        assert got == value and type(got) is type(value), name


@pytest.mark.parametrize("data", [{}, {"tick": {}}])
def test_from_websocket_defaults(data):
    before = datetime.now()
    before = before.replace(microsecond=before.microsecond // 1000 * 1000)  # the current time in milliseconds
    tick = tw.TickData.from_websocket(data)
    values = dataclasses.asdict(tick)
    stamp = values.pop("timestamp")
    assert before <= stamp <= datetime.now() and stamp.tzinfo is None
    assert values == dict(symbol="", price=0.0, change=0.0, change_percent=0.0, volume=0, trades=0, high=0.0,
                          low=0.0, bid=0.0, ask=0.0, bid_volume=0, ask_volume=0, market_state="UNKNOWN")


@pytest.mark.parametrize(
    "data, error",
    [
        ({"tick": {"v": "12.5"}}, ValueError),
        ({"tick": {"c": None}}, TypeError),
        ({"tick": {"t": "soon"}}, TypeError),
        ({"tick": []}, AttributeError),
        ([], TypeError),
        ("x", TypeError),
    ],
)
def test_from_websocket_failures(data, error):
    with pytest.raises(error):
        tw.TickData.from_websocket(data)


def test_tick_is_a_plain_record():
    fields = [f.name for f in dataclasses.fields(tw.TickData)]
    assert fields == ["symbol", "price", "change", "change_percent", "volume", "trades", "high", "low", "bid",
                      "ask", "bid_volume", "ask_volume", "timestamp", "market_state"]
    with pytest.raises(TypeError):
        tw.TickData("X", 1.0)  # every field is required
    t = tw.TickData(*range(14))
    assert t == tw.TickData(*range(14)) and dataclasses.replace(t, price=5).price == 5


# ---------------------------------------------------------------- construction and URL


def test_construction_fields(logs):
    c = tw.PSXWebSocketClient(ws_url="ws://h/ws/market", token="secret", auto_reconnect=False,
                              market_type="ODL", heartbeat_interval=5.0)
    assert (c.ws_url, c.token, c.auto_reconnect, c.market_type, c.heartbeat_interval) == (
        "ws://h/ws/market", "secret", False, "ODL", 5.0)
    assert c.ws is None and c.is_connected is False and c.is_running is False
    assert c.subscribed_symbols == set() and c.subscription_keys == [] and c.tick_cache == {}
    assert c.tick_callbacks == [] and c.connection_callbacks == [] and c._receive_task is None
    assert (c.reconnect_delay, c.max_reconnect_delay) == (1.0, 60.0)
    assert not hasattr(c, "_rest_service")
    assert c._cache_lock.acquire(blocking=False) and c._subscription_lock.acquire(blocking=False)
    assert lines(logs) == ["PSXWebSocketClient initialized: ws://h/ws/market"]
    assert "secret" not in repr(c)


@pytest.mark.parametrize("given", [None, ""])
def test_default_url_from_settings(given, monkeypatch):
    import talvex.config

    calls = []

    def base(paper=False):
        calls.append(paper)
        return "ws://backend:1/"

    monkeypatch.setattr(talvex.config.settings, "resolve_backend_ws_base", base)
    c = tw.PSXWebSocketClient(ws_url=given)
    assert c.ws_url == "ws://backend:1//ws/market" and calls == [True]


@pytest.mark.parametrize("kwargs", [{"ws_url": 5}, {"token": b"t"}])
def test_construction_refuses_bad_types(kwargs):
    with pytest.raises(TypeError):
        tw.PSXWebSocketClient(**kwargs)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        tw.PSXWebSocketClient("ws://h")


@pytest.mark.parametrize(
    "path, token, query",
    [
        ("/ws/market", "abc", {"token": ["abc"]}),
        ("/ws/market?x=1", "abc", {"x": ["1"], "token": ["abc"]}),
        ("/ws/market", "  abc  ", {"token": ["abc"]}),
        ("/ws/market", "a b&c=d", {"token": ["a b&c=d"]}),
        ("/ws/market", "   ", {}),
        ("/ws/market", "", {}),
        ("/ws/market", None, {}),
    ],
)
def test_connection_url_and_token(ws_server, path, token, query, caplog):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    c = tw.PSXWebSocketClient(ws_url=ws_server.url + path, token=token)

    async def run():
        assert await c.connect() is True
        await c.disconnect()

    asyncio.run(run())
    conn = ws_server.wait_for_connections(1)[0]
    assert conn.path == "/ws/market" and conn.query == query
    if token and token.strip():
        secret = token.strip()
        client_side = [r for r in caplog.records if not r.name.startswith("websockets.server")]  # the test server's own log
        assert all(secret not in r.getMessage() for r in client_side)
        # the WebSocket library's request line went through the redacting logger
        assert any("token=***" in r.getMessage() for r in caplog.records if r.name.startswith("websockets"))


def test_failed_connection_hides_the_token(logs):
    c = tw.PSXWebSocketClient(ws_url="not a url?token=abc", token="xyz")
    assert asyncio.run(c.connect()) is False
    assert c.is_connected is False and c.ws is None
    text = "\n".join(lines(logs))
    assert "WebSocket connection failed: " in text and "abc" not in text and "xyz" not in text


# ---------------------------------------------------------------- pings


@pytest.mark.parametrize("stamp, sent", [(1700000000123, 1700000000123), (12.7, 12)])
def test_ping_gets_pong(ws_server, stamp, sent):  # noqa: F811
    ws_server.on_connect([{"type": "ping", "timestamp": stamp}])
    c = tw.PSXWebSocketClient(ws_url=ws_server.url + "/ws/market")

    async def run():
        assert await c.start() is True
        await asyncio.to_thread(ws_server.wait_for_messages, 1)
        await c.stop()

    asyncio.run(run())
    assert ws_server.connections[0].received == [f'{{"type": "pong", "timestamp": {sent}}}']


def test_ping_without_timestamp_or_connection(client, logs):
    handle(client, {"type": "ping"})
    assert lines(logs, logging.ERROR) == [
        "Error handling message: Argument 'timestamp' has incorrect type (expected int, got NoneType)"]
    logs.clear()
    handle(client, {"type": "ping", "timestamp": 5})  # no connection: nothing sent, nothing logged
    assert lines(logs) == []


# ---------------------------------------------------------------- inbound ticks


def ticks_of(client, message):
    got = []
    client.register_tick_callback(got.append)
    handle(client, message)
    return got


@pytest.mark.parametrize(
    "entry, key, expected",
    [
        ({"last": 0, "price": 101.5}, "HBL", dict(symbol="HBL", price=101.5, bid=101.45, ask=101.55, high=101.5, low=101.5)),
        ({"price": 101.5, "bid": 100.9}, "HBL", dict(bid=101.45, ask=101.55)),
        ({"current": "101.5", "bid": 101.4, "ask": 101.6}, "HBL", dict(price=101.5, bid=101.4, ask=101.6)),
        ({"price": 10, "symbol": "ppl", "change": "1.5", "change_percent": 2, "volume": 7.9, "trades": "3",
          "high": 11, "low": 9, "bid_volume": 4, "ask_volume": 5, "st": "OPEN"}, "PPL",
         dict(symbol="PPL", price=10.0, change=1.5, change_percent=2.0, volume=7, trades=3, high=11.0, low=9.0,
              bid_volume=4, ask_volume=5, market_state="OPEN")),
        ({"price": 10, "market_state": 0, "st": "PRE"}, "HBL", dict(market_state="PRE")),
    ],
)
def test_market_ticks_fields(client, entry, key, expected):
    got = ticks_of(client, {"type": "market_ticks", "ticks": {"hbl": entry}})
    assert len(got) == 1 and client.tick_cache[key] is got[0]
    for name, value in expected.items():
        assert getattr(got[0], name) == value and type(getattr(got[0], name)) is type(value), name
    assert got[0].timestamp.tzinfo is None and isinstance(got[0].price, float)


def test_market_ticks_skips_and_bad_entries(client, logs):
    ticks = {
        "A": {"price": 1.0},
        "B": "not an object",
        "C": {"price": "n/a"},
        "D": {"price": -3},
        "E": {"price": 0},
        "F": {"price": float("nan")},
        "": {"price": 2.0},
        "G": {"price": 2.0, "volume": "abc"},
        "H": {"price": 3.0, "high": "inf"},
        "I": {"price": 4.0},
    }
    got = ticks_of(client, {"type": "market_ticks", "ticks": ticks})
    assert [t.symbol for t in got] == ["A", "I"]
    assert list(client.tick_cache) == ["A", "I"]
    errors = lines(logs, logging.ERROR)
    assert len(errors) == 2 and errors[0] == "Error handling message: invalid literal for int() with base 10: 'abc'"


def test_market_ticks_not_an_object(client, logs):
    assert ticks_of(client, {"type": "market_ticks", "ticks": [{"price": 1}]}) == []
    assert ticks_of(client, {"type": "market_ticks"}) == []
    assert lines(logs) == []


def test_each_record_is_dispatched_before_the_next(client):
    seen = []
    client.register_tick_callback(lambda t: seen.append((t.symbol, sorted(client.get_cached_prices()))))
    handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 1}, "B": {"price": 2}}})
    assert seen == [("A", ["A"]), ("B", ["A", "B"])]


def test_callbacks_errors_and_duplicates(client, logs):
    got = []

    def boom(tick):
        raise RuntimeError("boom")

    client.register_tick_callback(boom)
    client.register_tick_callback(got.append)
    client.register_tick_callback(got.append)
    handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 1}}})
    assert len(got) == 2 and got[0] is got[1] is client.tick_cache["A"]
    assert lines(logs, logging.ERROR) == ["Tick callback error: boom"]


@pytest.mark.parametrize("kind", ["market_prices", "hb"])
def test_price_maps(client, kind):
    got = ticks_of(client, {"type": kind, "prices": {"ogdc": 120.0, "PPL": "80", "X": 0, "": 5, "Y": "?"},
                            "bid": {"OGDC": 119.9}, "ask": {"ogdc": 120.1, "PPL": 80.2}})
    assert [t.symbol for t in got] == ["OGDC", "PPL"]
    o, p = got
    assert (o.price, o.bid, o.ask, o.high, o.low, o.volume, o.market_state) == (120.0, 119.9, 120.1, 120.0, 120.0, 0, "UNKNOWN")
    assert (p.price, p.bid, p.ask) == (80.0, 79.96, 80.04)  # one side missing: the synthetic pair


def test_price_map_bad_bid_drops_only_that_entry(client, logs):
    got = ticks_of(client, {"type": "market_prices", "prices": {"A": 1.0, "B": 2.0, "C": 3.0}, "bid": {"B": "x"}})
    assert [t.symbol for t in got] == ["A", "C"]
    assert lines(logs, logging.ERROR)[0].startswith("Error handling message: could not convert string to float")


def test_price_map_direct_call_checks_data(client):
    with pytest.raises(TypeError, match="data"):
        client._emit_ticks_from_price_maps([])


def test_kline_keeps_change_figures(client):
    client.tick_cache["PPL"] = tw.TickData("PPL", 80.0, 1.2, 1.5, 0, 0, 0.0, 0.0, 0.0, 0.0, 0, 0, datetime.now(), "X")
    got = ticks_of(client, {"type": "kline", "kline": {"symbol": "ppl", "close": 80.5, "volume": 1000, "high": 81,
                                                         "low": 79.9, "timestamp": 1700000000000}})
    t = got[0]
    assert (t.symbol, t.price, t.volume, t.high, t.low, t.bid, t.ask) == ("PPL", 80.5, 1000, 81.0, 79.9, 0.0, 0.0)
    assert (t.change, t.change_percent, t.timestamp) == (1.2, 1.5, local(1700000000000))
    assert client.tick_cache["PPL"] is t


def test_kline_symbol_rules(client, logs):
    got = ticks_of(client, {"type": "kline", "symbol": "hbl", "kline": {"close": 5}})
    assert got[0].symbol == "HBL" and got[0].price == 5.0
    assert ticks_of(client, {"type": "kline", "kline": {"close": 5}}) == []
    assert ticks_of(client, {"type": "kline", "symbol": "X", "kline": {"close": None}}) == []
    assert lines(logs, logging.ERROR)[0].startswith("Error handling message: ")


def test_other_messages(client, logs):
    handle(client, {"type": "subscribeResponse", "status": "success", "subscriptionKey": "k1"})
    handle(client, {"type": "subscribeResponse", "status": "failed", "requestId": 7})
    handle(client, {"type": "error"})
    handle(client, {"no": "type"})
    handle(client, "[1, 2]")
    handle(client, "x" * 150)
    assert client.subscription_keys == ["k1"]
    assert lines(logs) == [
        "✅ Subscribed: k1",
        "❌ Subscription failed: 7",
        "WebSocket error message: None",
        "Unknown message type: None",
        "Error handling message: 'list' object has no attribute 'get'",
        "Invalid JSON message: " + "x" * 100,
    ]
    assert [r.levelno for r in logs.records if r.name == LOGGER][3] == logging.DEBUG


def test_handle_message_refuses_bytes(client):
    with pytest.raises(TypeError, match="message"):
        asyncio.run(client._handle_message(b"{}"))


def test_handle_message_is_a_bridge_coroutine(client):
    coro = client._handle_message("{}")
    assert asyncio.iscoroutine(coro)
    asyncio.run(coro)
    assert asyncio.run(client._subscribe_market_data()) is None


# ---------------------------------------------------------------- symbols, cache, fallback


def test_symbol_bookkeeping(client, logs):
    client.add_symbol("hbl")
    client.add_symbol("HBL")
    handle(client, {"type": "market_ticks", "ticks": {"OGDC": {"price": 1}}})
    client.add_symbol("ogdc")
    client.remove_symbol("ogdc")
    client.remove_symbol("never")
    assert client.subscribed_symbols == {"HBL"} and client.tick_cache == {}
    handle(client, {"type": "market_ticks", "ticks": {"OGDC": {"price": 2}}})
    assert client.get_cached_prices() == {"OGDC": 2.0}
    assert lines(logs, logging.DEBUG) == ["Added symbol: hbl", "Added symbol: HBL", "Added symbol: ogdc",
                                          "Removed symbol: ogdc", "Removed symbol: never"]


def test_cached_prices_are_a_snapshot(client):
    assert client.get_cached_prices() == {}
    handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 1}, "B": {"price": 2}}})
    snap = client.get_cached_prices()
    handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 3}}})
    assert snap == {"A": 1.0, "B": 2.0} and client.get_cached_prices() == {"A": 3.0, "B": 2.0}


class FakeTerminal:
    """Stand-in for the PSX Terminal client: answers queued quotes, counts requests."""

    made = 0
    quotes = []
    calls = []

    def __init__(self):
        type(self).made += 1

    def get_price(self, symbol):
        type(self).calls.append(symbol)
        answer = type(self).quotes.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture
def terminal(monkeypatch):
    monkeypatch.setattr(FakeTerminal, "made", 0)
    monkeypatch.setattr(FakeTerminal, "quotes", [])
    monkeypatch.setattr(FakeTerminal, "calls", [])
    monkeypatch.setattr(tw, "PSXTerminalService", FakeTerminal)
    return FakeTerminal


def test_get_tick_serves_the_cache(client, terminal):
    handle(client, {"type": "market_ticks", "ticks": {"HBL": {"price": 101}}})
    assert client.get_tick("hbl") is client.tick_cache["HBL"]
    assert client.get_price("hbl") == 101.0 and terminal.calls == []


def test_get_tick_rest_fallback(client, terminal):
    got = []
    client.register_tick_callback(got.append)
    terminal.quotes = [{"symbol": "OGDC", "price": 120.5, "change": 1.0, "change_percent": 0.8, "volume": 10,
                        "high": 121, "low": 119, "bid": 120.44, "ask": 120.56, "market_state": "OPEN",
                        "last_updated": "2024-05-02T10:00:00+05:00"}]
    tick = client.get_tick("ogdc")
    assert (tick.symbol, tick.price, tick.trades, tick.bid_volume, tick.ask_volume, tick.market_state) == (
        "OGDC", 120.5, 0, 0, 0, "OPEN")
    assert tick.timestamp == datetime(2024, 5, 2, 10, 0)
    assert client.get_tick("OGDC") is tick and terminal.calls == ["OGDC"] and terminal.made == 1
    assert client.get_cached_prices() == {"OGDC": 120.5} and got == []


@pytest.mark.parametrize(
    "quote, expected",
    [
        ({}, dict(symbol="X", price=0.0, volume=0, market_state="UNKNOWN")),
        ({"price": None, "last_updated": "yesterday"}, dict(price=None)),
        ({"price": 5, "last_updated": 17}, dict(price=5)),
    ],
)
def test_get_tick_fallback_defaults(client, terminal, quote, expected):
    terminal.quotes = [quote]
    before = datetime.now()
    tick = client.get_tick("x")
    for name, value in expected.items():
        assert getattr(tick, name) == value
    assert before <= tick.timestamp <= datetime.now()
    assert client.get_price("x") == (None if quote.get("price", 0) is None else float(quote.get("price", 0)))


def test_get_tick_fallback_failure(client, terminal, logs):
    terminal.quotes = [RuntimeError("down"), ["not", "a", "dict"]]
    assert client.get_tick("ogdc") is None
    assert client.get_price("ogdc") is None
    assert client.tick_cache == {}
    errors = lines(logs, logging.ERROR)
    assert errors[0] == "Fallback get_tick failed for ogdc: down" and len(errors) == 2


def test_rest_service_construction_failure_is_retried(client, monkeypatch, logs):
    class Broken:
        def __init__(self):
            raise OSError("no cache")

    monkeypatch.setattr(tw, "PSXTerminalService", Broken)
    assert client.get_tick("A") is None and not hasattr(client, "_rest_service")
    assert lines(logs, logging.ERROR) == ["Fallback get_tick failed for A: no cache"]


def test_stale_rest_record_is_refetched(client, terminal, monkeypatch):
    import time

    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    terminal.quotes = [{"price": 1.0}, {"price": 2.0}]
    assert client.get_price("A") == 1.0
    now[0] += 30
    assert client.get_price("A") == 1.0  # within the price lifetime
    now[0] += 1
    assert client.get_price("A") == 2.0 and len(terminal.calls) == 2
    # a streamed record is never refetched
    handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 3}}})
    now[0] += 1000
    assert client.get_price("A") == 3.0 and len(terminal.calls) == 2


# ---------------------------------------------------------------- lifecycle


def make(ws_server, **kwargs):  # noqa: F811
    return tw.PSXWebSocketClient(ws_url=ws_server.url + "/ws/market", **kwargs)


def test_stream_start_stop(ws_server, logs):  # noqa: F811
    c = make(ws_server)
    states, got = [], []
    c.register_connection_callback(states.append)
    c.register_tick_callback(got.append)

    async def run():
        assert await c.start(["ogdc", "PPL", "ogdc"]) is True
        assert c.subscribed_symbols == {"OGDC", "PPL"} and states == [True] and c.is_connected
        task = c._receive_task
        assert isinstance(task, asyncio.Task) and not task.done()
        assert await c.start(["X"]) is False
        ws_server.send({"type": "market_ticks", "ticks": {"HBL": {"price": 5}}})
        await wait_until(lambda: got)
        await c.stop()
        await c.stop()
        assert task.done() and not c.is_running and not c.is_connected

    asyncio.run(run())
    assert states == [True, False, False] and c.get_cached_prices() == {"HBL": 5.0}
    info = lines(logs, logging.INFO)
    assert info[-3:] == ["WebSocket disconnected", "WebSocket disconnected", "WebSocket client stopped"]
    assert "WebSocket client already running" in lines(logs, logging.WARNING)


def test_start_failure_keeps_symbols(logs):
    c = tw.PSXWebSocketClient(ws_url="ws://127.0.0.1:9/ws/market")
    c.subscribed_symbols = {"OLD"}
    states = []
    c.register_connection_callback(states.append)
    assert asyncio.run(c.start(["a", "b"])) is False
    assert c.subscribed_symbols == {"A", "B"} and not c.is_running and states == []
    assert asyncio.run(c.start([])) is False and c.subscribed_symbols == {"A", "B"}
    logs.clear()
    asyncio.run(c.stop())
    assert lines(logs) == []


@pytest.mark.parametrize("symbols", [("A",), "A", ["A", 1]])
def test_start_refuses_other_than_a_list(symbols):
    c = tw.PSXWebSocketClient(ws_url="ws://127.0.0.1:9/ws/market")
    with pytest.raises(TypeError, match="symbols"):
        asyncio.run(c.start(symbols))
    assert not c.is_running


def test_reconnection_delays(ws_server, monkeypatch, logs):  # noqa: F811
    ws_server.require_token = "t"
    delays = []

    async def sleep(delay):
        delays.append(delay)
        if len(delays) == 2:
            ws_server.require_token = "t"  # the server takes the client again
        await REAL_SLEEP(0)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep))
    c = make(ws_server, token="t")
    states = []
    c.register_connection_callback(states.append)

    async def run():
        assert await c.start()
        first = c._receive_task
        ws_server.require_token = "other"
        await asyncio.to_thread(ws_server.drop)
        await wait_until(lambda: c._receive_task is not first and c.is_connected)
        assert first.done() and not first.cancelled()
        await REAL_SLEEP(0.05)  # the new receive task is reading
        await c.stop()

    asyncio.run(run())
    assert delays == [1.0, 2.0] and c.reconnect_delay == 1.0
    assert states == [True, False, True, False, False]
    text = lines(logs)
    assert "WebSocket connection closed" in text
    assert [t for t in text if t.startswith("Attempting")] == ["Attempting reconnection in 1.0s...",
                                                                "Attempting reconnection in 2.0s..."]
    assert sum(t.startswith("WebSocket connection failed: ") for t in text) == 1


def test_no_reconnection_when_switched_off(ws_server):  # noqa: F811
    c = make(ws_server, auto_reconnect=False)

    async def run():
        assert await c.start()
        await asyncio.to_thread(ws_server.drop)
        await asyncio.wait_for(c._receive_task, 5)
        assert c.is_running and not c.is_connected  # stalled
        assert await c.start() is False
        await c.stop()
        assert not c.is_running

    asyncio.run(run())
    assert len(ws_server.connections) == 1


def test_receive_timeout_only_warns(ws_server, monkeypatch, logs):  # noqa: F811
    timeouts = []

    async def wait_for(aw, timeout):
        if len(timeouts) < 2:
            timeouts.append(timeout)
            aw.close()
            raise asyncio.TimeoutError  # the builtin one only from Python 3.11
        return await asyncio.wait_for(aw, timeout)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(wait_for=wait_for))
    c = make(ws_server)

    async def run():
        assert await c.start()
        await wait_until(lambda: len(timeouts) == 2)
        ws_server.send({"type": "market_ticks", "ticks": {"A": {"price": 1}}})
        await wait_until(lambda: c.tick_cache)
        await c.stop()

    asyncio.run(run())
    assert timeouts == [60.0, 60.0]
    assert lines(logs, logging.WARNING) == ["WebSocket receive timeout (60s)"] * 2
    assert len(ws_server.connections) == 1


def test_binary_frame_ends_the_loop_and_reconnects(ws_server, monkeypatch, logs):  # noqa: F811
    async def sleep(delay):
        await REAL_SLEEP(0)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep))
    c = make(ws_server)

    async def run():
        assert await c.start()
        first = c._receive_task
        ws_server.send(b"\x00\x01")
        await wait_until(lambda: c._receive_task is not first and c.is_connected)
        await c.stop()

    asyncio.run(run())
    assert "Error in receive loop: Argument 'message' has incorrect type (expected str, got bytes)" in lines(logs)
    assert len(ws_server.connections) == 2


def test_direct_disconnect_reconnects(ws_server, monkeypatch):  # noqa: F811
    async def sleep(delay):
        await REAL_SLEEP(0)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep))
    c = make(ws_server)
    states = []
    c.register_connection_callback(states.append)

    async def run():
        assert await c.start()
        await c.disconnect()
        await wait_until(lambda: len(states) == 4)
        await c.stop()

    asyncio.run(run())
    assert states[:4] == [True, False, False, True]


def test_connection_callback_error_does_not_fail_connect(ws_server, logs):  # noqa: F811
    c = make(ws_server)

    def bad(state):
        raise ValueError("nope")

    seen = []
    c.register_connection_callback(bad)
    c.register_connection_callback(seen.append)

    async def run():
        assert await c.connect() is True
        await c.disconnect()

    asyncio.run(run())
    assert seen == [True, False]
    assert lines(logs, logging.ERROR) == ["Connection callback error: nope"] * 2


def test_stop_during_reconnection_wait(ws_server, monkeypatch):  # noqa: F811
    waiting = []

    async def sleep(delay):
        waiting.append(delay)
        await REAL_SLEEP(3600)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep))
    c = make(ws_server)

    async def run():
        assert await c.start()
        await asyncio.to_thread(ws_server.drop)
        await wait_until(lambda: waiting)
        await asyncio.wait_for(c.stop(), 5)

    asyncio.run(run())
    assert not c.is_running and not c.is_connected and len(ws_server.connections) == 1


# ---------------------------------------------------------------- demonstration


def test_demo_main(ws_server, monkeypatch, capsys):  # noqa: F811
    import talvex.config

    monkeypatch.setattr(talvex.config.settings, "resolve_backend_ws_base", lambda paper=True: ws_server.url)
    ws_server.on_connect([{"type": "market_ticks", "ticks": {
        "OGDC": {"price": 120.5, "change_percent": 1.25, "bid": 120.44, "ask": 120.56},
        "XYZ": {"price": 100, "change_percent": -0.5},
        "ZERO": {"price": 7, "bid": 6.9, "ask": 7.1}}}])
    slept = []

    out = []

    async def sleep_collect(delay):
        slept.append(delay)
        for _ in range(500):
            out.append(capsys.readouterr().out)
            if "ZERO" in "".join(out):
                return
            await REAL_SLEEP(0.01)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep_collect))
    asyncio.run(tw.main())
    out.append(capsys.readouterr().out)
    assert slept == [60]
    assert "".join(out).splitlines() == [
        "🔌 Connected",
        "📊 OGDC: Rs. 120.50 (+1.25%) [Bid: 120.44, Ask: 120.56]",
        "📊 XYZ: Rs. 100.00 (-0.50%) [Bid: 99.95, Ask: 100.05]",
        "📊 ZERO: Rs. 7.00 (+0.00%) [Bid: 6.90, Ask: 7.10]",
        "",
        "📈 Cached Prices:",
        "  OGDC: Rs. 120.50",
        "  XYZ: Rs. 100.00",
        "  ZERO: Rs. 7.00",
        "🔌 Disconnected",
        "🔌 Disconnected",
    ]
    assert ws_server.connections[0].query == {}


def test_console_script_runs_main_on_a_new_loop(monkeypatch):
    seen = []

    async def fake_main():
        seen.append(asyncio.get_running_loop())

    monkeypatch.setattr(tw, "main", fake_main)
    tw._run_main()
    tw._run_main()
    assert len(seen) == 2 and seen[0] is not seen[1] and seen[0].is_closed()


# ---------------------------------------------------------------- frames read natively


@pytest.mark.parametrize(
    "ticks_text, expected",
    [
        # (symbol, price, volume, market_state) of every record, in order
        ('{"A": {"price": 1}, "A": {"price": 2}, "B": {"price": 3}}', [("A", 2.0, 0, "UNKNOWN"), ("B", 3.0, 0, "UNKNOWN")]),
        ('{"A": {"price": 1, "price": 2, "volume": 1, "volume": 4}}', [("A", 2.0, 4, "UNKNOWN")]),
        ('{"x": {"symbol": "sym\\u00e9", "price": 1e2, "st": "\\ud83d\\ude00 \\"q\\""}}', [("SYMÉ", 100.0, 0, '😀 "q"')]),
        ('{"x": {"symbol": "a\\ud800", "price": 1}}', [("A\ud800", 1.0, 0, "UNKNOWN")]),
        ('{"A": {"price": 5, "volume": 1180591620717411303424}}', [("A", 5.0, 2**70, "UNKNOWN")]),
        ('{"A": {"price": NaN}, "B": {"price": Infinity}, "C": {"price": 1e-400}, "D": {"price": 1e400}, "E": {"price": -0.0}}', []),
        ('{"A": {"symbol": 5, "price": 2, "st": true}, "B": {"symbol": [1], "price": 3, "market_state": {"k": 1}}}',
         [("5", 2.0, 0, "True"), ("[1]", 3.0, 0, "{'k': 1}")]),
        ('{"A": {"price": "7.5", "volume": "12", "trades": 2.9, "high": "8"}}', [("A", 7.5, 12, "UNKNOWN")]),
        ('{ "A" : { "price" : 1 } , "b" : { "last" : 2 }\n}', [("A", 1.0, 0, "UNKNOWN"), ("B", 2.0, 0, "UNKNOWN")]),
    ],
)
def test_market_ticks_text_forms(client, ticks_text, expected):
    got = ticks_of(client, '{"type": "market_ticks", "ticks": ' + ticks_text + "}")
    assert [(t.symbol, t.price, t.volume, t.market_state) for t in got] == expected


@pytest.mark.parametrize("text", ['{"type": "market_ticks", "ticks": {},}', '{"type": "market_ticks"} x', "\ufeff{}"])
def test_market_ticks_invalid_text(client, logs, text):
    assert ticks_of(client, text) == []
    assert lines(logs, logging.ERROR) == ["Invalid JSON message: " + text[:100]]


def test_same_records_either_way(client):
    """A frame the native reader takes and one it leaves to json.loads give the same records."""
    ticks = {f"S{i}": {"last": 100 + i / 7, "bid": 99.5 + i if i % 2 else 0, "ask": 101.25, "change": -1.5,
                       "change_percent": 0.25, "volume": 10 * i, "trades": i, "high": 101 + i, "low": "99",
                       "bid_volume": 3, "ask_volume": 4, "st": "OPEN"} for i in range(20)}
    native = ticks_of(client, {"type": "market_ticks", "ticks": ticks})
    other = tw.PSXWebSocketClient(ws_url="ws://127.0.0.1:9/ws/market")
    # a lone surrogate in an ignored member makes the reader leave the frame to json.loads
    slow = ticks_of(other, json.dumps({"type": "market_ticks", "ticks": ticks, "note": "\ud800"}))
    strip = lambda t: dataclasses.replace(t, timestamp=None)  # noqa: E731
    assert [strip(t) for t in native] == [strip(t) for t in slow] and len(native) == 20


def test_native_clock_follows_the_host_zone(client, monkeypatch):
    import time

    monkeypatch.setenv("TZ", "Asia/Karachi")
    time.tzset()
    try:
        before = datetime.now()
        handle(client, {"type": "market_ticks", "ticks": {"A": {"price": 1}}})
        after = datetime.now()
    finally:
        monkeypatch.undo()
        time.tzset()
    assert before <= client.tick_cache["A"].timestamp <= after
    assert abs((before - datetime.now(timezone.utc).replace(tzinfo=None)).total_seconds() - 5 * 3600) < 60


def test_replaced_clock_and_record_class_are_used(client, monkeypatch):
    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2024, 1, 2, 3, 4, 5)

    Other = dataclasses.make_dataclass("Other", [(f.name, f.type) for f in dataclasses.fields(tw.TickData)])

    monkeypatch.setattr(tw, "datetime", Clock)
    monkeypatch.setattr(tw, "TickData", Other)
    got = ticks_of(client, {"type": "market_ticks", "ticks": {"A": {"price": 1}}})
    assert type(got[0]) is Other and got[0].timestamp == datetime(2024, 1, 2, 3, 4, 5)


def test_replaced_synthetic_pair_is_used(client, monkeypatch):
    monkeypatch.setattr(tw, "synthetic_bid_ask_from_last", lambda last: (1, 2))
    got = ticks_of(client, {"type": "market_ticks", "ticks": {"A": {"price": 10}}})
    assert (got[0].bid, got[0].ask) == (1, 2)


# ---------------------------------------------------------------- hostile input


def test_lone_surrogates_are_logged_with_escapes(client, logs):
    handle(client, '{"type": "error", "message": "\\ud800"}')
    handle(client, '{"type": "subscribeResponse", "status": "success", "subscriptionKey": "k\\udcff"}')
    handle(client, '{"type": "subscribeResponse", "status": "no", "requestId": "\\ud800"}')
    handle(client, '{"type": "\\ud800"}')
    client.add_symbol("a\ud800")
    assert lines(logs) == [
        "WebSocket error message: \\ud800",
        "✅ Subscribed: k\\udcff",
        "❌ Subscription failed: \\ud800",
        "Unknown message type: \\ud800",
        "Added symbol: a\\ud800",
    ]
    assert client.subscription_keys == ["k\udcff"] and client.subscribed_symbols == {"A\ud800"}


@pytest.mark.parametrize("close", ['"inf"', '"NaN"', "NaN", "-1e999", "Infinity", '" -Infinity "'])
def test_kline_non_finite_close_is_no_price(client, logs, close):
    got = ticks_of(client, '{"type": "kline", "kline": {"symbol": "ppl", "close": %s, "volume": 5}}' % close)
    assert got == [] and client.tick_cache == {} and lines(logs) == []


@pytest.mark.parametrize("bar", [{"high": "inf"}, {"low": "NaN"}, {"high": 1e308 * 10}])
def test_kline_non_finite_high_or_low_drops_the_bar(client, logs, bar):
    got = ticks_of(client, {"type": "kline", "kline": {"symbol": "ppl", "close": 5.0, **bar}})
    assert got == [] and client.tick_cache == {}
    assert lines(logs, logging.ERROR)[0].startswith("Error handling message: non-finite price: ")


def test_deep_nesting_is_invalid_json(client, logs):
    text = "[" * 100_000 + "]" * 100_000  # deeper than the decoder follows on every supported Python
    handle(client, text)
    assert lines(logs) == ["Invalid JSON message: " + "[" * 100]


def test_conversion_failures_reach_users_in_words(client, terminal, monkeypatch):
    # a clock answering text makes a native conversion fail inside the fallback
    terminal.quotes.append({"symbol": "OGDC", "price": 1.0})
    monkeypatch.setattr("time.monotonic", lambda: "soon")
    with pytest.raises(TypeError) as info:
        client.get_tick("OGDC")
    assert "std::" not in str(info.value) and str(info.value) == "a value could not be converted to the type needed here"


def test_receive_task_cancelled_while_disconnecting_reports_disconnected(ws_server):  # noqa: F811
    c = make(ws_server, auto_reconnect=False)

    async def run():
        assert await c.start()
        task, ws = c._receive_task, c.ws
        closing = asyncio.Event()

        async def close():  # a close that never completes
            closing.set()
            await asyncio.Event().wait()

        ws.close = close
        await asyncio.to_thread(ws_server.drop)
        await asyncio.wait_for(closing.wait(), 5)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        assert not c.is_connected
        del ws.close
        await c.stop()

    asyncio.run(run())


def test_token_never_reaches_a_record(ws_server, monkeypatch, caplog):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    c = make(ws_server, token=TOKEN)

    async def run():
        assert await c.start()
        ws_server.send_many(echoes(TOKEN))
        ws_server.send('{"type": "market_ticks", "ticks": {"END": {"price": 1}}}')
        await wait_until(lambda: "END" in c.tick_cache)
        await asyncio.to_thread(ws_server.drop, 1008, f"token={TOKEN} refused")
        await wait_until(lambda: not c.is_connected)
        await c.stop()

    asyncio.run(run())
    shown = texts(caplog.records)
    assert any(r.name.startswith("websockets.client") for r in caplog.records)  # the library's own debug records
    assert any("CRET-5c2e9a" not in m and "***" in m for m in shown)
    assert [m for m in shown if leaks(m, TOKEN)] == []
    assert "WebSocket error message: invalid credentials ***" in shown


def test_hostile_frames_never_kill_the_stream(ws_server, monkeypatch, caplog):  # noqa: F811
    async def sleep(delay):
        await REAL_SLEEP(0)

    monkeypatch.setattr(tw, "asyncio", PatchedAsyncio(sleep=sleep))
    caplog.set_level(logging.DEBUG)
    c = make(ws_server, token=TOKEN)
    got = []
    c.register_tick_callback(got.append)
    frames = HOSTILE + echoes(TOKEN)

    async def run():
        assert await c.start()
        for i, frame in enumerate(frames):
            ws_server.send(frame)
            _, price, bid, ask = good_tick(i)
            tick = await deliver(ws_server, i, got)
            assert (tick.bid, tick.ask, tick.high, tick.low) == (bid, ask, price, price), frame[:80]
            assert c.is_running
        await c.stop()

    asyncio.run(run())
    assert all(finite_fields(t) for t in got)
    assert all(math.isfinite(p) for p in c.get_cached_prices().values())
    assert no_cpp_names(texts(caplog.records, server_side=True)) == []
    assert [m for m in texts(caplog.records) if leaks(m, TOKEN)] == []
    # only the two binary frames end a connection (the client then reconnects)
    assert len([m for m in lines(caplog) if m.startswith("Error in receive loop: ")]) == 2
    assert len(ws_server.connections) == 3
