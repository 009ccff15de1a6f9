"""PSX Terminal client: talvex.data.quotedesk against the same code paths written in Python.

Both clients run over the same SQLiteCache (a temporary file), so the figures
compare the client's own work on the paths that serve callers without a request:
a quote from the one-second memory, and a quote from the shared cache (the
memory window passed).

Run: python bench/bench_quotedesk.py
"""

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
