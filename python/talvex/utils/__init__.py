"""talvex.utils package."""
