"""The paper-trading engine end to end, against the local market replay and against backtrader.

Run: python bench/bench_engine.py   (installs backtrader into the running environment if missing)

1. Stream road: the engine follows the replay's market stream for 20 symbols over a simulated
   six-hour trading day (1,440 tick steps of 15 s, 20 ticks per frame, one-minute bars) with a
   built-in strategy (SMA momentum through the SDK adapter) trading 100 shares at its signals.
   The replay's clock is advanced by hand, so its frames go out as fast as the engine takes them
   (no wall-clock pacing). Reported: ticks per second from frame to bar close to fill, p50/p99
   latency from a bar's close to its fill, and the process RSS after 10 % and 100 % of the day.
2. Batch road: one batch cycle (history, summary, signal, fill, records) for 50 symbols over a
   day of one-minute trades, fixed pacing, time per cycle.
3. backtrader running the same SMA momentum rule over the same one-minute bars as the stream road,
   as bars processed per second, beside the stream road's bars per second.
"""

from __future__ import annotations

import asyncio
import dataclasses
import os
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path
from types import SimpleNamespace
from zoneinfo import ZoneInfo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import pandas as pd  # noqa: E402

from support.engine_kit import sma_follower  # noqa: E402
from tools.market_replay import MarketReplay  # noqa: E402
from tools.market_replay import session as replay_session  # noqa: E402

PKT = ZoneInfo("Asia/Karachi")
TOKEN = "bench-token"
N_STREAM = 20
N_BATCH = 50
STEPS = 6 * 3600 // replay_session.TICK_STEP_S
SPEED = 2.0  # replay seconds per clock second (not 1: no heartbeat frames)


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def listings(n):
    base = replay_session.LISTINGS
    return tuple(dataclasses.replace(base[i % len(base)], symbol=f"{base[i % len(base)].symbol}{i}")
                 for i in range(n))


class ManualClock:
    def __init__(self, now):
        self.now = now
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            return self.now

    def advance(self, seconds):
        with self.lock:
            self.now += seconds


class Replay(MarketReplay):
    """The replay with `n` listed symbols."""

    def __init__(self, n, **kwargs):
        super().__init__(**kwargs)
        self._listings = listings(n)

    async def start(self):
        await super().start()
        self.session = replay_session.SyntheticSession(self.seed, self.session.anchor_s, self._listings)
        return self


def start_replay(replay):
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    stop = []

    async def main():
        stop.append(asyncio.Event())
        await replay.start()
        ready.set()
        await stop[0].wait()
        await replay.close()

    thread = threading.Thread(target=lambda: loop.run_until_complete(main()), daemon=True)
    thread.start()
    ready.wait(10)

    def close():
        loop.call_soon_threadsafe(stop[0].set)
        thread.join(10)

    return close


def quiet_engine_output(cyclomat):
    cyclomat.log_line = lambda *a, **k: None


# ---------------------------------------------------------------- 1. stream road


