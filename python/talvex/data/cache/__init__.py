"""talvex.data.cache package."""
