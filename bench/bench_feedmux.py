"""talvex.data.feedmux against the same pipeline written in Python, in one run.

A loopback WebSocket server runs in a child process and streams "market_prices"
pulses for 100 symbols (one frame per pulse, as the backend does), each pulse 5 s
of exchange time after the previous one. Both clients read the same frames over
`websockets`: ours is WebSocketStreamProvider (1-minute bars); the peer is the
same pipeline in plain Python (json.loads, the heartbeat and pulse handling,
virtual ticks built as messages, TickData records, the price caches and the
Python bar aggregator of tests/support/bar_reference.py, then the callbacks).

Exchange time is simulated: both clients read "now" from a clock that advances
2.5 s per reading (the shard and the message handler read it once per pulse
each), so pulses are 5 s apart and, with virtual ticks on, every pulse brings
4 interpolated ticks per symbol (500 ticks per frame; 100 with them off).

Reported per client and setting:
  - throughput: frames and ticks per second while the server sends as fast as
    the client takes them (a simulated trading day, 6.5 h = 4,680 pulses);
  - latency: from the server's send of the frame that closes the minute's bars
    to the first bar-close callback, p50 and p99, with frames paced at 40/s;
  - peak RSS after the day (memory stays flat: bounded bar histories).

Run: python bench/bench_feedmux.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from collections import deque
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYMBOLS = [f"S{i:03d}" for i in range(100)]
T0 = datetime(2024, 5, 6, 4, 30, tzinfo=timezone.utc)
PULSE_S = 5
DAY_PULSES = 6 * 3600 // PULSE_S + 30 * 60 // PULSE_S  # 09:30..16:00


def frame(k: int) -> str:
    prices = {s: round(100.0 + (k * 7 + i * 13) % 200 / 10.0, 2) for i, s in enumerate(SYMBOLS)}
    return json.dumps({"type": "market_prices", "prices": prices, "bid": {}, "ask": {}})


# ---------------------------------------------------------------- the server (child process)


def serve(n: int, rate: float, out_path: str) -> None:
    from websockets.asyncio.server import serve as ws_serve

    frames = [frame(k) for k in range(n)]
    sent = []

    async def handler(ws):
        gap = 1.0 / rate if rate else 0.0
        start = time.monotonic()
        for k, f in enumerate(frames):
            if gap:
                due = start + k * gap
                delay = due - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
            sent.append(time.monotonic_ns())
            await ws.send(f)
        await ws.close()

    async def main():
        async with ws_serve(handler, "127.0.0.1", 0, ping_interval=None, max_queue=None,
                            compression=os.environ.get("BENCH_COMPRESSION", "deflate") or None) as server:
            port = next(iter(server.sockets)).getsockname()[1]
            print(port, flush=True)
            while len(sent) < n:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.5)
        with open(out_path, "w") as fh:
            json.dump(sent, fh)

    asyncio.run(main())


class Server:
    def __init__(self, n: int, rate: float) -> None:
        self.out = os.path.join(ROOT, "build", f"bench-feedmux-{os.getpid()}.json")
        os.makedirs(os.path.dirname(self.out), exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, __file__, "--server", str(n), str(rate), self.out],
                                     stdout=subprocess.PIPE, text=True)
        self.url = f"ws://127.0.0.1:{int(self.proc.stdout.readline())}/ws/market"

    def sent(self) -> list[int]:
        self.proc.wait(timeout=600)
        with open(self.out) as fh:
            data = json.load(fh)
        os.unlink(self.out)
        return data


# ---------------------------------------------------------------- simulated exchange clock


class SimClock:
    def __init__(self) -> None:
        self.calls = 0

    def now(self, tz=None):
        t = T0 + timedelta(seconds=2.5 * self.calls)
        self.calls += 1
        return t


def sim_datetime(clock: SimClock):
    """A stand-in for the provider module's datetime global: only now() is simulated."""

    class Sim:
        fromtimestamp = datetime.fromtimestamp

        @staticmethod
        def now(tz=None):
            return clock.now(tz)

    return Sim


