import asyncio
import json
import logging
import math
import socket
from datetime import datetime, timedelta, timezone

import pandas as pd
import pytest

from support.hostile_frames import (GOOD, HOSTILE, TOKEN, deliver, echoes, finite_fields, good_tick, leaks,
                                    no_cpp_names, texts)
from support.ws_server import ws_server  # noqa: F401  (fixture)
from talvex.data import feedmux
from talvex.data.candlesmith import AggregatedBar, TickData
from talvex.data.feedmux import WebSocketStreamProvider, _WebSocketShard
from talvex.data.fillskew import synthetic_bid_ask_from_last
from talvex.data.sourcegate import TradingMode

UTC = timezone.utc
LOGGER = "talvex.data.feedmux"


def at(h, m, s=0):
    return datetime(2024, 5, 6, h, m, s, tzinfo=UTC)


def provider(symbols=None, **kw):
    kw.setdefault("websocket_url", "ws://127.0.0.1:1/ws/market")
    return WebSocketStreamProvider(symbols, **kw)


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


class Clock:
    """A stand-in for the module's datetime: now() answers scripted instants."""

    def __init__(self, *times):
        self.times = list(times)
        self.real = datetime

    def install(self, monkeypatch):
        clock = self

        class Frozen(datetime):
            @classmethod
            def now(cls, tz=None):
                return clock.times.pop(0) if len(clock.times) > 1 else clock.times[0]

        monkeypatch.setattr(feedmux, "datetime", Frozen)
        return self


# ---------------------------------------------------------------- construction


def test_module_exports_and_fields(caplog):
    assert feedmux.__all__ == ["WebSocketStreamProvider"]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p = provider(["ogdc", "OGDC", "HuBc", " luck"], interval_minutes=5, max_bar_history=7, token="t")
    assert p.user_symbols == {"OGDC", "HUBC", " LUCK"}
    assert (p.interval_minutes, p.token, p.mode) == (5, "t", TradingMode.LIVE)
    assert (p._shards, p._running, p._latest_prices, p._mtm_marks) == ([], False, {}, {})
    assert p._aggregator.interval_minutes == 5 and p._aggregator.max_history == 7
    assert (p.MAX_SHARDS, p.MAX_SUBS_PER_SHARD) == (5, 20)
    assert messages(caplog)[-1] == "WebSocketStreamProvider initialized: mode=live, symbols=3"
    assert not p.is_connected
    with caplog.at_level(logging.INFO, logger=LOGGER):
        warm = provider(None, mode=TradingMode.WARM_START)
    assert warm.user_symbols == set() and provider([]).user_symbols == set()
    assert "mode=warm_start, symbols=0" in caplog.records[-1].getMessage()


@pytest.mark.parametrize("n, warned", [(100, False), (101, True)])
def test_capacity_warning(caplog, n, warned):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        p = provider([f"S{i}" for i in range(n)])
    assert len(p.user_symbols) == n
    text = f"Symbol count ({n}) exceeds max capacity (100). Some symbols may not be subscribed."
    assert (text in messages(caplog)) is warned


def test_url_is_kept_or_derived(monkeypatch):
    assert provider(websocket_url="wss://x/custom?a=1").websocket_url == "wss://x/custom?a=1"

    class Settings:
        def resolve_backend_ws_base(self, paper=False):
            assert paper is True
            return "ws://backend:9"

    monkeypatch.setattr(feedmux, "settings", Settings())
    assert provider(websocket_url="").websocket_url == "ws://backend:9/ws/market"
    assert provider(websocket_url=None).websocket_url == "ws://backend:9/ws/market"


@pytest.mark.parametrize("kw, exc, text", [
    ({"mode": TradingMode.BACKTEST}, ValueError,
     "WebSocketStreamProvider only supports LIVE and WARM_START modes, got backtest"),
    ({"mode": "live"}, ValueError, "WebSocketStreamProvider only supports LIVE and WARM_START modes, got live"),
    ({"interval_minutes": 15.0}, TypeError, "Argument 'interval_minutes' has incorrect type (expected int, got float)"),
    ({"interval_minutes": True}, TypeError, "Argument 'interval_minutes' has incorrect type (expected int, got bool)"),
    ({"max_bar_history": "5"}, TypeError, "Argument 'max_bar_history' has incorrect type (expected int, got str)"),
    ({"symbols": ("A",)}, TypeError, "Argument 'symbols' has incorrect type (expected list, got tuple)"),
    ({"token": 5}, TypeError, "Argument 'token' has incorrect type (expected str, got int)"),
    ({"websocket_url": b"ws://x"}, TypeError, "Argument 'websocket_url' has incorrect type (expected str, got bytes)"),
    ({"interval_minutes": 0}, ValueError, "interval_minutes must be a positive number of minutes, got 0"),
])
def test_construction_refuses(kw, exc, text):
    with pytest.raises(exc) as info:
        provider(**kw)
    assert str(info.value) == text


