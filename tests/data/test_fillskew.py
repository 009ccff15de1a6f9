import math

import pytest

from talvex.data.fillskew import (
    ensure_bid_ask_on_quote,
    mark_execution_price,
    mark_to_market_price,
    synthetic_bid_ask_from_last,
)

INF = math.inf


@pytest.mark.parametrize(
    "last, pair",
    [
        (100, (99.95, 100.05)),
        (250.5, (250.37, 250.63)),
        (12.34, (12.33, 12.35)),
        (1000, (999.5, 1000.5)),
        (10, (10.0, 10.0)),
        (3.5, (3.5, 3.5)),
        (10.01, (10.0, 10.02)),
        (0.004, (0.0, 0.0)),
        (0, (0.0, 0.0)),
        (-5, (0.0, 0.0)),
        (math.nan, (0.0, 0.0)),
        (INF, (INF, INF)),
        (-INF, (0.0, 0.0)),
    ],
)
def test_synthetic_pair(last, pair):
    got = synthetic_bid_ask_from_last(last)
    assert type(got) is tuple and got == pair
    assert all(type(v) is float for v in got)


def test_synthetic_pair_rounds_like_python():
    import random

    rng = random.Random(3)
    for _ in range(5000):
        x = rng.choice([rng.uniform(0, 5000), rng.randint(1, 500000) / 100])
        assert synthetic_bid_ask_from_last(x) == (round(x * 0.9995, 2), round(x * 1.0005, 2))


@pytest.mark.parametrize("bad", ["100", None, [100]])
def test_synthetic_pair_refuses_non_numbers(bad):
    with pytest.raises(TypeError):
        synthetic_bid_ask_from_last(bad)
    assert synthetic_bid_ask_from_last(last=100) == (99.95, 100.05)


@pytest.mark.parametrize(
    "quote, after",
    [
        ({"price": 100}, {"price": 100, "bid": 99.95, "ask": 100.05}),
        # one unusable side replaces both
        ({"price": 100, "bid": 99.9, "ask": 0}, {"price": 100, "bid": 99.95, "ask": 100.05}),
        ({"price": 100, "bid": None, "ask": 101.0}, {"price": 100, "bid": 99.95, "ask": 100.05}),
        # usable sides are kept, even crossed or far from the price
        ({"price": 100, "bid": 99.0, "ask": 101.0}, {"price": 100, "bid": 99.0, "ask": 101.0}),
        ({"price": 100, "bid": 102, "ask": 98}, {"price": 100, "bid": 102, "ask": 98}),
        # no positive price: untouched
        ({"price": 0, "bid": 0}, {"price": 0, "bid": 0}),
        ({"bid": 5, "ask": 6}, {"bid": 5, "ask": 6}),
        ({"price": -3}, {"price": -3}),
        ({}, {}),
        # numeric text is read as a number; other keys are left alone
        ({"price": "100", "symbol": "OGDC"}, {"price": "100", "symbol": "OGDC", "bid": 99.95, "ask": 100.05}),
    ],
)
def test_ensure_completes_in_place(quote, after):
    assert ensure_bid_ask_on_quote(quote) is quote
    assert quote == after


def test_ensure_nan_price_gains_zero_pair():
    quote = {"price": math.nan}
    assert ensure_bid_ask_on_quote(quote=quote) is quote
    assert quote["bid"] == 0.0 and quote["ask"] == 0.0


def test_conversion_errors_write_nothing():
    quote = {"price": 100, "bid": 0, "ask": "abc"}
    with pytest.raises(ValueError):
        ensure_bid_ask_on_quote(quote)
    assert quote == {"price": 100, "bid": 0, "ask": "abc"}
    with pytest.raises(TypeError):
        ensure_bid_ask_on_quote({"price": [1]})
    with pytest.raises(ValueError):
        mark_execution_price({"price": "abc"}, "BUY")


@pytest.mark.parametrize("side, price", [("BUY", 100.05), ("buy", 100.05), ("Buy", 100.05),
                                         ("SELL", 99.95), ("sell", 99.95), ("hold", 99.95), ("", 99.95)])
def test_execution_price_side(side, price):
    quote = {"price": 100}
    assert mark_execution_price(quote, side) == price
    assert quote["bid"] == 99.95 and quote["ask"] == 100.05


@pytest.mark.parametrize(
    "quote, side, price",
    [
        ({"bid": 99, "ask": 101}, "BUY", 101.0),  # both sides present, no price needed
        ({"bid": 99, "ask": 101}, "SELL", 99.0),
        ({}, "BUY", 0.0),
        ({}, "SELL", 0.0),
        ({"price": 0.004}, "BUY", 0.0),  # the synthetic pair rounds to zero
        ({"price": 100, "bid": math.nan, "ask": 101.0}, "SELL", 99.95),  # NaN side: synthetic fallback
        ({"price": 100, "bid": 99.0, "ask": math.nan}, "BUY", 100.05),
    ],
)
def test_execution_price_cases(quote, side, price):
    got = mark_execution_price(quote=quote, side=side)
    assert type(got) is float and got == price


