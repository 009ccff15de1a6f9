"""Velquin adapter: talvex.data.velquinbridge against a plain-Python equivalent.

Both run over the same SQLiteCache (a temporary file) and the same in-memory
stand-in library, so the figures compare the adapter's own work: the cached-call
frame on a fresh hit, the market-watch filter, the index alias search and the
conversion of a history frame on a miss.

Run: python bench/bench_velquinbridge.py
"""

import os
import sys
import tempfile
import timeit
import types
import warnings

import pandas as pd

os.environ["TALVEX_CACHE_DB"] = os.path.join(tempfile.mkdtemp(prefix="vq-bench-"), "cache.db")

from talvex.data import velquinbridge as vb  # noqa: E402
from talvex.data.cache.ttlshelf import SQLiteCache  # noqa: E402
from talvex.utils.exceptions import DataProviderError  # noqa: E402

WATCH = pd.DataFrame({"symbol": [f"S{i:03d}" for i in range(500)], "current": [float(i) for i in range(500)]})
INDICES = [{"symbol": f"IDX{i}", "NAME": f"Index {i}"} for i in range(40)] + [{"symbol": "KSE100", "NAME": "KSE 100"}]
HIST = pd.DataFrame(
    {
        "TIME": pd.date_range("2020-01-01", periods=1000, freq="D"),
        "OPEN": 1.0,
        "HIGH": 2.0,
        "LOW": 0.5,
        "CLOSE": 1.5,
        "VOLUME": 100,
    }
)


def lib_snapshot(symbol):
    return WATCH.iloc[:1]


def lib_market_watch():
    return WATCH


def lib_historical(symbol, start_date=None, end_date=None):
    return HIST


def _key(kind, *parts):
    return "::".join([kind] + ["none" if p is None else str(p).lower() for p in parts])


class PyService:
    """The same adapter written in Python (the parts measured here)."""

    ALIASES = {
        "KSE100": ["KSE100", "KSE 100", "KSE-100", "KSE100INDEX"],
        "KSE30": ["KSE30", "KSE 30", "KSE-30", "KMI30"],
        "ALLSHR": ["ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"],
        "OGTI": ["OGTI", "OGT", "OGTI INDEX"],
    }

    def __init__(self, cache):
        self.cache = cache

    def _get_cached_or_call(self, cache_key, ttl_seconds, func, *args, **kwargs):
        entry = self.cache.get(cache_key)
        if entry is not None and not entry.expired:
            return entry.value
        try:
            result = func(*args, **kwargs)
        except Exception as e:
            raise DataProviderError(f"Library call failed: {e}") from e
        if result is not None:
            self.cache.set(cache_key, result, ttl_seconds)
        return result

    def get_company_snapshot(self, symbol):
        def fetch_snapshot():
            rows = lib_snapshot(symbol).to_dict(orient="records")
            return rows[0] if rows else {}

        return self._get_cached_or_call(_key("snapshot", symbol), 60, fetch_snapshot)

    def get_indices(self):
        return self._get_cached_or_call(_key("indices"), 30, lambda: INDICES)

    def get_index_overview(self, index_symbol):
        all_indices = self.get_indices()
        search = index_symbol.upper().strip()
        candidates = [search]
        for members in self.ALIASES.values():
            if any(m.upper() == search for m in members):
                candidates += [m.upper() for m in members]
                break
        for row in all_indices:
            sym = str(row.get("symbol", "")).upper().strip()
            name = str(row.get("NAME", row.get("Name", row.get("name", "")))).upper().strip()
            for c in candidates:
                if sym == c or c in name or sym in c:
                    return row
        return {}

    def get_market_watch(self, symbol=None):
        def fetch_mw():
            return lib_market_watch().to_dict(orient="records")

        rows = self._get_cached_or_call(_key("market_watch", symbol or "all"), 30, fetch_mw)
        if symbol:
            return [r for r in rows if str(r.get("symbol", "")).upper() == symbol.upper()]
        return rows

    def get_historical(self, symbol):
        def fetch_hist():
            df = lib_historical(symbol).reset_index()
            df = df.rename(columns={"TIME": "date", "OPEN": "open", "HIGH": "high", "LOW": "low",
                                    "CLOSE": "close", "VOLUME": "volume"})
            df["date"] = df["date"].astype(str)
            return df.to_dict(orient="records")

        return {"symbol": symbol, "data": self._get_cached_or_call(_key("historical_v2", symbol), 0, fetch_hist)}


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        native = vb.VelquinService()
    python = PyService(SQLiteCache())
    vb.lib_get_snapshot = lib_snapshot
    vb.lib_get_market_watch = lib_market_watch
    vb.lib_get_historical = lib_historical
    vb.velquin = types.ModuleType("velquin")
    vb.lib_get_indices = lambda: INDICES
    endpoint = types.ModuleType("velquin.endpoints.historical")
    endpoint.get_historical_data = lambda symbol, **kw: HIST
    sys.modules["velquin"] = types.ModuleType("velquin")
    sys.modules["velquin.endpoints"] = types.ModuleType("velquin.endpoints")
    sys.modules["velquin.endpoints.historical"] = endpoint

    # Warm both caches (each writes its own entries under the same keys).
    native.get_company_snapshot("S000")
    native.get_market_watch("S250")
    native.get_indices()
    python.get_company_snapshot("S000")
    python.get_market_watch("S250")
    python.get_indices()

    cases = [
        ("snapshot (fresh hit)", 2000, lambda: native.get_company_snapshot("S000"),
         lambda: python.get_company_snapshot("S000")),
        ("market watch of 1 (hit)", 200, lambda: native.get_market_watch("S250"),
         lambda: python.get_market_watch("S250")),
        ("index overview (hit)", 2000, lambda: native.get_index_overview("kmi30"),
         lambda: python.get_index_overview("kmi30")),
    ]
    for name, n, f_native, f_python in cases:
        assert f_native() == f_python(), name
        t_native = min(timeit.repeat(f_native, number=n, repeat=5)) / n
        t_python = min(timeit.repeat(f_python, number=n, repeat=5)) / n
        print(f"{name:26s} talvex {t_native * 1e6:9.1f} us  python {t_python * 1e6:9.1f} us  "
              f"ratio {t_python / t_native:5.2f}x")

    # History miss: conversion of a 1000-row frame and its store (lifetime 0 forces a miss).
    vb.HISTORICAL_TTL_SECONDS = 0
    n = 20
    t_native = min(timeit.repeat(lambda: native.get_historical("OGDC"), number=n, repeat=3)) / n
    t_python = min(timeit.repeat(lambda: python.get_historical("OGDC"), number=n, repeat=3)) / n
    print(f"{'history miss (1000 rows)':26s} talvex {t_native * 1e6:9.1f} us  python {t_python * 1e6:9.1f} us  "
          f"ratio {t_python / t_native:5.2f}x")


if __name__ == "__main__":
    main()
