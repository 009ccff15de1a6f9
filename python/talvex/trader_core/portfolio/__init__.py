"""talvex.trader_core.portfolio package."""