def test_integer_side_values_come_back_as_floats():
    got = mark_execution_price({"bid": 99, "ask": 101}, "BUY")
    assert type(got) is float


@pytest.mark.parametrize(
    "quote, qty, price",
    [
        ({"price": 100}, 10, 99.95),
        ({"price": 100}, 0, 99.95),
        ({"price": 100}, -10, 100.05),
        ({"price": 100}, math.nan, 99.95),
        ({"price": 5.0}, 1, 5.0),  # up to 10 the pair collapses onto the price
        ({"price": 100, "bid": 98.0, "ask": 102.0}, -1.5, 102.0),
        ({}, 5, 0.0),
    ],
)
def test_mark_to_market(quote, qty, price):
    assert mark_to_market_price(quote, qty=qty) == price


@pytest.mark.parametrize(
    "call",
    [
        lambda: ensure_bid_ask_on_quote(None),
        lambda: ensure_bid_ask_on_quote([("price", 1)]),
        lambda: mark_execution_price(None, "BUY"),
        lambda: mark_execution_price({"price": 100}, None),
        lambda: mark_execution_price({"price": 100}, 1),
        lambda: mark_to_market_price({"price": 100}),
        lambda: mark_to_market_price({"price": 100}, 5),
        lambda: mark_to_market_price({"price": 100}, qty="5"),
        lambda: mark_to_market_price(None, qty=5),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_wrong_side_type_leaves_quote_untouched():
    quote = {"price": 100}
    with pytest.raises(TypeError):
        mark_execution_price(quote, None)
    with pytest.raises(TypeError):
        mark_to_market_price(quote, qty=None)
    assert quote == {"price": 100}


class _ClearsQuote:
    """A quote value whose truth test empties the quote that holds it."""

    def __init__(self, quote, value):
        self.quote, self.value = quote, value

    def __bool__(self):
        self.quote.clear()
        return True

    def __float__(self):
        return self.value


def test_value_that_changes_the_quote_while_read():
    quote = {}
    quote["price"] = _ClearsQuote(quote, 100.0)
    assert ensure_bid_ask_on_quote(quote) == {"bid": 99.95, "ask": 100.05}
    quote = {}
    quote["ask"] = _ClearsQuote(quote, 101.0)
    assert mark_execution_price(quote, "BUY") == 101.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: synthetic_bid_ask_from_last(), "synthetic_bid_ask_from_last() missing 1 required positional argument: 'last'"),
        (lambda: ensure_bid_ask_on_quote({}, {}), "ensure_bid_ask_on_quote() takes 1 positional argument but 2 were given"),
        (lambda: mark_execution_price({}, sid="BUY"), "mark_execution_price() got an unexpected keyword argument 'sid'"),
        (lambda: mark_to_market_price({}, 5), "mark_to_market_price() takes 1 positional argument but 2 were given"),
        (lambda: mark_to_market_price({}), "mark_to_market_price() missing 1 required keyword-only argument: 'qty'"),
        (lambda: mark_to_market_price(qty=1), "mark_to_market_price() missing 1 required positional argument: 'quote'"),
        (lambda: mark_to_market_price({}, quote={}, qty=1), "mark_to_market_price() got multiple values for argument 'quote'"),
        (lambda: mark_to_market_price({}, qty=1, side="x"), "mark_to_market_price() got an unexpected keyword argument 'side'"),
    ],
)
def test_call_errors_speak_like_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_signatures():
    import inspect

    assert str(inspect.signature(mark_to_market_price)) == "(quote, *, qty)"
    assert str(inspect.signature(mark_execution_price)) == "(quote, side)"


def test_marks_use_the_module_functions(monkeypatch):
    from talvex.data import fillskew

    calls = []

    def completing(quote):
        calls.append(dict(quote))
        quote["bid"], quote["ask"] = 1.0, 2.0
        return quote

    monkeypatch.setattr(fillskew, "ensure_bid_ask_on_quote", completing)
    assert fillskew.mark_execution_price({"price": 100}, "BUY") == 2.0
    assert fillskew.mark_to_market_price({"price": 100}, qty=1) == 1.0
    assert calls == [{"price": 100}, {"price": 100}]
    monkeypatch.undo()
    monkeypatch.setattr(fillskew, "synthetic_bid_ask_from_last", lambda last: (last - 1, last + 1))
    quote = {"price": 100}
    assert fillskew.mark_to_market_price(quote, qty=-1) == 101.0 and quote["bid"] == 99.0
    # the fallback of a NaN side goes through the module function too
    assert fillskew.mark_execution_price({"price": 50, "bid": math.nan, "ask": 51.0}, "SELL") == 49.0


def test_quote_subclass_is_read_through_its_get():
    class Quote(dict):
        def get(self, key, default=None):
            return {"price": 100}.get(key, default)

    quote = Quote()
    assert mark_execution_price(quote, "BUY") == 100.05 and quote == {"bid": 99.95, "ask": 100.05}