def test_symbol_that_is_not_text():
    with pytest.raises(AttributeError):
        provider(["A", 1])


@pytest.mark.parametrize("value, on", [
    (None, True), ("1", True), ("  YeS ", True), ("ON", True), ("true", True),
    ("0", False), ("false", False), ("off", False), ("", False), ("2", False),
])
def test_virtual_tick_switch(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("TALVEX_VIRTUAL_TICKS", raising=False)
    else:
        monkeypatch.setenv("TALVEX_VIRTUAL_TICKS", value)
    p = provider()
    monkeypatch.setenv("TALVEX_VIRTUAL_TICKS", "off" if on else "on")
    assert p.enable_virtual_ticks is on


def test_add_symbols(caplog):
    p = provider(["OGDC"])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        p.add_symbols(["ogdc"])
        assert messages(caplog) == [] and p.user_symbols == {"OGDC"}
        p.add_symbols(["hubc", "OGDC"])
    assert messages(caplog) == [
        "Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended."]
    assert p.user_symbols == {"OGDC", "HUBC"}
    with pytest.raises(TypeError, match="Argument 'symbols'"):
        p.add_symbols(("X",))
    with pytest.raises(AttributeError):
        p.add_symbols(["Y", None])
    assert p.user_symbols == {"OGDC", "HUBC"}


# ---------------------------------------------------------------- tick intake


def tick(sym="OGDC", price=100.0, ts=None, bid=None, ask=None, volume=10):
    return TickData(symbol=sym, price=price, volume=volume, timestamp=ts or at(10, 0), bid=bid, ask=ask)


def test_ticks_without_symbol_or_price_change_nothing():
    p = provider()
    seen = []
    p.on_raw_tick(seen.append)
    run(p._push_tick(tick(sym="")))
    run(p._push_tick(tick(price=None)))
    assert (seen, p._latest_prices, p._mtm_marks, p._aggregator._bar_history) == ([], {}, {}, {})


@pytest.mark.parametrize("price, bid, latest, mark", [
    (100.0, None, 100.0, 99.95),
    (100.0, 0, 100.0, 99.95),
    (100.0, 101.0, 100.0, 101.0),
    (0, None, 0.0, None),
    (0, 5.0, 0.0, 5.0),
    (-3, None, -3.0, None),
    (float("nan"), None, "nan", None),
    ("12", None, 12.0, 11.99),
])
def test_latest_price_and_mark(price, bid, latest, mark):
    p = provider()
    seen = []
    p.on_raw_tick(seen.append)
    t = tick(price=price, bid=bid)
    run(p._push_tick(t))
    got = p.get_latest_price("ogdc")
    assert (math.isnan(got) if latest == "nan" else got == latest) and type(got) is float
    assert p.get_mtm_prices().get("OGDC") == mark
    assert seen == [t]


def test_bid_that_does_not_convert_stops_after_the_latest_price():
    p = provider()
    with pytest.raises(ValueError):
        run(p._push_tick(tick(bid="x")))
    assert p._latest_prices == {"OGDC": 100.0} and p._mtm_marks == {} and p._aggregator._current_bars == {}


def test_bar_close_order_and_isolation(caplog):
    p = provider(interval_minutes=15)
    events = []

    def bad(bar):
        raise RuntimeError("boom")

    def on_bar(bar):
        events.append(("bar", bar.symbol, bar.close, p.get_latest_price("OGDC"), p.get_mtm_prices()["OGDC"]))

    p.on_bar_close(bad)
    p.on_bar_close(on_bar)
    p.on_bar_close(on_bar)
    p.on_raw_tick(lambda t: (_ for _ in ()).throw(ValueError("raw boom")))
    p.on_raw_tick(lambda t: events.append(("tick", t.price)))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(p._push_tick(tick(price=100.0, ts=at(10, 1))))
        events.clear()
        run(p._push_tick(tick(price=110.0, ts=at(10, 16))))
    mark = synthetic_bid_ask_from_last(110.0)[0]
    assert events == [("bar", "OGDC", 100.0, 110.0, mark), ("bar", "OGDC", 100.0, 110.0, mark), ("tick", 110.0)]
    lines = messages(caplog)
    assert "📊 Bar closed: OGDC @ 2024-05-06 10:00:00+00:00" in lines
    assert "Callback error: boom" in lines and lines.count("Raw tick callback error: raw boom") == 2


def test_coroutine_callback_is_reported(caplog):
    p = provider()

    async def handler(t):
        raise AssertionError("never runs")

    p.on_raw_tick(handler)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        run(p._push_tick(tick()))
    assert any("returned a coroutine" in m for m in messages(caplog, logging.WARNING))


def test_readers():
    p = provider(interval_minutes=15)
    for k, price in enumerate([10.0, 11.0, 12.0, 13.0, 14.0]):
        run(p._push_tick(tick(price=price, ts=at(10, 0) + timedelta(minutes=15 * k))))
    assert p.get_latest_prices(["ogdc", "hubc"]) == {"ogdc": 14.0}
    assert p.get_latest_prices([]) == p.get_latest_prices() == {"OGDC": 14.0}
    assert p.get_latest_prices() is not p._latest_prices
    with pytest.raises(TypeError, match="Argument 'symbols'"):
        p.get_latest_prices(("OGDC",))
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        p.get_latest_price(None)
    assert p.get_latest_price("hubc") is None
    assert list(p.get_bar_history("OGDC", 0)["close"]) == [10.0, 11.0, 12.0, 13.0]
    assert list(p.get_bar_history("OGDC", 3)["close"]) == [11.0, 12.0, 13.0]
    frame = p.get_bar_history("ogdc")
    assert frame.empty and list(frame.columns) == ["timestamp", "open", "high", "low", "close", "volume"]
    with pytest.raises(TypeError, match="Argument 'bars'"):
        p.get_bar_history("OGDC", "3")


def test_same_callback_twice_fires_twice():
    p = provider(interval_minutes=1)
    seen = []
    p.on_bar_close(seen.append)
    p.on_bar_close(seen.append)
    p.on_error(seen.append)
    run(p._push_tick(tick(ts=at(10, 0))))
    run(p._push_tick(tick(ts=at(10, 1))))
    assert len(seen) == 2 and seen[0] is seen[1] and p._error_callbacks == [seen.append]


# ---------------------------------------------------------------- message handling


def handled(p, *msgs):
    ticks = []
    p.on_raw_tick(ticks.append)

    async def go():
        for m in msgs:
            await p._handle_shard_message(m)

    run(go())
    return ticks


def test_backend_ticks():
    p = provider()
    ticks = handled(p, {"type": "market_ticks", "ticks": {
        " ogdc ": {"last": 0, "price": 101.5, "volume": 12.7, "timestamp_ms": 1715000000123, "high": "102",
                   "low": None, "bid": "", "ask": 0},
        "HUBC": {"volume": 5},
        "LUCK": "not an entry",
    }})
    assert ticks == [TickData(symbol="OGDC", price=101.5, volume=12, high=102.0, low=None, bid=None, ask=0.0,
                              timestamp=datetime(2024, 5, 6, 12, 53, 20, 123000, tzinfo=UTC))]


def test_rebinding_by_a_callback_takes_effect_at_once():
    p = provider()
    first, later, prices = [], [], {}

    def rebind(t):
        first.append(t.symbol)
        p._raw_tick_callbacks = [lambda t: later.append(t.symbol)]
        p._latest_prices = prices

    p.on_raw_tick(rebind)
    run(p._handle_shard_message({"type": "market_ticks", "ticks": {"A": {"last": 1.0}, "B": {"last": 2.0}}}))
    assert (first, later, prices) == (["A"], ["B"], {"B": 2.0})

    # a bar-close callback's rebinding already reaches the raw-tick step of the tick that closed the bar
    p = provider(interval_minutes=1)
    raw = []
    p.on_raw_tick(lambda t: raw.append("old"))
    p.on_bar_close(lambda bar: setattr(p, "_raw_tick_callbacks", [lambda t: raw.append("new")]))
    run(p._push_tick(tick(ts=at(10, 0))))
    run(p._push_tick(tick(ts=at(10, 1))))
    assert raw == ["old", "new"]


def test_backend_tick_time_falls_back_to_now(monkeypatch):
    Clock(at(9, 45)).install(monkeypatch)
    p = provider()
    ticks = handled(p, {"type": "market_ticks", "ticks": {"A": {"last": 1.0, "timestamp_ms": "abc"},
                                                          "B": {"last": 1.0, "timestamp_ms": 1e30}}})
    assert [t.timestamp for t in ticks] == [at(9, 45), at(9, 45)]


@pytest.mark.parametrize("bad", [{"high": ""}, {"volume": "1.5"}, {"bid": "x"}])
def test_bad_entry_ends_the_message(bad):
    p = provider()
    ticks = []
    p.on_raw_tick(ticks.append)
    with pytest.raises(ValueError):
        run(p._handle_shard_message({"type": "market_ticks", "ticks": {
            "A": {"last": 1.0}, "B": {"last": 2.0, **bad}, "C": {"last": 3.0}}}))
    assert [t.symbol for t in ticks] == ["A"]


def test_price_pulse(monkeypatch):
    Clock(at(11, 0), at(11, 5)).install(monkeypatch)  # one reading per message
    p = provider()
    ticks = handled(p, {"type": "market_prices",
                        "prices": {" ogdc ": 95.5, "hubc": "50", "LUCK": "abc", "MARI": -1, "PPL": 20.0, "X": 0},
                        "bid": {"HUBC": 49.9, "PPL": 19.9}, "ask": {"hubc": 50.1}})
    assert ticks == [
        TickData(symbol="OGDC", price=95.5, volume=0, timestamp=at(11, 0), high=95.5, low=95.5, bid=95.45, ask=95.55),
        TickData(symbol="HUBC", price=50.0, volume=0, timestamp=at(11, 0), high=50.0, low=50.0, bid=49.9, ask=50.1),
        TickData(symbol="PPL", price=20.0, volume=0, timestamp=at(11, 0), high=20.0, low=20.0, bid=19.99, ask=20.01),
    ]


def test_messages_that_yield_nothing(caplog):
    p = provider()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        ticks = handled(p, {"type": "market_prices", "prices": [1, 2]}, {"type": "market_ticks", "ticks": "x"},
                        {"type": "status"}, {"type": "error"}, {"type": "error", "message": None},
                        {"type": "error", "message": "bad token"})
    assert ticks == []
    assert messages(caplog) == ["WebSocket error from shard: Unknown error", "WebSocket error from shard: None",
                                "WebSocket error from shard: bad token"]


def test_values_that_are_not_prices():
    p = provider()
    ticks = handled(p,
                    {"type": "market_prices", "prices": {"A": float("nan"), "B": float("inf"), "C": True, "D": 100.0},
                     "bid": {"D": float("nan")}, "ask": {"D": 100.2}},
                    {"type": "market_ticks", "ticks": {"E": {"last": float("inf")}, "F": {"last": True, "price": 7.0},
                                                       "G": {"last": 5.0, "bid": float("nan"), "high": float("-inf")}}})
    assert [(t.symbol, t.price, t.bid, t.ask, t.high) for t in ticks] == [
        ("D", 100.0, 99.95, 100.05, 100.0), ("F", 7.0, None, None, None), ("G", 5.0, None, None, None)]
    assert set(p.get_latest_prices()) == {"D", "F", "G"}


def test_module_functions():
    assert feedmux._normalize_symbol("  ogdc\t") == "OGDC" and feedmux._normalize_symbol("") == ""
    assert feedmux._normalize_symbol(" straße ") == "STRASSE"
    with pytest.raises(TypeError):
        feedmux._normalize_symbol(None)
    t = feedmux._tick_from_backend_tick("x", {"current": "3"}, ts=at(10, 0))
    assert t == TickData(symbol="X", price=3.0, volume=0, timestamp=at(10, 0))
    assert feedmux._tick_from_backend_tick("x", {}).price == 0.0
    with pytest.raises(TypeError):
        feedmux._tick_from_backend_tick("x", [])
    with pytest.raises(TypeError, match=r"^_tick_from_backend_tick\(\) takes 2 positional arguments but 3 were given$"):
        feedmux._tick_from_backend_tick("x", {}, at(10, 0))  # ts by name only
    with pytest.raises(TypeError, match="Argument 'data'"):
        run(provider()._handle_shard_message([]))


def test_replaced_steps_are_awaited():
    class Recording(WebSocketStreamProvider):
        async def _push_tick(self, tick):
            await asyncio.sleep(0)
            self.pushed.append(tick.symbol)

    p = Recording([], websocket_url="ws://x")
    p.pushed = []
    run(p._handle_shard_message({"type": "market_prices", "prices": {"a": 1.0, "b": 2.0}}))
    assert p.pushed == ["A", "B"]


# ---------------------------------------------------------------- seeding


def test_seeding_key_variants(caplog):
    lower = [{"timestamp": "2024-05-06 10:00:00+00:00", "open": 1, "high": "2", "low": 0.5, "close": 1.5,
              "volume": 10.9}]
    upper = [{"Date": "2024-05-06 10:00:00+00:00", "Open": 1, "High": "2", "Low": 0.5, "Close": 1.5, "Volume": 10}]
    a, b = provider(), provider()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        a.seed_historical_bars("ogdc", lower)
        b.seed_historical_bars("OGDC", upper, interval_minutes=60)
    pd.testing.assert_frame_equal(a.get_bar_history("OGDC"), b.get_bar_history("OGDC"))
    assert list(a._aggregator._bar_history["OGDC"]) == [
        AggregatedBar("OGDC", at(10, 0), 1.0, 2.0, 0.5, 1.5, 10, 0)]
    assert ("✅ Seeded 1 historical bars for ogdc from velquin library (separate installation). "
            "Strategy can now evaluate immediately.") in messages(caplog)
    assert a.get_latest_price("OGDC") is None and a.get_bar_history("ogdc").empty


def test_seeding_skips_and_fallbacks(caplog):
    p = provider()
    ts = datetime(2024, 5, 6, 10, 0)
    records = [
        {"ts": ts, "open": 1, "high": 2, "low": 1, "close": 0, "price": 1.8},
        {"open": 1, "high": 2, "low": 1, "close": 2},
        {"timestamp": ts, "open": 0, "high": 2, "low": 1, "close": 2},
        {"timestamp": pd.Timestamp("2024-05-06 11:00"), "open": 1, "high": 2, "low": 1, "close": 2, "Volume": 0},
        {"timestamp": "2024-05-07", "open": "1.5", "high": 2, "low": 1, "close": 2},
    ]
    p.seed_historical_bars("X", records)
    bars = list(p._aggregator._bar_history["X"])
    assert [(b.timestamp, b.close, b.volume) for b in bars] == [
        (ts, 1.8, 0), (pd.Timestamp("2024-05-06 11:00"), 2.0, 0), (datetime(2024, 5, 7), 2.0, 0)]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p.seed_historical_bars("Y", [])
        p.seed_historical_bars("Y", [{"open": 1}])
    assert messages(caplog).count("✅ Seeded 0 historical bars for Y from velquin library (separate installation). "
                                  "Strategy can now evaluate immediately.") == 2
    assert "Y" not in p._aggregator._bar_history


@pytest.mark.parametrize("records, exc", [
    ([{"timestamp": "2024-05-06", "open": 1, "high": 1, "low": 1, "close": 1},
      {"timestamp": 1715000000, "open": 1, "high": 1, "low": 1, "close": 1}], ValueError),
    ([{"timestamp": "2024-05-06", "open": "x", "high": 1, "low": 1, "close": 1}], ValueError),
    ([{"timestamp": "2024-05-06", "open": 1, "high": 1, "low": 1, "close": 1, "volume": "1.5"}], ValueError),
    ([("not", "a", "dict")], AttributeError),
])
def test_seeding_is_all_or_nothing(records, exc):
    p = provider()
    with pytest.raises(exc):
        p.seed_historical_bars("X", records)
    assert "X" not in p._aggregator._bar_history


@pytest.mark.parametrize("args, name", [((1, []), "symbol"), (("X", ()), "historical_data"),
                                        (("X", [], "60"), "interval_minutes")])
def test_seeding_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        provider().seed_historical_bars(*args)


# ---------------------------------------------------------------- virtual ticks


def shard(handler, virtual=True, **kw):
    return _WebSocketShard(0, [], "ws://127.0.0.1:1/ws/market", handler, enable_virtual_ticks=virtual, **kw)


@pytest.mark.parametrize("gap, prices", [
    (5.0, [101.0, 102.0, 103.0, 104.0]), (1.8, []), (2.5, [102.5]), (40.0, [100 + 5 * k / 11 for k in range(1, 11)]),
])
def test_virtual_ticks_between_pulses(gap, prices):
    got = []

    async def handler(msg):
        got.append(msg)

    s = shard(handler)
    t0 = at(10, 0)
    s._last_price["OGDC"], s._last_ts["OGDC"] = 100.0, t0
    run(s._emit_virtual_ticks(" ogdc", 105.0, t0 + timedelta(seconds=gap)))
    assert [m["ticks"]["OGDC"]["price"] for m in got] == pytest.approx(prices)
    steps = len(prices)
    for i, m in enumerate(got, 1):
        entry = m["ticks"]["OGDC"]
        assert m["type"] == "market_ticks" and entry["last"] == entry["price"] and entry["source"] == "virtual"
        assert entry["symbol"] == "OGDC"
        want = t0 + timedelta(seconds=gap) * (i / (steps + 1))
        assert entry["timestamp_ms"] == int(want.timestamp() * 1000)


def test_virtual_ticks_need_a_previous_real_price():
    got = []

    async def handler(msg):
        got.append(msg)

    s = shard(handler)
    t0 = at(10, 0)
    run(s._emit_virtual_ticks("A", 105.0, t0))  # first pulse
    s._last_price["B"], s._last_ts["B"] = 0.0, t0
    run(s._emit_virtual_ticks("B", 105.0, t0 + timedelta(seconds=5)))
    s._last_price["C"], s._last_ts["C"] = 100.0, t0
    run(s._emit_virtual_ticks("C", 0.0, t0 + timedelta(seconds=5)))
    off = shard(handler, virtual=False)
    off._last_price["D"], off._last_ts["D"] = 100.0, t0
    run(off._emit_virtual_ticks("D", 105.0, t0 + timedelta(seconds=5)))
    assert got == []
    with pytest.raises(TypeError):
        run(s._emit_virtual_ticks(1, 1.0, t0))


def test_virtual_ticks_reach_a_provider_in_order():
    p = provider(interval_minutes=1)
    seen = []
    p.on_raw_tick(seen.append)
    s = shard(p._handle_shard_message)
    t0 = at(10, 0)
    s._last_price["OGDC"], s._last_ts["OGDC"] = 100.0, t0
    run(s._emit_virtual_ticks("OGDC", 104.0, t0 + timedelta(seconds=4)))
    assert [(t.price, t.timestamp, t.volume, t.bid) for t in seen] == [
        (101.0, t0 + timedelta(seconds=1), 0, None), (102.0, t0 + timedelta(seconds=2), 0, None),
        (103.0, t0 + timedelta(seconds=3), 0, None)]


def test_shard_fields_and_arguments():
    s = _WebSocketShard(shard_id=3, symbols=["A"], websocket_url="ws://x", message_handler=print)
    assert (s.shard_id, s.symbols, s.token, s.enable_virtual_ticks, s.ws, s.running, s.task) == (
        3, ["A"], None, False, None, False, None)
    assert s.subscriptions == set() and s._last_price == {} and s._last_ts == {} and s.client_id is None
    with pytest.raises(TypeError, match=r"^_WebSocketShard.__init__\(\) takes 5 positional arguments but 6 were given$"):
        _WebSocketShard(0, [], "ws://x", print, "token")  # token by name only
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'message_handler'$"):
        _WebSocketShard(0, [], "ws://x")
    with pytest.raises(TypeError, match="Argument 'shard_id'"):
        _WebSocketShard("0", [], "ws://x", print)
    with pytest.raises(TypeError, match="Argument 'token'"):
        _WebSocketShard(0, [], "ws://x", print, token=1)


# ---------------------------------------------------------------- the connection


async def until(cond, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not cond():
        if loop.time() > end:
            raise AssertionError("condition never met")
        await asyncio.sleep(0.01)


@pytest.mark.asyncio
@pytest.mark.parametrize("base, token, query", [
    ("/ws/market", " s3c r/t ", "token=s3c%20r%2Ft"), ("/ws/market?x=1", "abc", "x=1&token=abc"),
    ("/ws/market", "   ", ""), ("/ws/market", None, ""),
])
async def test_url_and_token(ws_server, caplog, base, token, query):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    p = WebSocketStreamProvider(["OGDC"], websocket_url=ws_server.url + base, token=token)
    await p.start()
    try:
        conn = ws_server.wait_for_connections(1)[0]
        assert conn.path == "/ws/market" and conn.raw_path.partition("?")[2] == query
        assert p.is_connected and len(p._shards) == 1 and p._shards[0].symbols == ["OGDC"]
    finally:
        await p.stop()
    # the loopback server's own log shows the request line; every record of the client side must not
    text = "\n".join(r.getMessage() for r in caplog.records if not r.name.startswith("websockets.server"))
    assert f"Shard 0: Connecting to {ws_server.url + base}" in text
    if token and token.strip():
        assert token.strip() not in text and "s3c%20r" not in text
        assert "token=***" in text  # the library's request line, through the redacting logger
    assert "token" not in repr(p._shards) and not p.is_connected


@pytest.mark.asyncio
async def test_stream_end_to_end(ws_server, caplog, monkeypatch):  # noqa: F811
    t0 = at(10, 0)
    # one instant for the shard's pulse and one for the provider's message, per pulse
    Clock(t0, t0, t0 + timedelta(seconds=3)).install(monkeypatch)
    p = WebSocketStreamProvider([], interval_minutes=1, websocket_url=ws_server.url + "/ws/market")
    seen = []
    p.on_raw_tick(seen.append)
    await p.start()
    await p.start()  # already running: nothing more
    try:
        ws_server.wait_for_connections(1)
        ws_server.send_many([
            {"type": "ping", "timestamp": 123}, {"type": "ping"}, "not json", "[1, 2]",
            {"type": "hb", "prices": {"ogdc": 100.0}, "bid": None},
            {"type": "market_prices", "prices": {"OGDC": 103.0}},
            {"type": "market_ticks", "ticks": {"HUBC": {"last": 5.0}}},
            {"type": "market_prices", "prices": {"ZERO": 0, "NEG": -1, "BOOL": True, "NAN": "nan"}},
            {"type": "market_ticks", "ticks": {"END": {"last": 1.0}}},
        ])
        await until(lambda: len(seen) >= 6)
        await until(lambda: len(ws_server.connections[0].received) >= 2)
        shard = p._shards[0]
    finally:
        await p.stop()
    # only real prices are remembered for the next interpolation
    assert shard._last_price == {"OGDC": 103.0}
    assert [json.loads(m) for m in ws_server.connections[0].received] == [
        {"type": "pong", "timestamp": 123}, {"type": "pong", "timestamp": None}]
    assert [(t.symbol, t.price, t.timestamp) for t in seen] == [
        ("OGDC", 100.0, t0), ("OGDC", 101.0, t0 + timedelta(seconds=1)), ("OGDC", 102.0, t0 + timedelta(seconds=2)),
        ("OGDC", 103.0, t0 + timedelta(seconds=3)), ("HUBC", 5.0, t0 + timedelta(seconds=3)),
        ("END", 1.0, t0 + timedelta(seconds=3))]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR and r.name == LOGGER]
    assert len(errors) == 1 and errors[0].getMessage().startswith("Shard 0: Message error: ") and errors[0].exc_info
    assert len(ws_server.connections) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("abort, line", [(False, "Shard 0: Connection closed by server"), (True, "Shard 0: Loop error")])
async def test_connection_end_is_reported(ws_server, caplog, abort, line):  # noqa: F811
    p = WebSocketStreamProvider([], websocket_url=ws_server.url + "/ws/market")
    await p.start()
    try:
        ws_server.wait_for_connections(1)
        await asyncio.to_thread(ws_server.drop, abort=abort)
        await until(lambda: not p.is_connected)
        assert p._running and not p._shards[0].running
        assert any(m.startswith(line) for m in messages(caplog))
    finally:
        await p.stop()
    assert len(ws_server.connections) == 1  # never reopened by itself


@pytest.mark.asyncio
async def test_keepalive_and_time_since_the_stream_was_last_heard(ws_server):  # noqa: F811
    p = WebSocketStreamProvider([], websocket_url=ws_server.url + "/ws/market")
    assert p.seconds_since_activity() is None
    await p.start()
    try:
        ws_server.wait_for_connections(1)
        ws = p._shards[0].ws
        # a frozen peer is reported closed within 20 s: ping 8 s after the last answer, 10 s for the
        # answer, 2 s for a closing handshake it never answers
        assert (ws.ping_interval, ws.ping_timeout, ws.close_timeout) == (8.0, 10.0, 2.0)
        await asyncio.sleep(0.3)
        assert p.seconds_since_activity() >= 0.3
        ws_server.send({"type": "market_ticks", "ticks": {}})  # a frame
        await until(lambda: p.seconds_since_activity() < 0.2)
        await asyncio.sleep(0.3)
        await (await ws.ping())  # a keepalive answer counts as well
        assert p.seconds_since_activity() < 0.2 and ws.last_pong is not None
        await asyncio.to_thread(ws_server.drop)
        await until(lambda: not p.is_connected)
        assert p.seconds_since_activity() is None
    finally:
        await p.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.asyncio
async def test_refused_connection(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = WebSocketStreamProvider([], websocket_url=f"ws://127.0.0.1:{free_port()}/ws/market", token="secret")
    for _ in range(2):
        with pytest.raises(ConnectionError) as info:
            await p.start()
        assert str(info.value).startswith("Failed to start WebSocket shards: ")
        assert isinstance(info.value.__cause__, OSError)
        assert (p._running, p._shards) == (False, [])
    lines = messages(caplog)
    assert lines[-4:] == ["Starting backend market WebSocket for 0 symbols",
                          f"Shard 0: Connecting to {p.websocket_url}",
                          lines[-2], "All WebSocket shards stopped"]
    assert lines[-2].startswith("Shard 0: Connection failed: ")
    assert "secret" not in "\n".join(lines) and "secret" not in str(info.value)


@pytest.mark.asyncio
async def test_rejected_token_never_shows():
    from support.ws_server import LoopbackWSServer

    with LoopbackWSServer(require_token="right") as server:
        p = WebSocketStreamProvider([], websocket_url=server.url + "/ws/market", token="wrong-secret")
        with pytest.raises(ConnectionError) as info:
            await p.start()
        assert "wrong-secret" not in str(info.value) and "wrong-secret" not in str(info.value.__cause__)
        good = WebSocketStreamProvider([], websocket_url=server.url + "/ws/market", token="right")
        await good.start()
        assert good.is_connected
        await good.stop()


@pytest.mark.asyncio
async def test_stop_and_restart_keep_the_open_bar(ws_server, caplog):  # noqa: F811
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = WebSocketStreamProvider([f"S{i}" for i in range(150)], interval_minutes=15,
                                websocket_url=ws_server.url + "/ws/market")
    await p.stop()
    await p.stop()
    assert messages(caplog).count("All WebSocket shards stopped") == 2
    bars = []
    p.on_bar_close(bars.append)
    await p.start()
    assert len(p._shards) == 1 and len(p._shards[0].symbols) == 150
    await p._push_tick(tick(ts=at(10, 1)))
    await p.stop()
    assert bars == [] and p._aggregator.get_current_bar("OGDC")["ts"] == at(10, 0)
    await p.start()
    await p._push_tick(tick(ts=at(10, 20)))
    await p.stop()
    assert [b.timestamp for b in bars] == [at(10, 0)]
    assert len(ws_server.connections) == 2


@pytest.mark.asyncio
async def test_shard_stop_after_failed_start(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    s = _WebSocketShard(0, [], f"ws://127.0.0.1:{free_port()}/ws/market", print)
    with pytest.raises(OSError):
        await s.start()
    assert s.running is False
    before = len(caplog.records)
    await s.stop()
    assert len(caplog.records) == before


# ---------------------------------------------------------------- hostile input


async def streaming(server, token=None):
    """A started provider on the loopback server and the list of ticks it hands out."""
    p = WebSocketStreamProvider([], websocket_url=server.url + "/ws/market", token=token)
    seen = []
    p.on_raw_tick(seen.append)
    await p.start()
    server.wait_for_connections(1)
    return p, seen


@pytest.mark.asyncio
async def test_error_frame_with_a_lone_surrogate_keeps_the_stream(ws_server, caplog):  # noqa: F811
    p, seen = await streaming(ws_server)
    try:
        ws_server.send('{"type": "error", "message": "\\ud800"}')
        await deliver(ws_server, 0, seen)
        assert p.is_connected and p._shards[0].running
    finally:
        await p.stop()  # never raises
    assert "WebSocket error from shard: \\ud800" in messages(caplog, logging.ERROR)


@pytest.mark.asyncio
async def test_receive_task_that_ends_reports_disconnected(ws_server):  # noqa: F811
    p = WebSocketStreamProvider([], websocket_url=ws_server.url + "/ws/market")
    await p.start()
    try:
        shard = p._shards[0]
        assert p.is_connected
        shard.task.cancel()  # not through stop()
        await asyncio.gather(shard.task, return_exceptions=True)
        assert not shard.running and not p.is_connected
    finally:
        await p.stop()


@pytest.mark.asyncio
async def test_token_never_reaches_a_record(ws_server, caplog):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    p, seen = await streaming(ws_server, TOKEN)
    try:
        ws_server.send_many(echoes(TOKEN))
        await deliver(ws_server, 0, seen)
        await asyncio.to_thread(ws_server.drop, 1008, f"token={TOKEN} refused")
        await until(lambda: not p.is_connected)
    finally:
        await p.stop()
    shown = texts(caplog.records)
    assert any(r.name.startswith("websockets.client") for r in caplog.records)  # the library's own debug records
    assert [m for m in shown if leaks(m, TOKEN)] == []
    assert "WebSocket error from shard: invalid credentials ***" in shown
    assert any(m.startswith("Shard 0: Loop error: ") and "***" in m for m in shown)


@pytest.mark.asyncio
async def test_start_failure_text_never_shows_an_echoed_token(caplog, monkeypatch):
    # a failure whose text quotes the token without "token=" in front
    async def refusing(*args, **kwargs):
        raise OSError(f"server said: unknown key {TOKEN}")

    p = WebSocketStreamProvider([], websocket_url="ws://127.0.0.1:9/ws/market", token=TOKEN)
    monkeypatch.setattr(feedmux, "websockets", type("W", (), {"connect": staticmethod(refusing)}))
    with pytest.raises(ConnectionError) as info:
        await p.start()
    assert not leaks(str(info.value), TOKEN) and not leaks(str(info.value.__cause__), TOKEN)
    assert [m for m in messages(caplog) if leaks(m, TOKEN)] == []


@pytest.mark.asyncio
async def test_hostile_frames_never_kill_the_stream(ws_server, caplog):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    p, seen = await streaming(ws_server, TOKEN)
    try:
        for i, frame in enumerate(HOSTILE + echoes(TOKEN)):
            ws_server.send(frame)
            _, price, bid, ask = good_tick(i)
            tick = await deliver(ws_server, i, seen)
            assert (tick.price, tick.bid, tick.ask) == (price, bid, ask), frame[:80]
            assert p.get_latest_price(GOOD) == price and p.is_connected, frame[:80]
    finally:
        await p.stop()
    assert len(ws_server.connections) == 1
    assert all(finite_fields(t) for t in seen)
    assert all(math.isfinite(v) for v in p.get_latest_prices().values())
    assert all(math.isfinite(v) for v in p.get_mtm_prices().values())
    assert no_cpp_names(texts(caplog.records, server_side=True)) == []
    assert [m for m in texts(caplog.records) if leaks(m, TOKEN)] == []