# ---------------------------------------------------------------- the Python pipeline


async def python_pipeline(url: str, virtual: bool, clock: SimClock, on_bar, done: asyncio.Event) -> None:
    import websockets
    from support.bar_reference import PyBarAggregator
    from talvex.data.candlesmith import AggregatedBar, TickData
    from talvex.data.fillskew import synthetic_bid_ask_from_last

    agg = PyBarAggregator(1, 500, AggregatedBar)
    latest, marks, last_price, last_ts = {}, {}, {}, {}
    bar_callbacks, raw_callbacks = [on_bar], []

    def push(tick):
        if not tick.symbol or tick.price is None:
            return
        latest[tick.symbol] = float(tick.price)
        if tick.bid is not None and float(tick.bid) > 0:
            marks[tick.symbol] = float(tick.bid)
        elif float(tick.price) > 0:
            marks[tick.symbol] = synthetic_bid_ask_from_last(float(tick.price))[0]
        bar = agg.add_tick(tick)
        if bar is not None:
            for cb in bar_callbacks:
                try:
                    cb(bar)
                except Exception:
                    pass
        for cb in raw_callbacks:
            try:
                cb(tick)
            except Exception:
                pass

    def handle_ticks(data):
        for key, entry in (data.get("ticks") or {}).items():
            if not isinstance(entry, dict):
                continue
            ts = None
            if entry.get("timestamp_ms") is not None:
                try:
                    ts = datetime.fromtimestamp(float(entry["timestamp_ms"]) / 1000.0, tz=timezone.utc)
                except Exception:
                    ts = None
            price = entry.get("last") or entry.get("price") or entry.get("current") or 0.0
            tick = TickData(symbol=str(key).strip().upper(), price=float(price), volume=int(entry.get("volume") or 0),
                            timestamp=ts or clock.now(timezone.utc), high=None, low=None, bid=None, ask=None)
            if tick.price > 0:
                push(tick)

    def handle_prices(data):
        prices = data.get("prices") or {}
        if not isinstance(prices, dict):
            return
        bids = data.get("bid") if isinstance(data.get("bid"), dict) else {}
        asks = data.get("ask") if isinstance(data.get("ask"), dict) else {}
        now = clock.now(timezone.utc)
        for key, value in prices.items():
            try:
                price = float(value)
            except (TypeError, ValueError):
                continue
            if price <= 0:
                continue
            sym = str(key).strip().upper()
            bid = float(bids.get(key) or bids.get(sym) or 0.0)
            ask = float(asks.get(key) or asks.get(sym) or 0.0)
            if bid <= 0 or ask <= 0:
                bid, ask = synthetic_bid_ask_from_last(price)
            push(TickData(symbol=sym, price=price, volume=0, timestamp=now, high=price, low=price, bid=bid, ask=ask))

    def handle(data):
        t = data.get("type")
        if t == "market_ticks":
            handle_ticks(data)
        elif t == "market_prices":
            handle_prices(data)

    def emit_virtual(symbol, new_price, new_ts):
        if not virtual:
            return
        sym = symbol.strip().upper()
        prev, prev_ts = last_price.get(sym), last_ts.get(sym)
        if prev is None or prev_ts is None:
            return
        dt = (new_ts - prev_ts).total_seconds()
        if dt < 1.5:
            return
        steps = max(0, min(10, int(dt) - 1))
        for i in range(1, steps + 1):
            f = i / (steps + 1)
            p = prev + (new_price - prev) * f
            t = prev_ts + (new_ts - prev_ts) * f
            handle({"type": "market_ticks", "ticks": {sym: {"symbol": sym, "price": p, "last": p,
                                                           "timestamp_ms": int(t.timestamp() * 1000),
                                                           "source": "virtual"}}})

    async with websockets.connect(url, ping_interval=30) as ws:
        async for raw in ws:
            try:
                data = json.loads(raw)
            except ValueError:
                continue
            if data.get("type") == "hb":
                data = {"type": "market_prices", "prices": data.get("prices") or {}, "bid": data.get("bid") or {},
                        "ask": data.get("ask") or {}}
            if data.get("type") == "market_prices":
                prices = data.get("prices") or {}
                if isinstance(prices, dict):
                    now = clock.now(timezone.utc)
                    for k, v in prices.items():
                        try:
                            emit_virtual(str(k), float(v), now)
                        except Exception:
                            pass
                    for k, v in prices.items():
                        try:
                            last_price[str(k).strip().upper()] = float(v)
                            last_ts[str(k).strip().upper()] = now
                        except Exception:
                            pass
            handle(data)
    done.set()


