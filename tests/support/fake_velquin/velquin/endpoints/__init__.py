"""Endpoint modules of the stand-in velquin library."""
