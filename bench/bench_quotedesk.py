"""PSX Terminal client: talvex.data.quotedesk against the same code paths written in Python.

Both clients run over the same cache and the same answers (no network: the
request primitive is replaced by one returning a prepared payload), so the
figures compare the client's own work: a quote from the one-second memory and
from the shared SQLite cache; one trading day of 1-minute bars (375 klines)
turned into history rows, and read back from a warm cache; the all-prices list
of 500 symbols built from the statistics payload, and read back from a warm cache.

Run: python bench/bench_quotedesk.py
"""

import datetime as dt
import os
import sys
import tempfile
import threading
import time
import timeit

os.environ["TALVEX_CACHE_DB"] = os.path.join(tempfile.mkdtemp(prefix="qd-bench-"), "cache.db")

from talvex.data import quotedesk as qd  # noqa: E402
from talvex.data.cache.ttlshelf import SQLiteCache  # noqa: E402
from talvex.utils.exceptions import DataProviderError  # noqa: E402

QUOTE = {"symbol": "OGDC", "price": 250.0, "change": 1.5, "change_percent": 0.6, "volume": 1000, "high": 251.0,
         "low": 249.0, "bid": 249.88, "ask": 250.12, "market_state": "UNKNOWN", "st": "UNKNOWN",
         "timestamp": 1_700_000_000.0, "last_updated": "2023-11-14T22:13:20+00:00"}
QUOTE_KEYS = tuple(QUOTE)


def _key(kind, *parts):
    return "::".join([kind] + ["none" if p is None else str(p).lower() for p in parts])


class PyService:
    """The measured paths of the client, written in Python."""

    def __init__(self, cache):
        self.cache = cache
        self._mem_tick_cache = {}
        self._mem_tick_lock = threading.Lock()

    def _get_cached_or_call(self, cache_key, ttl_seconds, func, *args, **kwargs):
        entry = self.cache.get(cache_key)
        if entry is not None and not entry.expired:
            value = entry.value
            if isinstance(value, dict) and all(k in value for k in QUOTE_KEYS):
                return value
        try:
            result = func(*args, **kwargs)
            if result is None:
                return None
            self.cache.set(cache_key, result, ttl_seconds)
            return result
        except Exception as e:
            raise DataProviderError(f"PSX Terminal API call failed: {e}") from e

    def get_price(self, symbol, use_cache=True):
        sym = symbol.upper()
        if use_cache:
            with self._mem_tick_lock:
                entry = self._mem_tick_cache.get(sym)
                if entry and time.time() - entry[0] < 1.0:
                    return entry[1]

        def fetch_price():
            raise AssertionError("no request in this benchmark")

        quote = self._get_cached_or_call(_key("price", symbol), 30, fetch_price) if use_cache else fetch_price()
        with self._mem_tick_lock:
            self._mem_tick_cache[sym] = (time.time(), quote)
        return quote


BARS = [{"timestamp": 1_700_040_600_000 + i * 60_000, "open": 100.0 + i * 0.01, "high": 100.5 + i * 0.01,
         "low": 99.5 + i * 0.01, "close": 100.1 + i * 0.01, "volume": 1000 + i} for i in range(375)]
ITEMS = [{"symbol": f"S{i:03d}", "price": 10.0 + i, "change": 0.1, "changePercent": 0.01, "volume": 100 * i,
          "value": 1.0} for i in range(500)]
STATS = {"topGainers": ITEMS[:200], "topLosers": ITEMS[150:350], "topVolume": ITEMS[300:]}
PAYLOADS = {"/klines/OGDC/1m": BARS, "/stats/REG": STATS}
BAR_KEYS = ("Date", "Open", "High", "Low", "Close", "Volume", "timestamp")
PRICE_KEYS = ("symbol", "price", "change", "change_pct", "volume")


def fake_request(endpoint, params=None, max_retries=5):
    return PAYLOADS[endpoint]


class NoCache:
    """A cache that always misses: the fetch and its conversion run on every call."""

    def get(self, key):
        return None

    def set(self, key, value, ttl_seconds):
        pass


def _rows_with(value, keys):
    return isinstance(value, list) and all(isinstance(r, dict) and all(k in r for k in keys) for r in value)