def stream_road(workdir):
    from talvex.data.feedmux import WebSocketStreamProvider
    from talvex.trader_core.execution import cyclomat

    quiet_engine_output(cyclomat)
    start = datetime.now(PKT).replace(hour=9, minute=30, second=0, microsecond=0).timestamp()
    clock = ManualClock(time.time())
    replay = Replay(N_STREAM, speed=SPEED, seed=7, token=TOKEN, market="open", clock=clock, start_time=start)
    close_replay = start_replay(replay)
    symbols = [lst.symbol for lst in listings(N_STREAM)]
    cyclomat.now_tz = lambda: datetime.fromtimestamp(replay.virtual_time(), PKT)
    provider = WebSocketStreamProvider(symbols, interval_minutes=1, websocket_url=replay.ws_url + "/ws/market",
                                       token=TOKEN)
    # No backend on the engine's side: its telemetry and trade log stay local (the stream itself
    # still comes from the replay's backend route).
    config = cyclomat.EngineConfig(cycle_minutes=1, revaluation_interval=0, log_dir=workdir / "logs")
    engine = cyclomat.TradingEngine(symbols, sma_follower(symbols), config=config, data_service=provider,
                                    bot_id="bench-stream")

    closes = {"bars": 0, "t": 0.0}
    latencies = []

    def on_close(bar):  # registered before the engine's handler: runs first at each close
        closes["bars"] += 1
        closes["t"] = time.perf_counter()

    provider.on_bar_close(on_close)
    fill = engine.execute_order

    def timed_fill(*args, **kwargs):
        result = fill(*args, **kwargs)
        latencies.append(time.perf_counter() - closes["t"])
        return result

    engine.execute_order = timed_fill
    ticks = {"n": 0}
    provider.on_raw_tick(lambda tick: ticks.__setitem__("n", ticks["n"] + 1))
    rss = {}

    async def main():
        run = asyncio.ensure_future(engine.run_forever())
        while not provider.is_connected:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        sent = replay.session.steps
        t0 = time.perf_counter()
        for tenth in range(1, 11):
            clock.advance(STEPS / 10 * replay_session.TICK_STEP_S / SPEED)
            target = (sent + STEPS * tenth // 10) * N_STREAM
            while ticks["n"] < target:
                await asyncio.sleep(0.002)
            if tenth in (1, 10):
                rss[tenth * 10] = rss_mb()
        elapsed = time.perf_counter() - t0
        engine.stop()
        await run
        return elapsed

    elapsed = asyncio.run(main())
    close_replay()
    bars = {s: provider.get_bar_history(s) for s in symbols}
    return {"ticks": ticks["n"], "elapsed": elapsed, "bars": closes["bars"], "fills": len(latencies),
            "latencies": latencies, "rss": rss, "bar_frames": bars}


# ---------------------------------------------------------------- 2. batch road


class DayService:
    """A data service answering a day of one-minute trades per symbol (PSX Terminal row shape)."""

    def __init__(self, symbols, day_start):
        self.rows = {}
        for i, symbol in enumerate(symbols):
            price = 100.0 + i
            rows = []
            for minute in range(360):
                price *= 1.0 + 0.002 * ((minute * 7 + i) % 11 - 5) / 5
                ts = int((day_start + timedelta(minutes=minute)).timestamp() * 1000)
                rows.append({"timestamp": ts, "price": round(price, 2), "volume": 1000.0, "open": price,
                             "high": price, "low": price})
            self.rows[symbol] = rows

    def get_intraday(self, symbol, lookback_days=2, use_cache=True):
        return list(self.rows[symbol])


def batch_road(workdir):
    from talvex.trader_core.execution import cyclomat
    from talvex.trader_core.strategies.momentum import SMAMomentumStrategy

    quiet_engine_output(cyclomat)
    day = datetime.now(PKT).replace(hour=9, minute=30, second=0, microsecond=0)
    symbols = [f"S{i:02d}" for i in range(N_BATCH)]
    config = cyclomat.EngineConfig(cycle_minutes=15, fast_sleep_seconds=0.0, revaluation_interval=0,
                                   log_dir=workdir / "logs")
    engine = cyclomat.TradingEngine(symbols, SMAMomentumStrategy(ma_period=5), config=config,
                                    data_service=DayService(symbols, day), bot_id="bench-batch")
    engine._bourseoracle = SimpleNamespace(get_status=lambda: SimpleNamespace(can_trade=True, is_open=True,
                                                                              can_paper_trade=True))
    engine._session_start = day
    engine._session_end = day + timedelta(hours=6, minutes=15)
    engine._last_cycle_close = day
    times = []
    for k in range(1, 21):
        end = day + timedelta(minutes=15 * k)
        t = time.perf_counter()
        engine._process_cycle(end, telemetry=True, warm_start=False, log_warm=False)
        times.append(time.perf_counter() - t)
    return {"times": times, "trades": len(engine.portfolio.get_trades(limit=100000))}


# ---------------------------------------------------------------- 3. backtrader


def backtrader_run(frames):
    try:
        import backtrader as bt
    except ImportError:
        import subprocess

        if subprocess.run([sys.executable, "-m", "pip", "install", "-q", "backtrader"]).returncode != 0:
            return None
        import backtrader as bt

    class SmaMomentum(bt.Strategy):
        def __init__(self):
            self.sma = {d: bt.indicators.SMA(d.close, period=3) for d in self.datas}

        def next(self):
            for d in self.datas:
                if len(d) < 3:
                    continue
                held = self.getposition(d).size
                if d.close[0] > self.sma[d][0] and not held:
                    self.buy(data=d, size=100)
                elif d.close[0] < self.sma[d][0] and held:
                    self.sell(data=d, size=100)

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(1_000_000.0)
    bars = 0
    for symbol, frame in frames.items():
        df = frame.set_index(pd.to_datetime(frame["timestamp"]))[["open", "high", "low", "close", "volume"]]
        bars += len(df)
        cerebro.adddata(bt.feeds.PandasData(dataname=df), name=symbol)
    cerebro.addstrategy(SmaMomentum)
    t = time.perf_counter()
    cerebro.run()
    return {"bars": bars, "elapsed": time.perf_counter() - t}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        workdir = Path(tmp)
        import io
        import contextlib

        with contextlib.redirect_stdout(io.StringIO()):
            stream = stream_road(workdir)
            batch = batch_road(workdir)
        bt_result = backtrader_run(stream["bar_frames"])

    lat = sorted(stream["latencies"])
    pct = (lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e3) if lat else (lambda q: float("nan"))
    ticks_per_s = stream["ticks"] / stream["elapsed"]
    engine_bars_per_s = stream["bars"] / stream["elapsed"]
    print(f"stream road, {N_STREAM} symbols, {STEPS} steps (one simulated day):")
    print(f"  {stream['ticks']:,} ticks in {stream['elapsed']:.2f} s: {ticks_per_s:,.0f} ticks/s "
          f"(frame -> bar close -> strategy -> fill)")
    print(f"  {stream['bars']:,} bar closes, {stream['fills']:,} fills; bar close -> fill latency "
          f"p50 {pct(0.50):.3f} ms, p99 {pct(0.99):.3f} ms")
    print(f"  RSS {stream['rss'].get(10, float('nan')):.1f} MB at 10 % of the day, "
          f"{stream['rss'].get(100, float('nan')):.1f} MB at 100 %")
    times = batch["times"]
    print(f"batch road, {N_BATCH} symbols: cycle time median {statistics.median(times) * 1e3:.1f} ms, "
          f"max {max(times) * 1e3:.1f} ms over {len(times)} cycles ({batch['trades']} fills)")
    if bt_result is None:
        print("backtrader: not installed and could not be installed (pip install backtrader)")
    else:
        bt_rate = bt_result["bars"] / bt_result["elapsed"]
        print(f"backtrader, same SMA momentum over the same {bt_result['bars']:,} bars: {bt_rate:,.0f} bars/s; "
              f"engine stream road {engine_bars_per_s:,.0f} bars/s (with {ticks_per_s:,.0f} ticks/s of intake) "
              f"= {engine_bars_per_s / bt_rate:.2f}x")


if __name__ == "__main__":
    main()
