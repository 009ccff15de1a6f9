import math

import pytest

from talvex.utils.currency import format_balance, format_pkr, format_price


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.125, 0.12), (0.375, 0.38), (2.675, 2.67), (1.005, 1.0), (0.015, 0.01), (0.025, 0.03),
        (1234.5678, 1234.57), (-0.125, -0.12), (-2.675, -2.67), (5, 5.0), (True, 1.0),
        (1e20, 1e20), (123456789.125, 123456789.12),
    ],
)
def test_rounds_like_python_round(value, expected):
    for fn in (format_pkr, format_balance, format_price):
        got = fn(value)
        assert type(got) is float and got == expected == round(float(value), 2)


def test_agrees_with_round_on_random_values():
    import random

    rng = random.Random(7)
    for _ in range(20000):
        x = rng.uniform(-1e6, 1e6) if rng.random() < 0.5 else rng.randint(-10**6, 10**6) / 1000 + 0.005
        assert format_pkr(x) == round(x, 2)


def test_non_finite_pass_through():
    assert format_pkr(math.inf) == math.inf and format_pkr(-math.inf) == -math.inf
    assert math.isnan(format_price(math.nan))


@pytest.mark.parametrize("bad", ["12.5", None, [1]])
def test_non_numbers_are_type_errors(bad):
    with pytest.raises(TypeError):
        format_pkr(bad)


def test_argument_rules():
    assert format_pkr(amount=1.234) == 1.23 and format_balance(balance=2) == 2.0 and format_price(price=3.333) == 3.33
    with pytest.raises(TypeError):
        format_pkr()
    with pytest.raises(TypeError):
        format_pkr(1, 2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: format_pkr(), "format_pkr() missing 1 required positional argument: 'amount'"),
        (lambda: format_price(1, 2), "format_price() takes 1 positional argument but 2 were given"),
        (lambda: format_balance(amount=1), "format_balance() got an unexpected keyword argument 'amount'"),
    ],
)
def test_call_errors_read_like_python(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_signature():
    import inspect

    assert [str(inspect.signature(f)) for f in (format_pkr, format_balance, format_price)] == [
        "(amount)", "(balance)", "(price)"]


def test_balance_and_price_go_through_format_pkr(monkeypatch):
    from talvex.utils import currency

    seen = []
    monkeypatch.setattr(currency, "format_pkr", lambda amount: seen.append(amount) or "rounded")
    assert currency.format_price(3) == "rounded" and currency.format_balance(amount_like(2.5)) == "rounded"
    assert seen == [3.0, 2.5] and all(type(v) is float for v in seen)


def amount_like(value):
    class Amount:
        def __float__(self):
            return value

    return Amount()
