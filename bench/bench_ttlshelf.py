"""SQLiteCache set+get throughput against the same cache written with Python's sqlite3 and json.

Both sides follow the same rules: one connection per operation under an instance lock, busy
time-out 10 s, SQLite's default settings (no pragma), JSON text with default=str, commit only on
success. Runs on a disk file and on a tmpfs file (/dev/shm), where the interpreter's overhead is
what differs. Prints pairs per second and the ratio.

    python bench/bench_ttlshelf.py [pairs]
"""

import dataclasses
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Any

from talvex.data.cache.ttlshelf import SQLiteCache


@dataclasses.dataclass
class PyCacheResult:
    value: Any
    expires_at: datetime

    @property
    def expired(self):
        return datetime.now(timezone.utc) >= self.expires_at


class PyCache:
    """The same cache written in Python."""

    def __init__(self, db_path):
        self.db_path = db_path
        os.makedirs(os.path.dirname(os.path.abspath(db_path)), exist_ok=True)
        self._connection_lock = threading.Lock()
        with self._conn() as c:
            c.execute("CREATE TABLE IF NOT EXISTS cache_entries (cache_key TEXT PRIMARY KEY, "
                      "value TEXT NOT NULL, expires_at INTEGER NOT NULL)")
            c.execute("CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)")

    def _conn(self):
        outer = self

        class Scope:
            def __enter__(self):
                outer._connection_lock.acquire()
                try:
                    self.c = sqlite3.connect(outer.db_path, timeout=10, check_same_thread=False)
                except BaseException:
                    outer._connection_lock.release()
                    raise
                return self.c

            def __exit__(self, et, e, tb):
                try:
                    if et is None:
                        self.c.commit()
                finally:
                    self.c.close()
                    outer._connection_lock.release()
                return False

        return Scope()

    def set(self, key, value, ttl_seconds):
        if not isinstance(key, str):
            raise TypeError("key")
        expires = datetime.now(timezone.utc) + timedelta(seconds=int(ttl_seconds))
        payload = json.dumps(value, default=str)
        with self._conn() as c:
            c.execute("INSERT INTO cache_entries (cache_key, value, expires_at) VALUES (?, ?, ?) "
                      "ON CONFLICT(cache_key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at",
                      (key, payload, int(expires.timestamp())))

    def get(self, key):
        if not isinstance(key, str):
            raise TypeError("key")
        with self._conn() as c:
            row = c.execute("SELECT value, expires_at FROM cache_entries WHERE cache_key = ?", (key,)).fetchone()
            if row is None:
                return None
            return PyCacheResult(json.loads(row[0]), datetime.fromtimestamp(row[1], tz=timezone.utc))


VALUE = {"symbol": "OGDC", "price": 123.45, "volume": 1200300, "bars": [[1, 2.5, 3.25, 4.0]] * 5}


def run(cache, pairs):
    t0 = time.perf_counter()
    for i in range(pairs):
        key = f"intraday::k{i % 50}"
        cache.set(key, VALUE, 60)
        r = cache.get(key)
    assert r.value == VALUE
    return pairs / (time.perf_counter() - t0)


def measure(where, pairs, rounds=5):
    """Best of `rounds` interleaved runs, so that load on the machine hits both sides alike."""
    results = {"talvex": 0.0, "python": 0.0}
    with tempfile.TemporaryDirectory(dir=where) as d:
        caches = {"talvex": SQLiteCache(os.path.join(d, "talvex.db")), "python": PyCache(os.path.join(d, "python.db"))}
        for cache in caches.values():
            run(cache, max(pairs // 10, 20))  # warm-up
        for _ in range(rounds):
            for name, cache in caches.items():
                results[name] = max(results[name], run(cache, pairs))
    return results


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    places = [("disk", tempfile.gettempdir() if not os.path.ismount("/tmp") else os.getcwd())]
    if os.path.isdir("/dev/shm"):
        places.append(("tmpfs", "/dev/shm"))
    for label, where in places:
        r = measure(where, pairs)
        print(f"{label:5s} ({where}): talvex {r['talvex']:9.0f} set+get/s   python sqlite3+json "
              f"{r['python']:9.0f} set+get/s   ratio {r['talvex'] / r['python']:.2f}x")


if __name__ == "__main__":
    main()
