"""Fill and mark prices: talvex.data.fillskew against a plain-Python equivalent.

Run: python bench/bench_fillskew.py
"""

import math
import timeit

from talvex.data import fillskew


def py_pair(last):
    x = float(last)
    if x <= 0 or math.isnan(x):
        return 0.0, 0.0
    return round(x * 0.9995, 2), round(x * 1.0005, 2)


def py_read(q, k):
    return float(q.get(k) or 0.0)


def py_ensure(q):
    mid = py_read(q, "price")
    if mid <= 0:
        return q
    bid, ask = py_read(q, "bid"), py_read(q, "ask")
    if bid <= 0 or ask <= 0:
        q["bid"], q["ask"] = py_pair(mid)
    return q


def py_exec(q, side):
    side_u = side.upper()
    py_ensure(q)
    mid, bid, ask = py_read(q, "price"), py_read(q, "bid"), py_read(q, "ask")
    if side_u == "BUY":
        return ask if ask > 0 else (py_pair(mid)[1] if mid > 0 else 0.0)
    return bid if bid > 0 else (py_pair(mid)[0] if mid > 0 else 0.0)


def py_mark(q, *, qty):
    py_ensure(q)
    mid, bid, ask = py_read(q, "price"), py_read(q, "bid"), py_read(q, "ask")
    if qty < 0:
        return ask if ask > 0 else (py_pair(mid)[1] if mid > 0 else 0.0)
    return bid if bid > 0 else (py_pair(mid)[0] if mid > 0 else 0.0)


CASES = [
    ("synthetic pair", lambda f: f[0](123.45), (fillskew.synthetic_bid_ask_from_last, py_pair)),
    ("execution price (price-only quote)", lambda f: f[0]({"price": 123.45}, "BUY"),
     (fillskew.mark_execution_price, py_exec)),
    ("mark (full quote)", lambda f: f[0]({"price": 123.45, "bid": 123.4, "ask": 123.5}, qty=-5.0),
     (fillskew.mark_to_market_price, py_mark)),
]


def main():
    n = 200_000
    for name, call, (native, python) in CASES:
        assert call((native,)) == call((python,))
        t_native = min(timeit.repeat(lambda: call((native,)), number=n, repeat=5))
        t_python = min(timeit.repeat(lambda: call((python,)), number=n, repeat=5))
        print(f"{name:38s} talvex {t_native / n * 1e9:7.0f} ns  python {t_python / n * 1e9:7.0f} ns"
              f"  speed-up x{t_python / t_native:.2f}")


if __name__ == "__main__":
    main()
