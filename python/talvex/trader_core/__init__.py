"""Trading core: engine, execution helpers, strategies and portfolio (minimal host layer).

`EngineConfig` and `TradingEngine` are re-exported lazily, because the engine
module imports this package while it loads. A full host also offers its
backtest engine here.
"""


def __getattr__(name):
    if name in ("EngineConfig", "TradingEngine"):
        from talvex.trader_core.execution import cyclomat

        return getattr(cyclomat, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
