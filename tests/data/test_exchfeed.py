import datetime as dt
import random

import pytest

from talvex.data import exchfeed
from talvex.data.exchfeed import PSXDataProvider
from talvex.data.provider import BaseDataProvider


def test_starting_prices_and_bounds():
    p = PSXDataProvider()
    assert isinstance(p, BaseDataProvider)
    assert p.last_prices == {"OGDC": 95.5}
    q = p.get_quote("OGDC")
    assert 95.0 <= q["last_price"] <= 96.0
    assert set(q) == {"symbol", "last_price", "bid", "ask", "timestamp"}
    assert dt.datetime.fromisoformat(q["timestamp"]).utcoffset() == dt.timedelta(0)
    assert q["timestamp"].endswith("+00:00")
    low = p.get_quote("ogdc")["last_price"]
    assert 99.5 <= low <= 100.5 and set(p.last_prices) == {"OGDC", "ogdc"}


def test_price_floor(monkeypatch):
    p = PSXDataProvider()
    p.last_prices["X"] = 1.2
    monkeypatch.setattr(random, "uniform", lambda a, b: -0.4)
    assert p.get_quote("X")["last_price"] == 1.0
    for _ in range(3):
        assert p.get_quote("X")["last_price"] == 1.0


def test_bid_ask_spread():
    p = PSXDataProvider()
    for _ in range(200):
        q = p.get_quote("HBL")
        assert q["bid"] < q["last_price"] < q["ask"]
        assert q["ask"] - q["bid"] == pytest.approx(0.001 * q["last_price"])


def test_seeding_repeats_the_walk():
    random.seed(7)
    a = [PSXDataProvider().get_quote("OGDC")["last_price"] for _ in range(1)]
    random.seed(7)
    b = [PSXDataProvider().get_quote("OGDC")["last_price"] for _ in range(1)]
    random.seed(7)
    assert a == b == [max(95.5 + random.uniform(-0.5, 0.5), 1.0)]


def test_history():
    p = PSXDataProvider()
    q = p.get_quote("OGDC")["last_price"]
    rows = p.get_history("OGDC", start_date=dt.datetime(2000, 1, 1), end_date="whatever")
    assert len(rows) == 100 and p.last_prices["OGDC"] == q
    today = dt.datetime.now(dt.timezone.utc).date()
    for r in rows:
        assert list(r) == ["date", "open", "high", "low", "close", "volume"]
        assert r["date"] == today and r["open"] == r["close"]
        assert r["high"] == r["open"] * 1.01 and r["low"] == r["open"] * 0.99
        assert 0.98 * q <= r["open"] <= 1.02 * q
        assert isinstance(r["volume"], int) and 100000 <= r["volume"] <= 1000000
    assert len({r["open"] for r in rows}) > 1
    with pytest.raises(TypeError) as e:
        p.get_history("OGDC", start=None)
    assert str(e.value) == "PSXDataProvider.get_history() got an unexpected keyword argument 'start'"


def test_get_bars():
    p = PSXDataProvider()
    assert p.get_bars("OGDC") is None
    assert p.get_bars("OGDC", "5min", 2.5) is None
    assert p.get_bars("OGDC", limit=10**30) is None  # any int, as int() takes it
    with pytest.raises(TypeError, match="Argument 'limit' has incorrect type"):
        p.get_bars("OGDC", limit="10")
    with pytest.raises(TypeError, match="Argument 'timeframe' has incorrect type"):
        p.get_bars("OGDC", timeframe=None)
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        p.get_quote(None)


def test_instances_walk_independently():
    a, b = PSXDataProvider(), PSXDataProvider()
    a.get_quote("OGDC")
    assert b.last_prices == {"OGDC": 95.5}
    assert exchfeed.PSXDataProvider.__module__ == "talvex.data.exchfeed"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.get_quote(), "PSXDataProvider.get_quote() missing 1 required positional argument: 'symbol'"),
        (lambda p: p.get_bars("X", "1min", 1, 2),
         "PSXDataProvider.get_bars() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda p: PSXDataProvider(1), "PSXDataProvider.__init__() takes 1 positional argument but 2 were given"),
    ],
)
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(PSXDataProvider())
    assert str(e.value) == message
