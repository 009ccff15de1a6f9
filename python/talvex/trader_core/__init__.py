"""Trading core: the engine, its execution helpers, strategies and the portfolio ledger.

`EngineConfig` and `TradingEngine` (the engine module's classes) and the backtest
side, `BacktestConfig` and `BacktestEngine` (`talvex.trader_core.backtest`), are
offered here too. They are re-exported lazily, because the engine module imports
this package while it loads and the backtest pulls in pandas.
"""

__all__ = ["EngineConfig", "TradingEngine", "BacktestConfig", "BacktestEngine"]

_LAZY = {
    "EngineConfig": "talvex.trader_core.execution.cyclomat",
    "TradingEngine": "talvex.trader_core.execution.cyclomat",
    "BacktestConfig": "talvex.trader_core.backtest",
    "BacktestEngine": "talvex.trader_core.backtest",
}


def __getattr__(name):
    module_name = _LAZY.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
