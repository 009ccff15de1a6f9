"""talvex.cli package."""
