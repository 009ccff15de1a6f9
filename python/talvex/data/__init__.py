"""talvex.data package."""