class PyKlines(PyService):
    """History rows and the all-prices list, written in Python."""

    def get_historical(self, symbol, start_date=None, end_date=None, interval="1d", *, use_cache=True):
        tf = (interval or "").strip().lower() or "1d"

        def fetch_historical():
            payload = fake_request(f"/klines/{symbol.upper()}/{tf}", {"limit": 100})
            rows = []
            if isinstance(payload, list):
                for k in payload:
                    ts = k.get("timestamp", 0)
                    ms = int(ts) if isinstance(ts, (int, float)) else 0
                    when = dt.datetime.fromtimestamp(ms / 1000, tz=dt.timezone.utc).isoformat()
                    rows.append({"Date": when, "Open": k.get("open"), "High": k.get("high"), "Low": k.get("low"),
                                 "Close": k.get("close"), "Volume": k.get("volume"), "timestamp": ts})
            return {"symbol": symbol, "interval": tf, "data": rows}

        if not use_cache:
            return fetch_historical()
        entry = self.cache.get(_key("historical", symbol, start_date, end_date, tf))
        if entry is not None and not entry.expired:
            v = entry.value
            if isinstance(v, dict) and all(k in v for k in ("symbol", "interval", "data")) and _rows_with(
                    v["data"], BAR_KEYS):
                return v
        result = fetch_historical()
        self.cache.set(_key("historical", symbol, start_date, end_date, tf), result, 3600)
        return result

    def get_all_prices(self):
        def fetch_all():
            stats = fake_request("/stats/REG")
            if not stats:
                return {"symbols": []}
            seen = {}
            for name in ("topGainers", "topLosers", "topVolume"):
                for item in stats.get(name, []):
                    sym = item.get("symbol")
                    if not sym or sym in seen:
                        continue
                    seen[sym] = {"symbol": sym, "price": item.get("price"), "change": item.get("change"),
                                 "change_pct": item.get("changePercent", 0) * 100, "volume": item.get("volume")}
            return {"symbols": list(seen.values())}

        entry = self.cache.get("all_prices")
        if entry is not None and not entry.expired:
            v = entry.value
            if isinstance(v, dict) and _rows_with(v.get("symbols"), PRICE_KEYS):
                return v
        result = fetch_all()
        self.cache.set("all_prices", result, 30)
        return result


def bench(label, native, python, number):
    t_native = min(timeit.repeat(native, number=number, repeat=5)) / number
    t_python = min(timeit.repeat(python, number=number, repeat=5)) / number
    print(f"{label:<44} talvex {t_native * 1e6:9.2f} us   python {t_python * 1e6:9.2f} us   "
          f"ratio {t_python / t_native:5.2f}x")


def main():
    cache = SQLiteCache()
    cache.set("price::ogdc", QUOTE, 3600)
    native = qd.PSXTerminalService("http://127.0.0.1:9", cache=cache)
    python = PyService(cache)

    # warm memory: a fresh entry for the symbol
    native.get_price("OGDC")
    python.get_price("OGDC")

    bench("get_price, one-second memory hit", lambda: native.get_price("ogdc"), lambda: python.get_price("ogdc"),
          20000)

    # shared cache: the memory window has passed, the SQLite entry is live
    def stale(service):
        service._mem_tick_cache.clear()

    def shared_native():
        stale(native)
        native.get_price("OGDC")

    def shared_python():
        stale(python)
        python.get_price("OGDC")

    bench("get_price, shared-cache hit (SQLite read)", shared_native, shared_python, 500)

    # history and all prices: conversion of a fresh answer, then a warm cache
    for cache_of in (NoCache, SQLiteCache):
        warm = cache_of is SQLiteCache
        n_svc = qd.PSXTerminalService("http://127.0.0.1:9", cache=cache_of())
        n_svc._make_request = fake_request
        p_svc = PyKlines(n_svc.cache)
        assert n_svc.get_historical("OGDC", interval="1m") == p_svc.get_historical("OGDC", interval="1m")
        assert n_svc.get_all_prices() == p_svc.get_all_prices()
        where = "warm cache" if warm else "fresh answer"
        bench(f"get_historical, 375 1m bars, {where}", lambda: n_svc.get_historical("OGDC", interval="1m"),
              lambda: p_svc.get_historical("OGDC", interval="1m"), 50)
        bench(f"get_all_prices, 500 symbols, {where}", n_svc.get_all_prices, p_svc.get_all_prices, 50)
    return 0


if __name__ == "__main__":
    sys.exit(main())