# ---------------------------------------------------------------- our pipeline


async def talvex_pipeline(url: str, virtual: bool, clock: SimClock, on_bar, done: asyncio.Event) -> None:
    from talvex.data import feedmux

    os.environ["TALVEX_VIRTUAL_TICKS"] = "1" if virtual else "0"
    feedmux.datetime = sim_datetime(clock)
    p = feedmux.WebSocketStreamProvider(SYMBOLS, interval_minutes=1, websocket_url=url)
    p.on_bar_close(on_bar)
    await p.start()
    while p.is_connected:
        await asyncio.sleep(0.005)
    await p.stop()
    done.set()


# ---------------------------------------------------------------- runs


def run_once(pipeline, n: int, rate: float, virtual: bool):
    """(seconds from first send to end, bar-close latencies in ns of each closing frame)."""
    server = Server(n, rate)
    clock = SimClock()
    first_close: dict = {}

    def on_bar(bar):
        first_close.setdefault(bar.timestamp, time.monotonic_ns())

    async def main():
        done = asyncio.Event()
        await pipeline(server.url, virtual, clock, on_bar, done)
        await done.wait()
        return time.monotonic_ns()

    end = asyncio.run(main())
    sent = server.sent()
    latencies = []
    for ts, at_ns in first_close.items():
        minute = int((ts - T0).total_seconds() // 60)
        k = 12 * (minute + 1)  # the pulse whose message time first passes the minute
        if k < len(sent):
            latencies.append(at_ns - sent[k])
    return (end - sent[0]) / 1e9, latencies


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] / 1e6 if values else float("nan")


def rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main() -> None:
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import logging

    logging.getLogger("talvex").setLevel(logging.ERROR)
    quick = "--quick" in sys.argv
    day = DAY_PULSES // 10 if quick else DAY_PULSES
    lat_frames = 600 if quick else 2400
    print(f"{len(SYMBOLS)} symbols, one frame per 5 s pulse; throughput over {day:,} pulses "
          f"({day * PULSE_S / 3600:.1f} h of exchange time), latency at 40 frames/s over {lat_frames} frames")
    for virtual in (True, False):
        ticks_per_frame = len(SYMBOLS) * (5 if virtual else 1)
        print(f"\nvirtual ticks {'on' if virtual else 'off'} ({ticks_per_frame} ticks per frame)")
        results = {}
        for name, pipeline in (("talvex", talvex_pipeline), ("python", python_pipeline)):
            before = rss_mb()
            secs, _ = run_once(pipeline, day, 0, virtual)
            after = rss_mb()
            _, lat = run_once(pipeline, lat_frames, 40.0, virtual)
            results[name] = (secs, lat)
            print(f"  {name:<7} {day / secs:9.0f} frames/s {day * ticks_per_frame / secs / 1e3:9.1f} k ticks/s   "
                  f"bar-close latency p50 {pct(lat, 0.5):7.2f} ms  p99 {pct(lat, 0.99):7.2f} ms   "
                  f"peak RSS {before:.0f} -> {after:.0f} MB")
        ours, peer = results["talvex"], results["python"]
        print(f"  talvex throughput {peer[0] / ours[0]:.1f}x the Python pipeline; "
              f"talvex p99 {pct(ours[1], 0.99):.2f} ms vs Python p50 {pct(peer[1], 0.5):.2f} ms")


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "--server":
        serve(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    else:
        main()
