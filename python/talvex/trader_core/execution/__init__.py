"""talvex.trader_core.execution package."""
