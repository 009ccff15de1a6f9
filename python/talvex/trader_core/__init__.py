"""Trading core: the engine, its execution helpers, strategies and the portfolio ledger.

`EngineConfig` and `TradingEngine` (the engine module's classes) are offered here
too. They are re-exported lazily, because the engine module imports this package
while it loads.
"""

__all__ = ["EngineConfig", "TradingEngine"]

_ENGINE_NAMES = ("EngineConfig", "TradingEngine")


def __getattr__(name):
    if name in _ENGINE_NAMES:
        from talvex.trader_core.execution import cyclomat

        value = getattr(cyclomat, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
