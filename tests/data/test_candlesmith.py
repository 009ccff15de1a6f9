import dataclasses
import gc
import logging
import random
import weakref
from collections import deque
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from support.bar_reference import PyBarAggregator
from talvex.data import candlesmith
from talvex.data.candlesmith import AggregatedBar, BarAggregator, TickData

UTC = timezone.utc
COLUMNS = ["timestamp", "open", "high", "low", "close", "volume"]


def at(h, m, s=0, us=0, tz=UTC):
    return datetime(2024, 5, 6, h, m, s, us, tzinfo=tz)


def tick(sym="OGDC", ts=None, price=10.0, volume=100, **kw):
    return TickData(symbol=sym, price=price, volume=volume, timestamp=ts or at(10, 0), **kw)


# ---------------------------------------------------------------- records


def test_module_exports():
    assert candlesmith.__all__ == ["BarAggregator", "TickData", "AggregatedBar"]


def test_tick_defaults_equality_and_text():
    t = TickData("OGDC", 10.5, 100, at(10, 7))
    assert (t.high, t.low, t.open_price, t.bid, t.ask) == (None,) * 5
    assert [f.name for f in dataclasses.fields(TickData)] == [
        "symbol", "price", "volume", "timestamp", "high", "low", "open_price", "bid", "ask"]
    assert t == TickData(symbol="OGDC", price=10.5, volume=100, timestamp=at(10, 7))
    assert t != dataclasses.replace(t, ask=10.6)
    assert repr(t) == ("TickData(symbol='OGDC', price=10.5, volume=100, timestamp=" + repr(at(10, 7)) +
                       ", high=None, low=None, open_price=None, bid=None, ask=None)")
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        t < t
    with pytest.raises(TypeError):
        TickData("OGDC", 1.0, 1)


def test_bar_defaults_and_no_validation():
    b = AggregatedBar("OGDC", at(10, 0), 1.0, 2.0, 0.5, 1.5, 10)
    assert b.trades == 0
    assert [f.name for f in dataclasses.fields(AggregatedBar)] == [
        "symbol", "timestamp", "open", "high", "low", "close", "volume", "trades"]
    assert dataclasses.asdict(b)["close"] == 1.5
    odd = AggregatedBar(symbol=1, timestamp="noon", open=1, high=2, low=3, close=4, volume=5.5, trades=None)
    assert odd.timestamp == "noon" and odd.volume == 5.5
    b.close = 2.0
    assert b != AggregatedBar("OGDC", at(10, 0), 1.0, 2.0, 0.5, 1.5, 10)


# ---------------------------------------------------------------- construction


def test_construction_logs_and_converts(caplog):
    with caplog.at_level(logging.INFO, logger="talvex.data.candlesmith"):
        a = BarAggregator(interval_minutes=5.9, max_history=3.2)
    assert (a.interval_minutes, a.max_history) == (5, 3)
    assert caplog.records[-1].getMessage() == "BarAggregator initialized: interval=5m, max_history=3"
    assert caplog.records[-1].name == "talvex.data.candlesmith"
    b = BarAggregator()
    assert (b.interval_minutes, b.max_history, b._current_bars, b._bar_history) == (15, 500, {}, {})


