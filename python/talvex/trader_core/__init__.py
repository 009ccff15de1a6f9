"""Trading core: engine, execution helpers, strategies and portfolio.

`EngineConfig` and `TradingEngine` are re-exported lazily, because the engine
module imports this package while it loads.
"""


def __getattr__(name):
    if name in ("EngineConfig", "TradingEngine"):
        from talvex.trader_core.execution import cyclomat

        return getattr(cyclomat, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
