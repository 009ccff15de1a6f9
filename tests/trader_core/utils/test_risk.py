"""talvex.trader_core.utils.risk: Sharpe, Sortino, drawdown, volatility and returns."""

import inspect
from decimal import Decimal
from fractions import Fraction

import pytest

from talvex.trader_core.utils import risk
from talvex.trader_core.utils.risk import (
    calculate_max_drawdown,
    calculate_returns,
    calculate_sharpe_ratio,
    calculate_sortino_ratio,
    calculate_volatility,
)

R3 = [0.01, 0.02, 0.03]


def test_module_surface():
    assert risk.__all__ == [
        "calculate_sharpe_ratio",
        "calculate_sortino_ratio",
        "calculate_max_drawdown",
        "calculate_volatility",
        "calculate_returns",
    ]
    signatures = {
        "calculate_sharpe_ratio": "(returns, risk_free_rate=0.0, periods_per_year=252)",
        "calculate_sortino_ratio": "(returns, risk_free_rate=0.0, periods_per_year=252)",
        "calculate_max_drawdown": "(portfolio_values)",
        "calculate_volatility": "(returns, periods_per_year=252)",
        "calculate_returns": "(portfolio_values)",
    }
    for name, signature in signatures.items():
        fn = getattr(risk, name)
        assert str(inspect.signature(fn)) == signature
        assert (fn.__name__, fn.__module__) == (name, risk.__name__) and fn.__doc__


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda: calculate_sharpe_ratio(R3), 31.749),
        (lambda: calculate_sharpe_ratio(R3, risk_free_rate=0.05), 31.434),
        (lambda: calculate_sharpe_ratio(R3, periods_per_year=12), 6.9282),
        (lambda: calculate_sharpe_ratio(returns=R3, risk_free_rate=0, periods_per_year=12.9), 6.9282),
        (lambda: calculate_sortino_ratio([0.01, -0.02, 0.03, -0.01]), 5.6125),
        (lambda: calculate_volatility(R3), 0.1587),
        (lambda: calculate_volatility([0.01, 0.01, 0.01]), 0.0),
        (lambda: calculate_volatility(R3, periods_per_year=0), 0.0),
        (lambda: calculate_sharpe_ratio(R3, periods_per_year=2**70), 68719476736.0),  # any size of int
        (lambda: calculate_sharpe_ratio([Fraction(1, 100), Fraction(2, 100), Fraction(3, 100)]), 31.749),
    ],
)
def test_worked_values(call, expected):
    result = call()
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: calculate_sharpe_ratio([]),
        lambda: calculate_sharpe_ratio([0.01]),
        lambda: calculate_sharpe_ratio([0.02, 0.02, 0.02]),
        lambda: calculate_sharpe_ratio(R3, periods_per_year=0),
        lambda: calculate_sortino_ratio([0.01]),
        lambda: calculate_sortino_ratio([0.01, -0.02, 0.03]),
        lambda: calculate_sortino_ratio([0.01, -0.02, 0.03, -0.02]),
        lambda: calculate_sortino_ratio([0.02, 0.02, 0.02]),
        lambda: calculate_sortino_ratio([0.01, -0.02, -0.01], periods_per_year=0),
        lambda: calculate_volatility([]),
        lambda: calculate_volatility([0.5]),
    ],
)
def test_no_figure(call):
    assert call() is None


def test_negative_periods_per_year_gives_no_figure():
    # the annualisation's square root of a negative count is not a real number
    assert calculate_sharpe_ratio(R3, periods_per_year=-252) is None
    assert calculate_sortino_ratio([0.01, -0.02, 0.03, -0.01], periods_per_year=-1) is None
    assert calculate_volatility(R3, periods_per_year=-12) is None


@pytest.mark.parametrize(
    "values,expected",
    [
        ([], (0.0, 0.0, 0.0, 0.0, 0, 0)),
        ([50], (0.0, 0.0, 50, 50, 0, 0)),
        ([100, 80, 120, 90], (30, 25.0, 120, 90, 2, 3)),
        ([100, 80, 120], (20, 20.0, 120, 80, 2, 1)),
        ([10, 5, 100, 60], (40, 40.0, 100, 60, 2, 3)),
        ([1.0, 2.0, 3.0], (0.0, 0.0, 3.0, 1.0, 2, 0)),
        ([100, 90, 100, 90], (10, 10.0, 100, 90, 0, 1)),
        ([0, -5, -2, -10], (10, 0.0, 0, -10, 0, 3)),
        ([3, 1, 2], (2, 66.67, 3, 1, 0, 1)),
    ],
)
def test_max_drawdown(values, expected):
    result = calculate_max_drawdown(values)
    keys = ["max_drawdown", "max_drawdown_pct", "peak_value", "trough_value", "peak_index", "trough_index"]
    assert list(result) == keys
    assert tuple(result.values()) == expected
    assert type(result["max_drawdown_pct"]) is float


def test_returns():
    assert calculate_returns([100, 110, 99]) == pytest.approx([0.1, -0.1])
    assert calculate_returns([0, 10, 20]) == [1.0]
    assert calculate_returns([-5, 10, 0, 4]) == [-1.0]
    assert calculate_returns([]) == [] and calculate_returns([3]) == []
    assert calculate_returns([Decimal("100"), Decimal("101")]) == [Decimal("0.01")]


@pytest.mark.parametrize(
    "call,needle",
    [
        (lambda: calculate_sharpe_ratio((0.1, 0.2)), "'returns' has incorrect type (expected list, got tuple)"),
        (lambda: calculate_sortino_ratio(None), "'returns'"),
        (lambda: calculate_volatility("0.1"), "'returns'"),
        (lambda: calculate_max_drawdown((1, 2)), "'portfolio_values'"),
        (lambda: calculate_returns({1, 2}), "'portfolio_values'"),
        (lambda: calculate_sharpe_ratio(R3, "0.0"), "'risk_free_rate'"),
        (lambda: calculate_sharpe_ratio(R3, 0.0, "252"), "'periods_per_year'"),
        (lambda: calculate_volatility(R3, None), "'periods_per_year'"),
        # calls that do not fit the signature, in the interpreter's words
        (lambda: calculate_sharpe_ratio(), "calculate_sharpe_ratio() missing 1 required positional argument: 'returns'"),
        (lambda: calculate_sortino_ratio(R3, 0.0, 252, 1),
         "calculate_sortino_ratio() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: calculate_volatility(R3, periods=12), "calculate_volatility() got an unexpected keyword argument 'periods'"),
        (lambda: calculate_max_drawdown([1], portfolio_values=[1]),
         "calculate_max_drawdown() got multiple values for argument 'portfolio_values'"),
        (lambda: calculate_returns([1], [2]), "calculate_returns() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_types(call, needle):
    with pytest.raises(TypeError) as info:
        call()
    assert needle in str(info.value)


def test_bad_elements_raise_from_the_computation():
    with pytest.raises(TypeError):
        calculate_sharpe_ratio([0.1, "x"])
    with pytest.raises(TypeError):
        calculate_returns([1, None])
