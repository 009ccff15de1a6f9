"""talvex.strategy: the base class of user strategies."""

import abc
import copy
import datetime as dt
import math

import pytest

import talvex.strategy as strategy_module
from talvex.strategy import Strategy

NO_ENGINE = (
    "{}() requires engine context. This method can only be called when the strategy is running in a "
    "TradingEngine. For standalone scripts, use client.place_manual_order() instead."
)


class FixedClock(dt.datetime):
    """datetime whose now() is set by the test (naive local time)."""

    current = dt.datetime(2025, 3, 10, 10, 0, 0)

    @classmethod
    def now(cls, tz=None):
        return cls.current


@pytest.fixture
def clock(monkeypatch):
    monkeypatch.setattr(strategy_module, "datetime", FixedClock)
    FixedClock.current = dt.datetime(2025, 3, 10, 10, 0, 0)
    return FixedClock


class FakeEngine:
    """Records execute_immediate calls and answers a fixed result."""

    def __init__(self, result=...):
        self.calls = []
        self.result = {"success": True, "quantity": 1} if result is ... else result

    def execute_immediate(self, symbol, side, quantity, price=None):
        self.calls.append({"symbol": symbol, "side": side, "quantity": quantity, "price": price})
        return self.result


# ---------------------------------------------------------------- class and construction


def test_class_shape():
    assert strategy_module.__all__ == ["Strategy"]
    assert Strategy.__bases__ == (abc.ABC,)
    assert isinstance(Strategy, abc.ABCMeta) and not Strategy.__abstractmethods__
    assert Strategy.__module__ == "talvex.strategy" and Strategy.__qualname__ == "Strategy"
    s = Strategy()
    assert list(vars(s)) == ["symbols", "config", "_orders", "_context", "_position_metadata", "_engine"]
    assert (s.symbols, s.config, s.get_orders(), s.get_context(), s.position_metadata, s._engine) == (
        [], {}, [], None, {}, None)
    assert s.on_start() is None and s.on_data({}) is None and s.on_end() is None


def test_construction_keeps_non_empty_arguments_and_replaces_empty_ones():
    symbols, config = ["ogdc", "hubc"], {"k": 1}
    s = Strategy(symbols, config)
    assert s.symbols is symbols and s.config is config and s.symbols == ["ogdc", "hubc"]
    empty_list, empty_dict = [], {}
    t = Strategy(symbols=empty_list, config=empty_dict)
    assert t.symbols == [] and t.symbols is not empty_list and t.config is not empty_dict
    # Two default-built strategies never share state.
    a, b = Strategy(), Strategy()
    a.buy("X", 1)
    assert a.symbols is not b.symbols and b.get_orders() == []


class ListKind(list):
    pass


class DictKind(dict):
    pass


