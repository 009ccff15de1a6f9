"""Simulated market orders: talvex.utils.execution against a plain-Python equivalent.

Run: python bench/bench_execution.py
"""

import random
import timeit

from talvex.utils import execution


def py_price(base_price, side, slippage_pct=0.001, spread_pct=0.001):
    adj = slippage_pct + spread_pct
    s = side.lower()
    if s == "buy":
        price = base_price * (1 + adj)
    elif s == "sell":
        price = base_price * (1 - adj)
    else:
        raise ValueError(f"Invalid side: {side}. Must be 'buy' or 'sell'")
    return round(float(price), 2)


def py_order(quote, side, qty, slippage_pct=0.001, commission_per_trade=0.0, execution_delay_ms=(100, 500)):
    key = "ask" if side.lower() == "buy" else "bid"
    base = quote.get(key) or quote.get("last_price")
    if base is None:
        raise ValueError("Quote must contain 'last_price', 'bid', or 'ask'")
    price = py_price(base, side, slippage_pct)
    value = price * int(qty)
    fee = round(float(commission_per_trade), 2)
    total = value + fee if side.lower() == "buy" else value - fee
    delay = random.randint(execution_delay_ms[0], execution_delay_ms[1]) / 1000.0
    return {"execution_price": price, "slippage_applied": float(slippage_pct), "commission": fee,
            "total_cost": round(total, 2), "execution_delay": delay, "base_price": base,
            "order_value": round(value, 2)}


def main():
    quote = {"ask": 100.0, "bid": 99.9, "last_price": 99.95}
    n = 100_000
    cases = [
        ("calculate_execution_price", lambda f: f(123.45, "buy"), execution.calculate_execution_price, py_price),
        ("execute_market_order", lambda f: f(quote, "sell", 10, commission_per_trade=25.0),
         execution.execute_market_order, py_order),
    ]
    for name, call, native, python in cases:
        t_native = min(timeit.repeat(lambda: call(native), number=n, repeat=5))
        t_python = min(timeit.repeat(lambda: call(python), number=n, repeat=5))
        print(f"{name:28s} talvex {t_native / n * 1e9:7.0f} ns  python {t_python / n * 1e9:7.0f} ns"
              f"  speed-up x{t_python / t_native:.2f}")


if __name__ == "__main__":
    main()
