"""talvex: paper trading of Pakistan Stock Exchange equities.

The engine's modules are native extension modules; the small pure-Python
modules beside them (settings, logging helpers, exceptions ...) are the minimal
host layer they call.
"""

__version__ = "0.1.0"
