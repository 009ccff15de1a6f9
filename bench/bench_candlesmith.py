"""talvex.data.candlesmith.BarAggregator against its peers, in one run.

Ticks: 100 symbols trading round-robin, a random-walk price, volumes 0..500, one
tick every 50 ms of exchange time, and 5 % of the ticks stamped two minutes late
(they join the open bar). Bars are 1 minute long, so about one tick in twelve
closes a bar. Tick records are built before the clock starts; only `add_tick`
(or the peer's intake) is timed.

Peers:
  (a) the same rules written plainly in Python (tests/support/bar_reference.py);
  (b) nautilus_trader's time-bar aggregation (`TimeBarAggregator`, one per
      instrument, on a test clock advanced to each trade's time) fed the same
      trades. nautilus_trader is a bench-only dependency: this script installs
      it into its own virtual environment (build/bench-nautilus, kept out of the
      project's environment because it brings pyarrow, uvloop and others) when
      it is missing, and runs that part there. With --no-nautilus, or when it
      cannot be installed, that column is left out.

Also: `get_history` of 500 bars against building the same frame in Python, and
the peak RSS after 1 M and 10 M ticks through one aggregator (bounded
histories keep memory flat; --quick stops at 1 M).

Run: python bench/bench_candlesmith.py [--quick] [--no-nautilus]
"""

from __future__ import annotations

import gc
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NAUTILUS_VENV = os.path.join(ROOT, "build", "bench-nautilus")
NAUTILUS_PIN = "nautilus_trader>=1.200,<2"

SYMBOLS = [f"S{i:03d}" for i in range(100)]
T0 = datetime(2024, 5, 6, 4, 30, tzinfo=timezone.utc)
STEP_S = 0.05
LATE_S = 120
LATE_SHARE = 0.05


def trades(start: int, n: int, seed: int = 7):
    """(symbol, price, volume, seconds since T0) for ticks start..start+n-1."""
    rng = random.Random(seed * 1_000_003 + start)
    out = []
    for i in range(start, start + n):
        late = rng.random() < LATE_SHARE
        secs = i * STEP_S - (LATE_S if late and i * STEP_S > LATE_S else 0)
        price = round(100.0 + 10.0 * rng.random(), 2)
        out.append((SYMBOLS[i % len(SYMBOLS)], price, rng.randint(0, 500), secs))
    return out


def rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# ---------------------------------------------------------------- nautilus worker (runs in its own venv)


def nautilus_worker(n: int, repeats: int) -> None:
    from nautilus_trader.common.component import TestClock
    from nautilus_trader.data.aggregation import TimeBarAggregator
    from nautilus_trader.model.data import BarType, TradeTick
    from nautilus_trader.model.enums import AggressorSide
    from nautilus_trader.model.identifiers import TradeId
    from nautilus_trader.model.objects import Price, Quantity
    from nautilus_trader.test_kit.providers import TestInstrumentProvider

    t0_ns = int(T0.timestamp() * 1e9)
    best = []
    for _ in range(repeats):
        clock = TestClock()
        clock.set_time(t0_ns)
        closed = []
        aggs, insts = {}, {}
        for sym in SYMBOLS:
            inst = TestInstrumentProvider.equity(symbol=sym, venue="XNAS")
            insts[sym] = inst
            bar_type = BarType.from_str(f"{inst.id}-1-MINUTE-LAST-INTERNAL")
            # bars include their start and are stamped with it, and empty intervals make no bar, as ours
            agg = TimeBarAggregator(inst, bar_type, closed.append, clock, interval_type="right-open",
                                    timestamp_on_close=False, build_with_no_updates=False)
            if hasattr(agg, "start_timer"):  # older releases start their timer on request
                agg.start_timer()
            aggs[sym] = agg
        ticks = []
        for k, (sym, price, volume, secs) in enumerate(trades(0, n)):
            ts = t0_ns + int(secs * 1e9)
            ticks.append((sym, ts, TradeTick(insts[sym].id, Price(price, 2), Quantity(max(volume, 1), 0),
                                             AggressorSide.BUYER, TradeId(str(k)), ts, ts)))
        gc.collect()
        now = t0_ns
        start = time.perf_counter()
        for sym, ts, tick in ticks:
            if ts > now:
                for event in clock.advance_time(ts):
                    event.handle()
                now = ts
            aggs[sym].handle_trade_tick(tick)
        best.append(time.perf_counter() - start)
    print(json.dumps({"seconds": min(best), "bars": len(closed), "version": __import__("nautilus_trader").__version__}))


