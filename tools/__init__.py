"""Developer tools of the talvex repository (not part of the installed package)."""