@pytest.mark.parametrize(
    "kwargs,name",
    [
        ({"symbols": ("OGDC",)}, "symbols"),
        ({"symbols": ListKind(["OGDC"])}, "symbols"),
        ({"symbols": "OGDC"}, "symbols"),
        ({"config": DictKind()}, "config"),
        ({"config": []}, "config"),
    ],
)
def test_construction_refuses_other_kinds(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        Strategy(**kwargs)


def test_calls_are_bound_like_python():
    with pytest.raises(TypeError, match=r"Strategy.__init__\(\) takes from 1 to 3 positional arguments but 4 were"):
        Strategy([], {}, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'sym'"):
        Strategy(sym=[])
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'quantity'"):
        Strategy().buy("OGDC")


def test_user_subclass_with_own_init_attributes_and_super_calls():
    class Mine(Strategy):
        def __init__(self, symbols=None, threshold=2.5):
            super().__init__(symbols=symbols, config={"threshold": threshold})
            self.threshold = threshold
            self.seen = []

        def on_data(self, data):
            super().on_data(data)
            self.seen.append(sorted(data))
            for symbol in data:
                self.buy(symbol, 10)

        def get_orders(self):
            return super().get_orders()[-1:]

    m = Mine(["ogdc"], threshold=3.0)
    assert isinstance(m, Strategy) and m.threshold == 3.0 and m.config == {"threshold": 3.0}
    m.on_data({"ogdc": None, "hubc": None})
    assert m.seen == [["hubc", "ogdc"]]
    assert m.get_orders() == [{"symbol": "HUBC", "side": "BUY", "quantity": 10}]
    with pytest.raises(TypeError, match="Argument 'data'"):
        m.on_data([])
    # The base's properties are overridable like any Python property.
    class Fixed(Strategy):
        @property
        def positions(self):
            return {"OGDC": {"avg_cost": 50.0, "current_price": 55.0}}

    assert Fixed().get_position_pnl_pct("OGDC") == pytest.approx(10.0)
    c = copy.deepcopy(m)
    assert c.seen == m.seen and c.seen is not m.seen


# ---------------------------------------------------------------- order queue


def test_buy_and_sell_queue_order_records():
    s = Strategy()
    s.buy("ogdc", 100)
    s.sell("HUBC", 10.9)
    s.buy("", 0)
    s.sell("x", -5)
    s.buy("y", True)
    assert s.get_orders() == [
        {"symbol": "OGDC", "side": "BUY", "quantity": 100},
        {"symbol": "HUBC", "side": "SELL", "quantity": 10},
        {"symbol": "", "side": "BUY", "quantity": 0},
        {"symbol": "X", "side": "SELL", "quantity": -5},
        {"symbol": "Y", "side": "BUY", "quantity": 1},
    ]
    assert list(s.get_orders()[0]) == ["symbol", "side", "quantity"]
    assert all(type(o["quantity"]) is int for o in s.get_orders())
    # Any text is a symbol, one holding an undecodable byte (a lone surrogate) included.
    odd = "ogdc\udcff"
    s.clear_orders()
    s.buy(odd, 1)
    s.update_position_metadata(odd, {"note": 1})
    assert s.get_orders() == [{"symbol": odd.upper(), "side": "BUY", "quantity": 1}]
    assert s.position_metadata[odd] == {"note": 1} and s.get_position_hold_days(odd) is None


@pytest.mark.parametrize(
    "symbol,quantity,error,text",
    [
        ("OGDC", "100", TypeError, "Argument 'quantity' has incorrect type"),
        ("OGDC", None, TypeError, "Argument 'quantity' has incorrect type"),
        ("OGDC", math.nan, ValueError, "NaN"),
        ("OGDC", math.inf, OverflowError, "infinity"),
        (b"OGDC", 1, TypeError, "Argument 'symbol' has incorrect type"),
        (None, "1", TypeError, "Argument 'quantity'"),  # quantity is checked first
    ],
)
def test_queueing_refuses_bad_arguments_and_queues_nothing(symbol, quantity, error, text):
    s = Strategy()
    for op in (s.buy, s.sell):
        with pytest.raises(error, match=text):
            op(symbol, quantity)
    assert s.get_orders() == []


def test_get_orders_copies_the_list_and_clear_empties_in_place():
    s = Strategy()
    s.buy("A", 1)
    first, second = s.get_orders(), s.get_orders()
    assert first == second and first is not second and first[0] is second[0]
    first.append("junk")
    assert len(s.get_orders()) == 1
    queue = s._orders
    s.clear_orders()
    assert s.get_orders() == [] and s._orders is queue
    assert second == [{"symbol": "A", "side": "BUY", "quantity": 1}]


# ---------------------------------------------------------------- context views


def test_views_before_any_context_and_with_an_empty_one():
    s = Strategy()
    for _ in range(2):
        assert s.portfolio == {"cash": 0.0, "equity": 0.0, "unrealized_pnl": 0.0, "realized_pnl": 0.0,
                               "last_updated": None}
        assert s.positions == {} and s.current_prices == {} and s.trades == []
        s.update_position_metadata("OGDC", {"note": 1})
        ctx = {}
        s.set_context(ctx)
        assert s.get_context() is ctx
        assert s.position_metadata == {"OGDC": {"note": 1}}  # no "positions": left untouched
    # Each read builds a new default object.
    assert s.portfolio is not s.portfolio and s.positions is not s.positions


def test_views_read_the_context_by_reference():
    prices, trades = {"OGDC": 101.5}, [{"id": 1}]
    summary = {"cash": 5.0, "equity": 7.5, "last_updated": "2025-03-10T10:00:00"}
    positions = {"OGDC": {"qty": 3}}
    s = Strategy()
    s.set_context({"portfolio_summary": summary, "current_prices": prices, "trades": trades,
                   "positions": positions})
    assert s.portfolio == {"cash": 5.0, "equity": 7.5, "unrealized_pnl": 0.0, "realized_pnl": 0.0,
                           "last_updated": "2025-03-10T10:00:00"}
    assert s.portfolio is not summary
    assert s.current_prices is prices and s.trades is trades and s.positions is positions
    s.set_context({"current_prices": None, "trades": None, "other": 1})
    assert s.current_prices is None and s.trades is None and s.positions == {}
    # A derived kind of dictionary is still a dictionary: the summary is only read.
    s.set_context({"portfolio_summary": DictKind(cash=2.5)})
    assert s.portfolio["cash"] == 2.5 and s.portfolio["equity"] == 0.0


def test_list_form_positions():
    s = Strategy()
    s.set_context({"positions": [
        {"symbol": "OGDC", "qty": 10, "avg_cost": 100.0, "market_value": 1100.0, "current_price": 110.0,
         "extra": "dropped"},
        {"qty": 5},
        {"symbol": "", "qty": 5},
        "not a position",
        {"symbol": "HUBC", "qty": 1},
        {"symbol": "HUBC", "qty": 2, "avg_cost": 50.0},
        {"symbol": "PSO"},
    ]})
    assert s.positions == {
        "OGDC": {"qty": 10, "avg_cost": 100.0, "market_value": 1100.0, "current_price": 110.0},
        "HUBC": {"qty": 2, "avg_cost": 50.0, "market_value": 0.0, "current_price": 0.0},
        "PSO": {"qty": 0, "avg_cost": 0.0, "market_value": 0.0, "current_price": 0.0},
    }
    for other in ((), "x", 5, []):
        s.set_context({"positions": other})
        assert s.positions == {}


@pytest.mark.parametrize(
    "context,view",
    [
        ({"portfolio_summary": [1]}, "portfolio"),
        ({"current_prices": [1]}, "current_prices"),
        ({"trades": {"a": 1}}, "trades"),
        ({"trades": (1,)}, "trades"),
        ({"positions": DictKind(OGDC={})}, "positions"),
    ],
)
def test_context_of_a_wrong_shape_fails_in_its_view(context, view):
    s = Strategy()
    s._context = context
    with pytest.raises(TypeError):
        getattr(s, view)


def test_views_are_read_only():
    s = Strategy()
    for name in ("portfolio", "positions", "current_prices", "trades", "position_metadata"):
        with pytest.raises(AttributeError):
            setattr(s, name, {})


# ---------------------------------------------------------------- position metadata


def test_metadata_follows_the_positions(clock):
    s = Strategy()
    s.set_context({"positions": [{"symbol": "OGDC", "avg_cost": 100.0}, {"symbol": "HUBC"}]})
    assert s.position_metadata == {
        "OGDC": {"buy_date": dt.datetime(2025, 3, 10, 10, 0), "buy_price": 100.0},
        "HUBC": {"buy_date": dt.datetime(2025, 3, 10, 10, 0), "buy_price": 0.0},
    }
    live = s.position_metadata
    assert live is s.position_metadata
    live["OGDC"]["stop"] = 90.0
    clock.current = dt.datetime(2025, 3, 17, 11, 0)
    s.update_position_metadata("PSO", {"note": "no position"})
    # A position held again keeps its first buy date and price, even at a new cost.
    s.set_context({"positions": [{"symbol": "OGDC", "avg_cost": 120.0}]})
    assert s.position_metadata == {
        "OGDC": {"buy_date": dt.datetime(2025, 3, 10, 10, 0), "buy_price": 100.0, "stop": 90.0}}
    assert s.get_position_hold_days("OGDC") == 7
    s.set_context({"current_prices": {}})  # no "positions": untouched
    assert "OGDC" in s.position_metadata
    s.set_context({"positions": []})
    assert s.position_metadata == {} and live is s.position_metadata


def test_metadata_step_failure_keeps_the_stored_context(clock):
    s = Strategy()
    ctx = {"positions": {"A": {"avg_cost": 1.0}, "B": 5}}
    with pytest.raises(AttributeError):
        s.set_context(ctx)
    assert s.get_context() is ctx and list(s.position_metadata) == ["A"]


@pytest.mark.parametrize(
    "buy_date,now,days",
    [
        (dt.datetime(2025, 3, 10, 10, 0), dt.datetime(2025, 3, 10, 23, 0), 0),
        (dt.datetime(2025, 3, 10, 10, 0), dt.datetime(2025, 3, 12, 9, 0), 1),
        (dt.datetime(2025, 3, 10, 10, 0), dt.datetime(2025, 3, 17, 10, 0), 7),
        ("2025-03-03T10:00:00", dt.datetime(2025, 3, 10, 10, 0), 7),
        ("2025-03-03", dt.datetime(2025, 3, 10, 10, 0), 7),
        (dt.datetime(2025, 3, 11, 10, 0), dt.datetime(2025, 3, 10, 10, 0), -1),
        ("", dt.datetime(2025, 3, 10), None),
        (None, dt.datetime(2025, 3, 10), None),
    ],
)
def test_hold_days(clock, buy_date, now, days):
    s = Strategy()
    s.update_position_metadata("OGDC", {"buy_date": buy_date})
    clock.current = now
    assert s.get_position_hold_days("OGDC") == days


def test_hold_days_errors_and_exact_lookup(clock):
    s = Strategy()
    s.set_context({"positions": [{"symbol": "OGDC", "avg_cost": 1.0}]})
    assert s.get_position_hold_days("ogdc") is None and s.get_position_hold_days("HUBC") is None
    assert s.get_position_hold_days("OGDC") == 0
    s.update_position_metadata("OGDC", {"buy_date": "last tuesday"})
    with pytest.raises(ValueError):
        s.get_position_hold_days("OGDC")
    s.update_position_metadata("OGDC", {"buy_date": "2025-03-01T10:00:00+05:00"})
    with pytest.raises(TypeError):
        s.get_position_hold_days("OGDC")
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        s.get_position_hold_days(1)
    with pytest.raises(TypeError, match="Argument 'metadata'"):
        s.update_position_metadata("OGDC", [("a", 1)])


def test_pnl_pct():
    s = Strategy()
    s.set_context({"positions": [
        {"symbol": "OGDC", "avg_cost": 100.0, "current_price": 110.0},
        {"symbol": "HUBC", "avg_cost": 0.0, "current_price": 5.0},
        {"symbol": "PSO", "avg_cost": 50},
        {"symbol": "LUCK", "avg_cost": 4, "current_price": 5},
    ]})
    assert s.get_position_pnl_pct("OGDC") == pytest.approx(10.0)
    assert s.get_position_pnl_pct("HUBC") is None
    assert s.get_position_pnl_pct("PSO") == -100.0
    assert s.get_position_pnl_pct("ogdc") is None and s.get_position_pnl_pct("MISSING") is None
    assert type(s.get_position_pnl_pct("LUCK")) is float and s.get_position_pnl_pct("LUCK") == 25.0
    s.set_context({"positions": {"OGDC": {"avg_cost": 1.0}}})
    with pytest.raises(KeyError):
        s.get_position_pnl_pct("OGDC")


# ---------------------------------------------------------------- immediate orders


def test_immediate_orders_without_engine():
    s = Strategy()
    with pytest.raises(RuntimeError) as e:
        s.buy_now("OGDC", 100)
    assert str(e.value) == NO_ENGINE.format("buy_now")
    with pytest.raises(RuntimeError) as e:
        s.sell_now("OGDC", 100)
    assert str(e.value) == NO_ENGINE.format("sell_now")
    with pytest.raises(TypeError, match="Argument 'quantity'"):
        s.buy_now("OGDC", "100")  # arguments are checked before the engine


def test_immediate_orders_go_through_the_engine():
    refusal = {"success": False, "error": "Invalid quantity: 0. Must be > 0", "execution_price": 0.0,
               "quantity": 0, "commission": 0.0, "slippage_bps": 0.0}
    engine = FakeEngine(refusal)
    s = Strategy()
    s.set_engine(engine)
    assert s.buy_now("ogdc", 100) is refusal
    assert s.sell_now("HUBC", 7.9, price=12) is refusal
    assert s.buy_now("X", 1, 10.5) is refusal
    assert engine.calls == [
        {"symbol": "ogdc", "side": "BUY", "quantity": 100, "price": None},
        {"symbol": "HUBC", "side": "SELL", "quantity": 7, "price": 12.0},
        {"symbol": "X", "side": "BUY", "quantity": 1, "price": 10.5},
    ]
    assert type(engine.calls[1]["price"]) is float
    assert s.get_orders() == [] and s.get_context() is None
    with pytest.raises(TypeError, match="Argument 'price'"):
        s.buy_now("X", 1, "10")
    other = FakeEngine()
    s.set_engine(other)
    assert s.sell_now("X", 1) == {"success": True, "quantity": 1} and len(engine.calls) == 3


@pytest.mark.parametrize("result,ok", [(None, True), ({}, True), ([1], False), ("ok", False), (DictKind(), False)])
def test_immediate_order_result_kind(result, ok):
    s = Strategy()
    s.set_engine(FakeEngine(result))
    if ok:
        assert s.buy_now("X", 1) == result
    else:
        with pytest.raises(TypeError):
            s.buy_now("X", 1)


def test_engine_errors_pass_through():
    class Failing:
        def execute_immediate(self, **kwargs):
            raise LookupError("boom")

    s = Strategy()
    s.set_engine(Failing())
    with pytest.raises(LookupError, match="boom"):
        s.sell_now("X", 1)
