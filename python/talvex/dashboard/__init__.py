"""talvex.dashboard package."""
