"""Methods of the compiled classes behave like Python methods for introspection."""

import importlib
import inspect
import pathlib

import talvex

PKG = pathlib.Path(talvex.__file__).parent


def compiled_methods():
    for path in sorted(PKG.rglob("*.so")):
        rel = path.relative_to(PKG.parent)
        name = ".".join(rel.parts[:-1] + (path.name.split(".")[0],))
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for cls in vars(module).values():
            if isinstance(cls, type) and cls.__module__ == name:
                for attr, value in vars(cls).items():
                    if type(getattr(value, "__func__", value)).__name__ == "method":
                        yield cls, attr


def test_every_method_has_a_signature_and_names():
    seen = 0
    for cls, attr in compiled_methods():
        bound = getattr(cls, attr)
        inspect.signature(bound)  # raises when missing
        assert bound.__name__ == attr and bound.__qualname__.endswith(f"{cls.__qualname__.split('.')[-1]}.{attr}")
        seen += 1
    assert seen > 50


def test_signature_details():
    from talvex.deskprefs import TradingConfig
    from talvex.utils.bourseclock import PSXMarketHours

    assert str(inspect.signature(TradingConfig.get_store_path)) == "(self, bot_id=None)"
    assert str(inspect.signature(TradingConfig().get_store_path)) == "(bot_id=None)"
    assert str(inspect.signature(PSXMarketHours.get_next_market_open)) == "(dt=None)"
    assert str(inspect.signature(PSXMarketHours._to_pkt)) == "(dt)"


def test_functions_pickle_by_reference():
    import copy
    import pickle

    from talvex import indicators
    from talvex.data.cache.ttlshelf import SQLiteCache

    for obj in (indicators.SMA, SQLiteCache.__dict__["get"]):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(obj, protocol=protocol)) is obj
        assert copy.deepcopy(obj) is obj
