import random

import pytest

from talvex.utils import execution
from talvex.utils.execution import (
    calculate_commission,
    calculate_execution_price,
    execute_market_order,
    simulate_execution_delay,
)

QUOTE = {"ask": 100.0, "bid": 99.9, "last_price": 99.95}


@pytest.mark.parametrize(
    "side, commission, base, price, value, fee, total",
    [
        ("buy", 0.0, 100.0, 100.2, 1002.0, 0.0, 1002.0),
        ("sell", 0.0, 99.9, 99.7, 997.0, 0.0, 997.0),
        ("buy", 25.0, 100.0, 100.2, 1002.0, 25.0, 1027.0),
        ("sell", 25.0, 99.9, 99.7, 997.0, 25.0, 972.0),
        ("BUY", 0.0, 100.0, 100.2, 1002.0, 0.0, 1002.0),
        ("Sell", 0.0, 99.9, 99.7, 997.0, 0.0, 997.0),
    ],
)
def test_worked_table(side, commission, base, price, value, fee, total):
    quote = dict(QUOTE)
    report = execute_market_order(quote, side, 10, commission_per_trade=commission)
    assert list(report) == ["execution_price", "slippage_applied", "commission", "total_cost",
                            "execution_delay", "base_price", "order_value"]
    assert report["base_price"] == base
    assert report["execution_price"] == price
    assert report["order_value"] == value
    assert report["commission"] == fee
    assert report["total_cost"] == total
    assert report["slippage_applied"] == 0.001
    assert 0.1 <= report["execution_delay"] <= 0.5
    assert quote == QUOTE


def test_report_keeps_quote_value_and_uses_fixed_spread():
    report = execute_market_order({"ask": 100}, "buy", 1, 0.0)
    assert report["base_price"] == 100 and type(report["base_price"]) is int
    assert report["execution_price"] == 100.1  # spread 0.001 always applies
    report = execute_market_order({"ask": 100}, "buy", 1, slippage_pct=0)
    assert type(report["slippage_applied"]) is float


@pytest.mark.parametrize(
    "quote, side, base",
    [
        ({"ask": 0, "last_price": 50.0}, "buy", 50.0),
        ({"last_price": 50.0}, "buy", 50.0),
        ({"bid": None, "last_price": 50.0}, "sell", 50.0),
        ({"ask": 70.0, "last_price": 50.0}, "sell", 50.0),
    ],
)
def test_base_price_fallback(quote, side, base):
    assert execute_market_order(quote, side, 1)["base_price"] == base


def test_zero_prices_still_fill():
    report = execute_market_order({"ask": 0, "last_price": 0}, "buy", 3, commission_per_trade=12.5)
    assert report["execution_price"] == 0.0 and report["order_value"] == 0.0
    assert report["total_cost"] == 12.5


@pytest.mark.parametrize(
    "quote, side, message",
    [
        ({"bid": 99.0}, "hold", "Invalid side: hold. Must be 'buy' or 'sell'"),
        ({"ask": 99.0}, "hold", "Quote must contain 'last_price', 'bid', or 'ask'"),
        ({"bid": 99.0}, "buy", "Quote must contain 'last_price', 'bid', or 'ask'"),
        ({}, "sell", "Quote must contain 'last_price', 'bid', or 'ask'"),
        ({"last_price": None}, "sell", "Quote must contain 'last_price', 'bid', or 'ask'"),
    ],
)
def test_order_value_errors(quote, side, message):
    with pytest.raises(ValueError) as info:
        execute_market_order(quote, side, 1)
    assert str(info.value) == message


def test_quantity_is_truncated_and_may_be_negative():
    assert execute_market_order(dict(QUOTE), "buy", 2.9)["order_value"] == 200.4
    assert execute_market_order(dict(QUOTE), "buy", -2)["order_value"] == -200.4


def test_delay_pair_rules():
    assert execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=(0, 0))["execution_delay"] == 0.0
    assert execute_market_order(dict(QUOTE), "buy", 1, 0.001, 0.0, (250, 250, 999))["execution_delay"] == 0.25
    with pytest.raises(TypeError):
        execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=[100, 500])
    with pytest.raises(IndexError):
        execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=(100,))


