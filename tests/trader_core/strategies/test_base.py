"""talvex.trader_core.strategies.base and the strategies package."""

import importlib
from types import SimpleNamespace

import pandas as pd
import pytest

import talvex.trader_core.strategies as strategies
from talvex.trader_core.strategies.base import BaseStrategy

BUILTINS = {
    "SMAMomentumStrategy": "momentum",
    "DualSMAMomentumStrategy": "momentum",
    "RSIMomentumStrategy": "momentum",
    "MACDCrossoverStrategy": "momentum",
    "BollingerMeanReversionStrategy": "snapback",
    "VWAPReversionStrategy": "snapback",
}


class LastMark(BaseStrategy):
    """Marks every row with the given value."""

    def __init__(self, mark):  # never runs BaseStrategy.__init__
        self.mark = mark

    def generate_signals(self, historical_data):
        df = historical_data.copy()
        df["signal"] = self.mark
        return df


@pytest.mark.parametrize("mark,answer", [(1, "BUY"), (-1, "SELL"), (0, "HOLD"), (float("nan"), "HOLD"), (2, "HOLD")])
def test_generate_signal_maps_the_last_mark(mark, answer):
    frame = pd.DataFrame({"ts": [1, 2], "price": [10.0, 11.0], "volume": [5, 6]})
    assert LastMark(mark).generate_signal("OGDC", frame) == answer


def test_generate_signal_without_rows_or_marks_holds():
    assert LastMark(1).generate_signal("OGDC", pd.DataFrame({"price": []})) == "HOLD"

    class NoSignalColumn(BaseStrategy):
        def generate_signals(self, historical_data):
            return historical_data

    assert NoSignalColumn().generate_signal("OGDC", pd.DataFrame({"price": [1.0]})) == "HOLD"


def test_operations_work_without_the_base_initialiser():
    s = object.__new__(LastMark)  # no initialiser at all
    assert s.get_orders() == [] and s.clear_orders() is None
    assert s.get_name() == "LastMark"
    s.name = "probe"
    assert s.get_name() == "probe"
    s.name = 42
    assert s.get_name() == "LastMark"
    with pytest.raises(NotImplementedError):
        BaseStrategy().generate_signals(pd.DataFrame())


def test_queued_orders_are_returned_and_cleared():
    s = LastMark(0)
    s._orders = [{"symbol": "ogdc", "side": "BUY", "quantity": 10}]
    orders = s.get_orders()
    assert orders == [{"symbol": "ogdc", "side": "BUY", "quantity": 10}] and orders is not s._orders
    s.clear_orders()
    assert s.get_orders() == []


def test_engine_probed_attributes_are_not_declared():
    # the engine tests for these by presence, so the base must not supply them
    s = object.__new__(BaseStrategy)
    for attr in ("symbols", "name"):
        assert not hasattr(s, attr)
    assert BaseStrategy(name="x").name == "x"


def _bars(closes):
    return pd.DataFrame({"timestamp": pd.date_range("2026-01-05 05:00", periods=len(closes), freq="1min", tz="UTC"),
                         "open": closes, "high": closes, "low": closes, "close": closes,
                         "volume": [1000] * len(closes)})


def test_bar_close_marks_become_long_only_orders():
    # marks on successive bar closes: a buy opens, repeated buys add nothing,
    # a sell closes what was bought, a sell while flat shorts nothing
    s = object.__new__(LastMark)  # no initialiser ran, as for the built-ins
    script = [(1, 250.0), (1, 251.0), (0, 252.0), (-1, 253.0), (-1, 254.0), (1, 0.0), (1, 3.0e6)]
    placed = []
    for mark, close in script:
        s.mark = mark
        s.on_data({"ogdc": _bars([close])})
        placed.append(s.get_orders())
        s.clear_orders()
    assert placed == [[{"symbol": "OGDC", "side": "BUY", "quantity": 400}], [], [],
                      [{"symbol": "OGDC", "side": "SELL", "quantity": 400}], [], [],
                      [{"symbol": "OGDC", "side": "BUY", "quantity": 1}]]
    s.order_notional = 1000.0
    s.mark = -1
    s.on_data({"OGDC": _bars([10.0])})
    s.mark = 1
    s.on_data({"HUBC": _bars([10.0])})
    assert s.get_orders() == [{"symbol": "OGDC", "side": "SELL", "quantity": 1},
                              {"symbol": "HUBC", "side": "BUY", "quantity": 100}]


class Held:
    """A portfolio service stand-in: get_summary() lists the held quantities."""

    def __init__(self, **held):
        self.held = held
        self.asked = 0

    def get_summary(self):
        self.asked += 1
        return SimpleNamespace(positions=[{"symbol": s, "qty": q, "avg_cost": 1.0} for s, q in self.held.items()])


def test_bar_close_marks_follow_the_portfolio_service():
    s = object.__new__(LastMark)
    service = Held(OGDC=37, HUBC=-5)
    s.set_portfolio_service(service)
    s.mark = 0
    s.on_data({"OGDC": _bars([250.0])})
    assert service.asked == 0  # no mark, no look-up
    placed = []
    for mark, symbol in [(1, "ogdc"), (-1, "ogdc"), (1, "HUBC"), (-1, "HUBC"), (1, "PPL"), (-1, "PPL")]:
        s.mark = mark
        s.on_data({symbol: _bars([250.0])})
        placed.append(s.get_orders())
        s.clear_orders()
    # the held 37 are sold whatever was ordered before; a short or nothing held is never sold;
    # a buy only where nothing is held
    assert placed == [[], [{"symbol": "OGDC", "side": "SELL", "quantity": 37}], [], [],
                      [{"symbol": "PPL", "side": "BUY", "quantity": 400}], []]
    s.set_portfolio_service(None)  # back to counting its own orders
    s.mark = 1
    s.on_data({"LUCK": _bars([1000.0])})
    s.mark = -1
    s.on_data({"LUCK": _bars([1000.0])})
    assert s.get_orders() == [{"symbol": "LUCK", "side": "BUY", "quantity": 100},
                              {"symbol": "LUCK", "side": "SELL", "quantity": 100}]


def test_package_exports_the_builtins_lazily():
    assert strategies.BaseStrategy is BaseStrategy
    assert set(strategies.__all__) == {"BaseStrategy", *BUILTINS}
    for name, module in BUILTINS.items():
        cls = getattr(strategies, name)
        assert cls is getattr(importlib.import_module(f"talvex.trader_core.strategies.{module}"), name)
        assert issubclass(cls, BaseStrategy)
    from talvex.trader_core.strategies import VWAPReversionStrategy  # noqa: F401

    assert set(BUILTINS) <= set(dir(strategies))
    with pytest.raises(AttributeError):
        strategies.NoSuchStrategy
