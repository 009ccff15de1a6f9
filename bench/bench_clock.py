"""Exchange clock and market status: talvex against plain-Python equivalents.

- date-time reading: MarketHoursResponse._parse_datetime against
  datetime.fromisoformat guarded the same way (no "Z", None on failure);
- cached status: MarketHoursService.get_status on a fresh cache against a
  plain-Python class doing the same wall-clock cache test;
- session window and next opening: clockkit against the same arithmetic in Python.

Run: python bench/bench_clock.py
"""

import time
import timeit
from datetime import datetime, timedelta

from talvex.utils import clockkit
from talvex.utils.bourseoracle import MarketHoursResponse, MarketHoursService


def py_parse(text):
    if not text or text.endswith("Z"):
        return None
    try:
        return datetime.fromisoformat(text)
    except ValueError:
        return None


class PyService:
    def __init__(self, ttl=300):
        self.cache_ttl = ttl
        self._cache = object()
        self._cache_time = time.time()

    def get_status(self, force_refresh=False):
        now = time.time()
        if not force_refresh and self._cache is not None and now - self._cache_time < self.cache_ttl:
            return self._cache
        raise AssertionError("benchmark expects a cache hit")


def py_window(t):
    return (t.replace(hour=9, minute=0, second=0, microsecond=0), t.replace(hour=15, minute=30, second=0, microsecond=0))


def py_next_open(ref):
    start = py_window(ref)[0]
    if ref < start and ref.weekday() < 5:
        return start
    c = start + timedelta(days=1)
    while c.weekday() >= 5:
        c += timedelta(days=1)
    return c


def main():
    clockkit.settings = None  # defaults, as the Python versions use
    n = 200_000
    svc = MarketHoursService(cache_ttl_seconds=300)
    svc.get_status()
    py_svc = PyService()
    moment = datetime(2026, 12, 18, 16, 5)
    cases = [
        ("parse '2025-01-06T09:30:00.250+05:00'",
         lambda: MarketHoursResponse._parse_datetime("2025-01-06T09:30:00.250+05:00"),
         lambda: py_parse("2025-01-06T09:30:00.250+05:00")),
        ("cached get_status", svc.get_status, py_svc.get_status),
        ("today_session_window", lambda: clockkit.today_session_window(moment), lambda: py_window(moment)),
        ("next_market_open (Friday evening)", lambda: clockkit.next_market_open(moment), lambda: py_next_open(moment)),
    ]
    for name, native, python in cases:
        a = min(timeit.repeat(native, number=n, repeat=3)) / n * 1e9
        b = min(timeit.repeat(python, number=n, repeat=3)) / n * 1e9
        print(f"{name:40s} talvex {a:7.0f} ns  python {b:7.0f} ns  ratio {b / a:5.2f}x")


if __name__ == "__main__":
    main()