@pytest.mark.parametrize(
    "call",
    [
        lambda: execute_market_order(None, "buy", 1),
        lambda: execute_market_order(dict(QUOTE), None, 1),
        lambda: execute_market_order(dict(QUOTE), "buy", "1"),
        lambda: execute_market_order(dict(QUOTE), "buy", 1, slippage_pct="0.1"),
        lambda: execute_market_order({"ask": "100"}, "buy", 1),
        lambda: calculate_execution_price("100", "buy"),
        lambda: calculate_execution_price(100, None),
        lambda: calculate_execution_price(100, "buy", spread_pct=None),
        lambda: calculate_commission("800"),
        lambda: calculate_commission(800, None),
        lambda: simulate_execution_delay("100"),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "args, price",
    [
        ((100.0, "sell", 0, 0), 100.0),
        ((100.0, "buy"), 100.2),
        ((100, "BUY", 0.01, 0.0), 101.0),
        ((100.0, "Sell", 0.005, 0.005), 99.0),
        ((2.675, "buy", 0, 0), 2.67),  # rounding ties on the exact binary value
    ],
)
def test_execution_price(args, price):
    got = calculate_execution_price(*args)
    assert type(got) is float and got == price


def test_execution_price_invalid_side_keeps_spelling():
    with pytest.raises(ValueError, match=r"^Invalid side: Hold\. Must be 'buy' or 'sell'$"):
        calculate_execution_price(100.0, "Hold")


def test_commission_is_flat():
    assert calculate_commission(800.0, 12.5) == 12.5
    assert calculate_commission(order_value=1e9, commission_per_trade=12.5) == 12.5
    assert calculate_commission(5) == 0.0
    assert calculate_commission(1, 2.675) == 2.67


def test_delay_draws_from_the_shared_generator():
    assert simulate_execution_delay(250, 250) == 0.25
    assert simulate_execution_delay(min_ms=250.9, max_ms=250.2) == 0.25
    random.seed(11)
    first = [simulate_execution_delay() for _ in range(50)]
    random.seed(11)
    assert first == [random.randint(100, 500) / 1000.0 for _ in range(50)]
    assert all(0.1 <= d <= 0.5 for d in first)
    with pytest.raises(ValueError):
        simulate_execution_delay(500, 100)


def test_rounding_helpers_are_module_globals(monkeypatch):
    monkeypatch.setattr(execution, "format_price", lambda p: 42.0)
    monkeypatch.setattr(execution, "format_pkr", lambda p: 7.0)
    report = execute_market_order(dict(QUOTE), "buy", 1)
    assert report["execution_price"] == 42.0 and report["commission"] == 7.0 and report["total_cost"] == 7.0


def test_quote_value_that_changes_the_quote_while_read():
    class ClearsQuote:
        def __init__(self, quote):
            self.quote = quote

        def __bool__(self):
            self.quote.clear()
            return True

        def __float__(self):
            return 100.0

    quote = {}
    value = quote["ask"] = ClearsQuote(quote)
    del value
    report = execute_market_order(quote, "buy", 1)
    assert report["execution_price"] == 100.2 and isinstance(report["base_price"], ClearsQuote)


def test_market_order_uses_the_module_functions(monkeypatch):
    monkeypatch.setattr(execution, "simulate_execution_delay", lambda lo, hi: (lo, hi) and 0.333)
    monkeypatch.setattr(execution, "calculate_commission", lambda value, fee: 3.0)
    monkeypatch.setattr(execution, "calculate_execution_price", lambda base, side, slip: base + 1)
    report = execute_market_order({"ask": 10}, "buy", 2, 0.5, 9.0, (1, 2))
    assert report["execution_price"] == 11.0 and report["order_value"] == 22.0
    assert report["commission"] == 3.0 and report["total_cost"] == 25.0
    assert report["execution_delay"] == 0.333


def test_delay_draws_through_the_module_random(monkeypatch):
    class FixedRandom:
        @staticmethod
        def randint(lo, hi):
            return hi

    monkeypatch.setattr(execution, "random", FixedRandom)
    assert simulate_execution_delay(100, 321) == 0.321
    assert execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=(1, 7))["execution_delay"] == 0.007


def test_integers_of_any_size():
    report = execute_market_order({"ask": 100}, "buy", 10**20, 0.0)
    assert report["order_value"] == 100.1 * 10**20
    assert simulate_execution_delay(10**30, 10**30) == 10**30 / 1000.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: execute_market_order({}), "execute_market_order() missing 2 required positional arguments: 'side' and 'qty'"),
        (lambda: calculate_commission(1, 2, 3), "calculate_commission() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: calculate_execution_price(1, "buy", spread=0), "calculate_execution_price() got an unexpected keyword argument 'spread'"),
    ],
)
def test_call_errors_speak_like_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_signatures():
    import inspect

    assert str(inspect.signature(execute_market_order)) == (
        "(quote, side, qty, slippage_pct=0.001, commission_per_trade=0.0, execution_delay_ms=(100, 500))")
    assert str(inspect.signature(simulate_execution_delay)) == "(min_ms=100, max_ms=500)"


def test_quote_subclass_is_read_through_its_get():
    class Quote(dict):
        def get(self, key, default=None):
            return {"last_price": 50}.get(key, default)

    assert execute_market_order(Quote(), "sell", 1, 0.0)["base_price"] == 50