def nautilus_python() -> str | None:
    py = os.path.join(NAUTILUS_VENV, "bin", "python")
    probe = [py, "-c", "import nautilus_trader"]
    if os.path.exists(py) and subprocess.run(probe, capture_output=True).returncode == 0:
        return py
    print(f"installing {NAUTILUS_PIN} into {NAUTILUS_VENV} (bench only) ...", flush=True)
    try:
        subprocess.run([sys.executable, "-m", "venv", NAUTILUS_VENV], check=True)
        subprocess.run([py, "-m", "pip", "install", "-q", NAUTILUS_PIN], check=True, timeout=600)
    except (subprocess.SubprocessError, OSError) as exc:
        print(f"nautilus_trader could not be installed ({exc}); its column is left out")
        return None
    return py if subprocess.run(probe, capture_output=True).returncode == 0 else None


def run_nautilus(n: int, repeats: int):
    py = nautilus_python()
    if not py:
        return None
    out = subprocess.run([py, os.path.abspath(__file__), "--nautilus-worker", str(n), str(repeats)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print("nautilus worker failed:\n" + out.stderr[-2000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- talvex and the Python peer


def make_ticks(TickData, start: int, n: int):
    return [TickData(symbol=s, price=p, volume=v, timestamp=T0 + timedelta(seconds=secs))
            for s, p, v, secs in trades(start, n)]


def time_intake(agg_factory, ticks, repeats: int) -> float:
    best = []
    for _ in range(repeats):
        agg = agg_factory()
        add = agg.add_tick
        gc.collect()
        start = time.perf_counter()
        for t in ticks:
            add(t)
        best.append(time.perf_counter() - start)
    return min(best)


def main() -> None:
    quick = "--quick" in sys.argv
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import logging

    logging.getLogger("talvex.data.candlesmith").setLevel(logging.WARNING)
    from support.bar_reference import PyBarAggregator
    from talvex.data.candlesmith import AggregatedBar, BarAggregator, TickData

    n = 200_000 if quick else 1_000_000
    repeats = 3
    ticks = make_ticks(TickData, 0, n)
    ours = time_intake(lambda: BarAggregator(1, 500), ticks, repeats)
    plain = time_intake(lambda: PyBarAggregator(1, 500, AggregatedBar), ticks, repeats)
    print(f"add_tick, {n:,} ticks, 100 symbols, 5 % late, 1-minute bars (best of {repeats})")
    print(f"  talvex BarAggregator     {n / ours / 1e6:8.2f} M ticks/s")
    print(f"  pure-Python aggregator   {n / plain / 1e6:8.2f} M ticks/s   talvex is {plain / ours:5.1f}x faster")
    nt = None if "--no-nautilus" in sys.argv else run_nautilus(n, repeats)
    if nt:
        print(f"  nautilus_trader {nt['version']:<9}{n / nt['seconds'] / 1e6:8.2f} M ticks/s   "
              f"talvex is {nt['seconds'] / ours:5.1f}x faster")
    del ticks

    # get_history of 500 bars
    agg = BarAggregator(1, 500)
    for t in make_ticks(TickData, 0, 100 * 12 * 520):
        agg.add_tick(t)
    sym = SYMBOLS[3]
    assert len(agg._bar_history[sym]) == 500
    runs = 200

    def timed(fn):
        samples = []
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(runs):
                fn()
            samples.append((time.perf_counter() - start) / runs)
        return statistics.median(samples)

    native = timed(lambda: agg.get_history(sym))
    python = timed(lambda: PyBarAggregator.get_history(agg, sym))
    print(f"get_history, 500 bars: talvex {native * 1e6:8.1f} us, Python frame build {python * 1e6:8.1f} us "
          f"({python / native:4.1f}x)")

    # memory over a long stream
    del agg
    gc.collect()
    agg = BarAggregator(1, 500)
    marks = [1_000_000] if quick else [1_000_000, 10_000_000]
    done, chunk = 0, 100_000
    print(f"peak RSS before the stream: {rss_mb():.0f} MB")
    for mark in marks:
        while done < mark:
            for t in make_ticks(TickData, done, chunk):
                agg.add_tick(t)
            done += chunk
        print(f"peak RSS after {done:>10,} ticks: {rss_mb():.0f} MB "
              f"(bars held: {sum(len(q) for q in agg._bar_history.values()):,})")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--nautilus-worker":
        nautilus_worker(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
