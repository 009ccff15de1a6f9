"""Tick handling: PSXWebSocketClient._handle_message against the same handling in Python.

One "market_ticks" frame of 500 symbols (half with their own bid/ask, half
taking the synthetic pair) is decoded, turned into TickData records, cached
under the lock and handed to one tick callback. Reported as ticks per second.

Run: python bench/bench_tickwire.py
"""

import json
import threading
import timeit
from dataclasses import fields, make_dataclass
from datetime import datetime

from talvex.data.fillskew import synthetic_bid_ask_from_last
from talvex.data.tickwire import PSXWebSocketClient, TickData

N_SYMBOLS = 500


# A plain Python dataclass with the record's fields.
PyTick = make_dataclass("PyTick", [(f.name, f.type) for f in fields(TickData)])


class PyClient:
    """The tick path of the client written in Python."""

    def __init__(self):
        self.tick_cache = {}
        self._cache_lock = threading.Lock()
        self.tick_callbacks = []

    async def _handle_message(self, message):
        try:
            data = json.loads(message)
        except json.JSONDecodeError:
            return
        if data.get("type") == "market_ticks":
            ticks = data.get("ticks") or {}
            if not isinstance(ticks, dict):
                return
            for key, t in ticks.items():
                if not isinstance(t, dict):
                    continue
                symbol = str(t.get("symbol") or key or "").upper()
                if not symbol:
                    continue
                try:
                    price = float(t.get("last") or t.get("price") or t.get("current") or 0.0)
                except (TypeError, ValueError):
                    continue
                if price <= 0:
                    continue
                try:
                    bid = float(t.get("bid")) if t.get("bid") else 0.0
                    ask = float(t.get("ask")) if t.get("ask") else 0.0
                    if bid <= 0 or ask <= 0:
                        bid, ask = synthetic_bid_ask_from_last(price)
                    tick = PyTick(
                        symbol=symbol,
                        price=price,
                        change=float(t.get("change")) if t.get("change") else 0.0,
                        change_percent=float(t.get("change_percent")) if t.get("change_percent") else 0.0,
                        volume=int(t.get("volume")) if t.get("volume") else 0,
                        trades=int(t.get("trades")) if t.get("trades") else 0,
                        high=float(t.get("high")) if t.get("high") else price,
                        low=float(t.get("low")) if t.get("low") else price,
                        bid=bid,
                        ask=ask,
                        bid_volume=int(t.get("bid_volume")) if t.get("bid_volume") else 0,
                        ask_volume=int(t.get("ask_volume")) if t.get("ask_volume") else 0,
                        timestamp=datetime.now(),
                        market_state=str(t.get("market_state") or t.get("st") or "UNKNOWN"),
                    )
                except Exception:
                    continue
                with self._cache_lock:
                    self.tick_cache[symbol] = tick
                for cb in self.tick_callbacks:
                    try:
                        cb(tick)
                    except Exception:
                        pass


def frame():
    ticks = {}
    for i in range(N_SYMBOLS):
        tick = {"symbol": f"SYM{i}", "last": 100.0 + i / 10, "change": 0.5, "change_percent": 0.4,
                "volume": 1000 + i, "trades": 12, "high": 101.0 + i / 10, "low": 99.0 + i / 10, "st": "OPEN"}
        if i % 2:
            tick.update(bid=99.9 + i / 10, ask=100.1 + i / 10, bid_volume=100, ask_volume=200)
        ticks[f"SYM{i}"] = tick
    return json.dumps({"type": "market_ticks", "ticks": ticks})


def run(client, message):
    coro = client._handle_message(message)
    try:
        coro.send(None)
    except StopIteration:
        return
    raise RuntimeError("the handler suspended")


def main():
    message = frame()
    native = PSXWebSocketClient(ws_url="ws://127.0.0.1:9/ws/market")
    python = PyClient()
    for c in (native, python):
        c.tick_callbacks.append(lambda tick: None)
        run(c, message)
    a, b = native.tick_cache["SYM7"], python.tick_cache["SYM7"]
    assert [getattr(a, f) for f in ("price", "bid", "ask", "volume", "high")] == \
        [getattr(b, f) for f in ("price", "bid", "ask", "volume", "high")]
    # Interleaved rounds, best of each: steady against other load on the machine.
    n, t_native, t_python = 10, float("inf"), float("inf")
    for _ in range(30):
        t_native = min(t_native, timeit.timeit(lambda: run(native, message), number=n) / n)
        t_python = min(t_python, timeit.timeit(lambda: run(python, message), number=n) / n)
    print(f"market_ticks frame of {N_SYMBOLS} symbols through _handle_message")
    print(f"  talvex {N_SYMBOLS / t_native:12,.0f} ticks/s   python {N_SYMBOLS / t_python:12,.0f} ticks/s"
          f"   speed-up x{t_python / t_native:.2f}")


if __name__ == "__main__":
    main()
