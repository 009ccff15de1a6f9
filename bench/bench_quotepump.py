"""TokenBucket acquisitions per second from 8 threads against a Python bucket with the same rules.

Both buckets: capacity and refill rate per minute, lazy refill from time.time() under a
non-reentrant lock (elapsed time clamped at 0, capped at capacity), all-or-nothing takes, the
argument checks of the native one (an exact int, not negative). The bucket is large enough that
every take succeeds, so the figure is the cost of one take with 8 threads contending. A single
thread is measured as well. Prints takes per second and the ratio (target: at least 5x).

    python bench/bench_quotepump.py [takes_per_thread]
"""

import sys
import threading
import time

from talvex.data.quotepump import TokenBucket


class PyTokenBucket:
    """The same bucket written in Python."""

    def __init__(self, capacity=100, refill_rate=100.0):
        if type(capacity) is not int:
            raise TypeError("capacity")
        if capacity < 0:
            raise ValueError("capacity")
        refill_rate = float(refill_rate)
        if not refill_rate > 0 or refill_rate == float("inf"):
            raise ValueError("refill_rate")
        self.capacity = capacity
        self.refill_rate = refill_rate
        self.tokens = float(capacity)
        self.last_refill = time.time()
        self._lock = threading.Lock()

    def _refill(self):
        now = time.time()
        elapsed = max(0.0, now - self.last_refill)
        total = self.tokens + elapsed / 60.0 * self.refill_rate
        self.tokens = self.capacity if total >= self.capacity else total
        self.last_refill = now

    def consume(self, tokens=1):
        if type(tokens) is not int:
            raise TypeError("tokens")
        if tokens < 0:
            raise ValueError("tokens")
        with self._lock:
            self._refill()
            if self.tokens >= tokens:
                self.tokens -= tokens
                return True
            return False


def takes_per_second(bucket, threads, per_thread):
    barrier = threading.Barrier(threads + 1)
    served = []

    def work():
        consume = bucket.consume
        barrier.wait()
        ok = 0
        for _ in range(per_thread):
            ok += consume()
        served.append(ok)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    assert sum(served) == threads * per_thread, "every take should have been served"
    return threads * per_thread / elapsed


def main():
    per_thread = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    capacity = 10**12
    rows = []
    for threads in (8, 1):
        best = {}
        for _ in range(3):
            for name, make in (("talvex", TokenBucket), ("python", PyTokenBucket)):
                rate = takes_per_second(make(capacity, 1e9), threads, per_thread)
                best[name] = max(best.get(name, 0.0), rate)
        rows.append((threads, best["talvex"], best["python"]))
    print(f"{'threads':>7} {'talvex takes/s':>15} {'python takes/s':>15} {'ratio':>7}")
    for threads, native, python in rows:
        print(f"{threads:>7} {native:>15,.0f} {python:>15,.0f} {native / python:>6.1f}x")


if __name__ == "__main__":
    main()
