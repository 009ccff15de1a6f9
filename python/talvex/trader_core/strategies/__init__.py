"""Engine strategies (minimal host layer).

Exports `BaseStrategy` and the built-in strategies under their class names.  The
built-ins live in compiled modules (``momentum``, ``snapback``) that import
``talvex.trader_core.strategies.base`` while they load, so they are imported
lazily on first access (module ``__getattr__``) rather than here.
"""

from talvex.trader_core.strategies.base import BaseStrategy

__all__ = [
    "BaseStrategy",
    "SMAMomentumStrategy",
    "DualSMAMomentumStrategy",
    "RSIMomentumStrategy",
    "MACDCrossoverStrategy",
    "BollingerMeanReversionStrategy",
    "VWAPReversionStrategy",
]

_BUILTINS = {
    "SMAMomentumStrategy": "momentum",
    "DualSMAMomentumStrategy": "momentum",
    "RSIMomentumStrategy": "momentum",
    "MACDCrossoverStrategy": "momentum",
    "BollingerMeanReversionStrategy": "snapback",
    "VWAPReversionStrategy": "snapback",
}


def __getattr__(name):
    module_name = _BUILTINS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    module = importlib.import_module(f"{__name__}.{module_name}")
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
