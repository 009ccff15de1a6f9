"""A stand-in for the outside velquin market-data library, for tests.

Put ``tests/support/fake_velquin`` on ``sys.path`` and ``import velquin``. Every
library function returns a real pandas frame (or list / text) by default and
records its calls in ``calls``. Tests script other answers with ``script``::

    velquin.script("get_snapshot", None)                  # answer None
    velquin.script("get_market_watch", RuntimeError("x")) # raise
    velquin.script("get_indices", lambda: frame)          # call this instead
    velquin.reset()                                        # defaults, empty log

A scripted value is returned as is (frames are copied on each call so callers
cannot change the script); an exception instance or class is raised; any other
callable is called with the library call's arguments.
"""

from __future__ import annotations

from typing import Any, Callable

import pandas as pd

__all__ = [
    "get_indices",
    "get_market_watch",
    "get_company_fundamentals",
    "get_snapshot",
    "get_business_description",
    "get_sector_constituents",
    "get_historical",
    "get_intraday",
    "get_symbols",
    "script",
    "reset",
    "calls",
    "calls_of",
]

calls: list[tuple[str, tuple, dict]] = []
_scripts: dict[str, Any] = {}


def _default_indices() -> pd.DataFrame:
    return pd.DataFrame(
        {"NAME": ["KSE 100 Index", "KSE 30 Index", "KMI 30 Index"], "CURRENT": [78000.5, 25000.25, 120000.0]},
        index=["KSE100", "KSE30", "KMI30"],
    )


def _default_market_watch() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "symbol": ["OGDC", "PPL", "HBL"],
            "current": [101.5, 88.25, 150.0],
            "ldcp": [100.0, 87.0, 151.0],
            "volume": [120000, 54000, 3000],
        }
    )


def _default_snapshot(symbol: str) -> pd.DataFrame:
    return pd.DataFrame([{"symbol": symbol.upper(), "current": 101.5, "ldcp": 100.0, "current_price": 101.5}])


def _default_fundamentals(symbol: str) -> pd.DataFrame:
    return pd.DataFrame({"pe": [7.5], "eps": [13.4]})


def _default_intraday(symbol: str) -> pd.DataFrame:
    index = pd.DatetimeIndex(["2024-01-15 10:00", "2024-01-15 10:01"], name="TIME")
    return pd.DataFrame({"price": [101.0, 101.5], "volume": [500, 700]}, index=index)


def _default_historical(symbol: str, start_date: str | None = None, end_date: str | None = None, **_: Any) -> pd.DataFrame:
    return pd.DataFrame(
        {
            "TIME": pd.to_datetime(["2024-01-15", "2024-01-16"]),
            "OPEN": [100.0, 101.0],
            "HIGH": [102.0, 103.0],
            "LOW": [99.0, 100.5],
            "CLOSE": [101.0, 102.5],
            "VOLUME": [1000, 1500],
        }
    )


_DEFAULTS: dict[str, Callable[..., Any]] = {
    "get_indices": _default_indices,
    "get_market_watch": _default_market_watch,
    "get_company_fundamentals": _default_fundamentals,
    "get_snapshot": _default_snapshot,
    "get_business_description": lambda symbol: f"{symbol} explores for oil and gas.",
    "get_sector_constituents": lambda sector: ["OGDC", "PPL"],
    "get_historical": _default_historical,
    "get_intraday": _default_intraday,
    "get_symbols": lambda: ["OGDC", "PPL", "HBL"],
    "get_historical_data": _default_historical,
}


def script(name: str, answer: Any) -> None:
    """Make the library function ``name`` answer ``answer`` from now on."""
    if name not in _DEFAULTS:
        raise KeyError(name)
    _scripts[name] = answer


def reset() -> None:
    """Back to the default answers; forget the recorded calls."""
    _scripts.clear()
    calls.clear()


def calls_of(name: str) -> list[tuple[tuple, dict]]:
    """The (args, kwargs) of every recorded call of ``name``."""
    return [(a, k) for n, a, k in calls if n == name]


def _answer(name: str, *args: Any, **kwargs: Any) -> Any:
    calls.append((name, args, kwargs))
    if name not in _scripts:
        return _DEFAULTS[name](*args, **kwargs)
    answer = _scripts[name]
    if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
        raise answer
    if isinstance(answer, (pd.DataFrame, pd.Series)):
        return answer.copy()
    if callable(answer):
        return answer(*args, **kwargs)
    return answer


def get_indices():
    return _answer("get_indices")


def get_market_watch():
    return _answer("get_market_watch")


def get_company_fundamentals(symbol):
    return _answer("get_company_fundamentals", symbol)


def get_snapshot(symbol):
    return _answer("get_snapshot", symbol)


def get_business_description(symbol):
    return _answer("get_business_description", symbol)


def get_sector_constituents(sector):
    return _answer("get_sector_constituents", sector)


def get_historical(symbol, start_date=None, end_date=None):
    return _answer("get_historical", symbol, start_date=start_date, end_date=end_date)


def get_intraday(symbol):
    return _answer("get_intraday", symbol)


def get_symbols():
    return _answer("get_symbols")