@pytest.mark.parametrize("kw, exc, text", [
    ({"interval_minutes": 0}, ValueError, "interval_minutes"),
    ({"interval_minutes": -15}, ValueError, "interval_minutes"),
    ({"interval_minutes": 0.5}, ValueError, "interval_minutes"),
    ({"max_history": -1}, ValueError, "max_history"),
    ({"interval_minutes": "15"}, TypeError, "Argument 'interval_minutes' has incorrect type (expected int, got str)"),
    ({"max_history": None}, TypeError, "Argument 'max_history' has incorrect type (expected int, got NoneType)"),
])
def test_construction_refuses(kw, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        BarAggregator(**kw)


def test_interval_setter_keeps_the_rule():
    a = BarAggregator()
    a.interval_minutes = 5
    a.add_tick(tick(ts=at(10, 7)))
    assert a.get_current_bar("OGDC")["ts"] == at(10, 5)
    with pytest.raises(ValueError):
        a.interval_minutes = 0
    assert a.interval_minutes == 5


# ---------------------------------------------------------------- grid


@pytest.mark.parametrize("interval, minute, start", [
    (1, 37, 37), (5, 37, 35), (5, 4, 0), (7, 55, 49), (7, 56, 56), (7, 59, 56), (15, 14, 0), (15, 15, 15),
    (15, 59, 45), (45, 44, 0), (45, 45, 45), (45, 59, 45), (60, 59, 0), (120, 30, 0), (1440, 59, 0),
    (10 ** 30, 59, 0),
])
def test_grid(interval, minute, start):
    a = BarAggregator(interval)
    assert a._align_to_interval(at(13, minute, 42, 123456)) == at(13, start)


def test_grid_keeps_the_zone_and_fold():
    a = BarAggregator(15)
    pkt = ZoneInfo("Asia/Karachi")
    got = a._align_to_interval(datetime(2024, 5, 6, 15, 17, 42, 123456, tzinfo=pkt, fold=1))
    assert got == datetime(2024, 5, 6, 15, 15, tzinfo=pkt) and got.tzinfo is pkt and got.fold == 1
    assert a._align_to_interval(at(10, 17, 42, 123456)) == at(10, 15)
    naive = a._align_to_interval(datetime(2024, 5, 6, 10, 31, 5))
    assert naive == datetime(2024, 5, 6, 10, 30) and naive.tzinfo is None
    ts = pd.Timestamp("2024-05-06 10:44:59", tz="UTC")
    assert a._align_to_interval(ts) == pd.Timestamp("2024-05-06 10:30", tz="UTC")


@pytest.mark.parametrize("interval, minutes, starts", [
    (60, [0, 59, 61, 130], [at(10, 0), at(11, 0), at(12, 0)]),
    (120, [0, 59, 61, 130], [at(10, 0), at(11, 0), at(12, 0)]),
    (45, [0, 44, 45, 59, 60], [at(10, 0), at(10, 45), at(11, 0)]),
])
def test_bar_starts(interval, minutes, starts):
    a = BarAggregator(interval)
    closed = [a.add_tick(tick(ts=at(10, 0) + timedelta(minutes=m))) for m in minutes]
    got = [b.timestamp for b in closed if b] + [a.get_current_bar("OGDC")["ts"]]
    assert got == starts


# ---------------------------------------------------------------- tick intake


def test_first_tick_opens_a_bar():
    a = BarAggregator()
    assert a.add_tick(tick(ts=at(10, 7, 30), price=10.5, volume=42)) is None
    assert a.get_current_bar("OGDC") == {"ts": at(10, 0), "open": 10.5, "high": 10.5, "low": 10.5,
                                         "close": 10.5, "volume": 42, "trades": 1}
    assert list(a.get_current_bar("OGDC")) == ["ts", "open", "high", "low", "close", "volume", "trades"]
    assert a._bar_history["OGDC"] == deque() and a._bar_history["OGDC"].maxlen == 500
    frame = a.get_history("OGDC")
    assert list(frame.columns) == COLUMNS and len(frame) == 0
    assert a.get_current_bar("HUBC") is None


def test_interval_close_merge_and_late_tick():
    a = BarAggregator(15)
    assert a.add_tick(tick(ts=at(10, 7), price=10.0, volume=100)) is None
    assert a.add_tick(tick(ts=at(10, 14, 59, 900000), price=12.5, volume=0)) is None
    assert a.add_tick(tick(ts=at(10, 10), price=9.0, volume=50)) is None
    closed = a.add_tick(tick(ts=at(10, 15), price=11.0, volume=7))
    assert closed == AggregatedBar("OGDC", at(10, 0), 10.0, 12.5, 9.0, 9.0, 150, 3)
    # a late tick joins the open bar: close, volume and trades change, nothing reopens
    assert a.add_tick(tick(ts=at(10, 14), price=8.0, volume=3)) is None
    assert a.get_current_bar("OGDC") == {"ts": at(10, 15), "open": 11.0, "high": 11.0, "low": 8.0,
                                         "close": 8.0, "volume": 10, "trades": 2}
    assert list(a._bar_history["OGDC"]) == [closed]


def test_gap_makes_no_empty_bars():
    a = BarAggregator(15)
    a.add_tick(tick(ts=at(10, 1)))
    closed = a.add_tick(tick(ts=at(11, 40)))
    assert closed.timestamp == at(10, 0)
    assert a.get_current_bar("OGDC")["ts"] == at(11, 30)
    assert len(a._bar_history["OGDC"]) == 1


def test_symbols_keep_their_case():
    a = BarAggregator()
    a.add_tick(tick("ogdc", price=1.0))
    a.add_tick(tick("OGDC", price=2.0))
    assert a.get_current_bar("ogdc")["close"] == 1.0 and a.get_current_bar("OGDC")["close"] == 2.0


def test_open_bar_is_the_live_dict():
    a = BarAggregator(15)
    a.add_tick(tick(ts=at(10, 1), price=10.0))
    live = a.get_current_bar("OGDC")
    a.add_tick(tick(ts=at(10, 2), price=11.0))
    assert live["close"] == 11.0 and live is a.get_current_bar("OGDC") and live is a._current_bars["OGDC"]
    a.add_tick(tick(ts=at(10, 20), price=12.0))
    assert live["close"] == 11.0 and a.get_current_bar("OGDC") is not live


def test_changes_made_by_callers_are_honoured():
    a = BarAggregator(15)
    a.add_tick(tick(ts=at(10, 1), price=10.0, volume=1))
    live = a.get_current_bar("OGDC")
    live["high"] = 50.0
    live["volume"] = 1000
    a.add_tick(tick(ts=at(10, 2), price=20.0, volume=1))
    assert (live["high"], live["volume"], live["trades"]) == (50.0, 1001, 2)
    live["ts"] = at(10, 30)  # the bar now starts later: a 10:20 tick is late
    assert a.add_tick(tick(ts=at(10, 20), price=5.0)) is None and live["low"] == 5.0
    del a._current_bars["OGDC"]
    assert a.add_tick(tick(ts=at(10, 21), price=7.0)) is None
    assert a.get_current_bar("OGDC")["open"] == 7.0
    a._bar_history.clear()
    closed = a.add_tick(tick(ts=at(10, 50), price=8.0))
    assert closed.open == 7.0 and list(a._bar_history["OGDC"]) == [closed]


def test_tick_values_merge_as_python_values_do():
    a = BarAggregator(15)
    a.add_tick(tick(ts=at(10, 1), price=10, volume=2 ** 70))
    a.add_tick(tick(ts=at(10, 2), price=10.5, volume=1))
    a.add_tick(tick(ts=at(10, 3), price=float("nan"), volume=1))
    bar = a.get_current_bar("OGDC")
    assert bar["volume"] == 2 ** 70 + 2 and bar["high"] == 10.5 and bar["trades"] == 3
    assert bar["close"] != bar["close"]
    with pytest.raises(TypeError):
        a.add_tick(tick(ts=at(10, 4), price="11"))


def test_bad_ticks_fail_after_the_history_step():
    a = BarAggregator()
    with pytest.raises(TypeError, match=r"Argument 'symbol' has incorrect type \(expected str, got int\)"):
        a.add_tick(tick(sym=7))
    assert 7 in a._bar_history and a._current_bars == {}

    class Sub(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Sub"):
        a.add_tick(tick(sym=Sub("X")))
    with pytest.raises(AttributeError):
        a.add_tick(object())
    a.add_tick(tick(ts=at(10, 1)))
    with pytest.raises(TypeError):  # naive against aware
        a.add_tick(tick(ts=datetime(2024, 5, 6, 10, 30)))


def test_any_object_with_the_four_fields_is_a_tick():
    class Quote:
        def __init__(self, price, ts):
            self.symbol, self.price, self.volume, self.timestamp = "OGDC", price, 5, ts

    a = BarAggregator(5)
    a.add_tick(Quote(1.0, at(10, 1)))
    closed = a.add_tick(Quote(2.0, at(10, 6)))
    assert closed == AggregatedBar("OGDC", at(10, 0), 1.0, 1.0, 1.0, 1.0, 5, 1)


def test_add_tick_call_errors():
    a = BarAggregator()
    assert a.add_tick(tick=tick()) is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tick'"):
        a.add_tick()
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        a.add_tick(tick(), tick())
    with pytest.raises(TypeError, match="unexpected keyword argument 'tik'"):
        a.add_tick(tik=tick())


# ---------------------------------------------------------------- history


def bars_for(a, n, sym="OGDC", start=at(10, 0)):
    closed = []
    for k in range(n + 1):
        b = a.add_tick(tick(sym, ts=start + timedelta(minutes=15 * k), price=10.0 + k, volume=k))
        if b:
            closed.append(b)
    return closed


def test_history_is_bounded():
    a = BarAggregator(15, max_history=3)
    closed = bars_for(a, 5)
    assert list(a._bar_history["OGDC"]) == closed[-3:]
    z = BarAggregator(15, max_history=0)
    closed = bars_for(z, 5)
    assert len(closed) == 5 and len(z._bar_history["OGDC"]) == 0
    assert list(z.get_history("OGDC").columns) == COLUMNS and z.get_history("OGDC").empty


def test_max_history_change_applies_to_new_histories_only():
    a = BarAggregator(15, max_history=2)
    bars_for(a, 1, "A")
    a.max_history = 4
    bars_for(a, 1, "B")
    assert a._bar_history["A"].maxlen == 2 and a._bar_history["B"].maxlen == 4


@pytest.mark.parametrize("bars, rows", [(None, 5), (0, 5), (2, 2), (10, 5), (2.9, 2), (-2, 5)])
def test_history_frame(bars, rows):
    a = BarAggregator(15)
    closed = bars_for(a, 5)
    frame = a.get_history("OGDC", bars)
    assert list(frame.columns) == COLUMNS and list(frame.index) == list(range(rows))
    assert list(frame["open"]) == [b.open for b in closed[-rows:]]
    assert list(frame["timestamp"]) == [b.timestamp for b in closed[-rows:]]
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    assert frame["volume"].dtype == "int64" and frame["close"].dtype == "float64"
    pd.testing.assert_frame_equal(frame, PyBarAggregator.get_history(a, "OGDC", bars and int(bars)))


def test_history_frame_is_a_snapshot():
    a = BarAggregator(15)
    bars_for(a, 2)
    frame = a.get_history("OGDC")
    bars_for(a, 2, start=at(12, 0))
    assert len(frame) == 2 and len(a.get_history("OGDC")) == 5


def test_history_argument_errors():
    a = BarAggregator()
    with pytest.raises(TypeError, match=r"Argument 'symbol' has incorrect type \(expected str, got bytes\)"):
        a.get_history(b"OGDC")
    with pytest.raises(TypeError, match="Argument 'bars'"):
        a.get_history("OGDC", "2")
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        a.get_current_bar(None)


# ---------------------------------------------------------------- seeding


def test_seeding(caplog):
    a = BarAggregator(15)
    live = bars_for(a, 1)
    seeded = [AggregatedBar("OGDC", at(9, 0), 1.0, 2.0, 0.5, 1.5, 10),
              AggregatedBar("OGDC", at(8, 0), 3.0, 4.0, 2.5, 3.5, 20, 7)]
    open_bar = a.get_current_bar("OGDC")
    with caplog.at_level(logging.INFO, logger="talvex.data.candlesmith"):
        assert a.seed_history("ogdc", seeded) is None
        a.seed_history("hubc", [])
    assert [r.getMessage() for r in caplog.records] == ["Seeded 2 historical bars for OGDC"]
    assert list(a._bar_history["OGDC"]) == live + seeded
    assert "HUBC" not in a._bar_history and "hubc" not in a._bar_history
    assert a.get_current_bar("OGDC") is open_bar
    assert list(a.get_history("OGDC")["open"]) == [10.0, 1.0, 3.0]


def test_seeding_is_bounded_and_unchecked(caplog):
    a = BarAggregator(max_history=2)
    odd = [AggregatedBar("X", at(9, k), k, k, k, k, k) for k in range(3)]
    with caplog.at_level(logging.INFO, logger="talvex.data.candlesmith"):
        a.seed_history("x", odd)
    assert caplog.records[-1].getMessage() == "Seeded 3 historical bars for X"
    assert list(a._bar_history["X"]) == odd[1:]
    frame = a.get_history("X")
    assert list(frame["volume"]) == [1, 2] and frame["open"].dtype == "int64"


@pytest.mark.parametrize("symbol, bars, name, expected", [
    (1, [], "symbol", "str"), ("X", (), "bars", "list"), ("X", None, "bars", "list"),
])
def test_seeding_argument_errors(symbol, bars, name, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected {expected}"):
        BarAggregator().seed_history(symbol, bars)


# ---------------------------------------------------------------- forced close


def test_force_close_all_bars():
    a = BarAggregator(15)
    assert a.force_close_all_bars() == []
    a.add_tick(tick("B", ts=at(10, 1), price=2.0))
    a.add_tick(tick("A", ts=at(10, 2), price=1.0))
    a.add_tick(tick("B", ts=at(10, 20), price=3.0))  # replaced bar keeps its place
    closed = a.force_close_all_bars()
    assert [(b.symbol, b.timestamp) for b in closed] == [("B", at(10, 15)), ("A", at(10, 0))]
    assert a._current_bars == {} and a.get_current_bar("A") is None
    assert list(a._bar_history["A"]) == [closed[1]]
    # a tick in the same interval opens a fresh bar: two bars with one start
    a.add_tick(tick("A", ts=at(10, 3), price=5.0))
    assert a.add_tick(tick("A", ts=at(10, 16))).timestamp == at(10, 0)
    assert [b.timestamp for b in a._bar_history["A"]] == [at(10, 0), at(10, 0)]


def test_bar_close_debug_line(caplog):
    a = BarAggregator(15)
    with caplog.at_level(logging.DEBUG, logger="talvex.data.candlesmith"):
        a.add_tick(tick(ts=at(10, 15), price=10.0, volume=100))
        a.add_tick(tick(ts=at(10, 16), price=12.345, volume=50))
        a.add_tick(tick(ts=at(10, 30)))
    assert caplog.records[-1].levelno == logging.DEBUG
    assert caplog.records[-1].getMessage() == (
        "Bar closed: OGDC @ 2024-05-06 10:15:00+00:00 | O:10.00 H:12.35 L:10.00 C:12.35 V:150")


# ---------------------------------------------------------------- against the plain rules


@pytest.mark.parametrize("interval, zone", [(1, UTC), (7, UTC), (15, ZoneInfo("Asia/Karachi")), (45, None)])
def test_random_streams_match_the_plain_rules(interval, zone):
    rng = random.Random(interval)
    ours, ref = BarAggregator(interval, 20), PyBarAggregator(interval, 20)
    t0 = datetime(2024, 5, 6, 9, 30, tzinfo=zone)
    for i in range(4000):
        late = rng.random() < 0.05
        ts = t0 + timedelta(seconds=i * 7 - (900 if late else 0) + rng.random())
        t = tick(rng.choice(["A", "B", "c"]), ts=ts, price=round(rng.uniform(90, 110), 2),
                 volume=rng.choice([0, 1, 100, 5000]))
        assert ours.add_tick(t) == ref.add_tick(t)
        if i % 997 == 0:
            assert ours.force_close_all_bars() == ref.force_close_all_bars()
    assert ours._current_bars == ref._current_bars
    for sym in ["A", "B", "c"]:
        assert list(ours._bar_history[sym]) == list(ref._bar_history[sym])
        pd.testing.assert_frame_equal(ours.get_history(sym, 7), ref.get_history(sym, 7))


# ---------------------------------------------------------------- Python behaviour


def test_subclass_steps_are_used():
    class Minutes(BarAggregator):
        def _align_to_interval(self, ts):
            return ts.replace(second=0, microsecond=0)

        def _close_bar(self, symbol):
            bar = super()._close_bar(symbol)
            bar.trades = -1
            return bar

    a = Minutes(15)
    a.add_tick(tick(ts=at(10, 1)))
    assert a.add_tick(tick(ts=at(10, 1, 30))) is None
    assert a.add_tick(tick(ts=at(10, 2))).trades == -1
    a.note = "attributes can be set"
    assert a.note == "attributes can be set"


def test_replaced_bar_class_is_used(monkeypatch):
    made = []

    def factory(**kw):
        made.append(kw)
        return AggregatedBar(**kw)

    monkeypatch.setattr(candlesmith, "AggregatedBar", factory)
    a = BarAggregator(15)
    a.add_tick(tick(ts=at(10, 1)))
    a.add_tick(tick(ts=at(10, 16)))
    assert list(made[0]) == ["symbol", "timestamp", "open", "high", "low", "close", "volume", "trades"]


def test_aggregator_in_a_cycle_is_collected():
    a = BarAggregator()
    a.add_tick(tick())
    a.get_current_bar("OGDC")["owner"] = a
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None
