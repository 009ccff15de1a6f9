"""talvex.indicators against the same calls in pandas, in TA-Lib and, where the
indicator exists there, in `ta`, on 500, 10,000 and 1,000,000 points, in one run.

The pandas peer is the plain formulation of each indicator
(tests/support/pandas_reference.py), which our results match bit for bit.
TA-Lib (`ta-lib` on PyPI, a benchmark-only dependency installed here with pip
when missing) is what a user who needs speed reaches for: its C loops over the
numpy array, with the result wrapped in a Series on the input's index as ours
is. It computes slightly different things (Wilder-smoothed RSI, MACD seeded
with simple averages, population deviation in the bands) in single passes
without compensated sums; it is there for speed. The `ta` peer is its class for
the same indicator, also for scale. Neither has a cumulative VWAP.

Each cell is the median of several timed batches; the ratio is our median
time over the peer's (below 1: we are faster). The built-in strategies'
generate_signals are timed the same way against their pandas formulation, up
to 100,000 bars.

Run: python bench/bench_indicators.py [--quick]
"""

import importlib
import os
import statistics
import subprocess
import sys
import time
import warnings

# No BLAS is timed here; its idle worker threads would only compete for the CPU.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import pandas_reference as ref  # noqa: E402
from talvex import indicators as ind  # noqa: E402
from talvex.trader_core.strategies import momentum, snapback  # noqa: E402

try:
    from ta import momentum as ta_momentum
    from ta import trend as ta_trend
    from ta import volatility as ta_volatility
except ImportError:  # pragma: no cover - ta is a declared dependency
    ta_momentum = ta_trend = ta_volatility = None

SIZES = [500, 10_000, 1_000_000]


def load_talib():
    """The talib module, installed with pip when missing; None when that fails."""
    try:
        return importlib.import_module("talib")
    except ImportError:
        pass
    print("installing ta-lib for the benchmark ...", flush=True)
    result = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "ta-lib"], capture_output=True, text=True)
    if result.returncode != 0:
        print(f"ta-lib could not be installed; comparing against pandas only:\n{result.stderr.strip()}")
        return None
    importlib.invalidate_caches()
    try:
        return importlib.import_module("talib")
    except ImportError as exc:
        print(f"ta-lib could not be imported ({exc}); comparing against pandas only")
        return None


def data(n):
    rng = np.random.default_rng(42)
    close = pd.Series(100 + rng.normal(0, 1, n).cumsum(), name="close",
                      index=pd.date_range("2026-01-05 09:30", periods=n, freq="s"))
    frame = pd.DataFrame({"price": close, "close": close, "volume": rng.integers(1, 10_000, n)})
    return close, frame


def median_time(fn, n):
    """Median seconds per call over batches sized to the input."""
    loops = max(1, 200_000 // max(n, 1)) if n < 1_000_000 else 1
    batches = 7 if n < 1_000_000 else 9
    fn()  # warm up
    times = []
    for _ in range(batches):
        t = time.perf_counter()
        for _ in range(loops):
            fn()
        times.append((time.perf_counter() - t) / loops)
    return statistics.median(times)


def indicator_cases(close, frame, talib):
    """(name, ours, pandas, TA-Lib or None, ta or None) per indicator."""
    ta = ta_momentum is not None
    tl = talib is not None
    values = close.to_numpy()

    def series(arr):  # TA-Lib's array as the Series a caller of ours gets
        return pd.Series(arr, index=close.index, name=close.name, copy=False)

    return [
        ("SMA(20)", lambda: ind.SMA(close, 20), lambda: ref.sma(close, 20),
         tl and (lambda: series(talib.SMA(values, 20))),
         ta and (lambda: ta_trend.SMAIndicator(close, 20).sma_indicator())),
        ("EMA(20)", lambda: ind.EMA(close, 20), lambda: ref.ema(close, 20),
         tl and (lambda: series(talib.EMA(values, 20))),
         ta and (lambda: ta_trend.EMAIndicator(close, 20).ema_indicator())),
        ("VWAP", lambda: ind.VWAP(frame), lambda: ref.vwap(frame), None, None),
        ("RSI(14)", lambda: ind.RSI(close), lambda: ref.rsi(close),
         tl and (lambda: series(talib.RSI(values, 14))),
         ta and (lambda: ta_momentum.RSIIndicator(close, 14).rsi())),
        ("MACD", lambda: ind.MACD(close), lambda: ref.macd(close),
         tl and (lambda: tuple(series(a) for a in talib.MACD(values, 12, 26, 9))),
         ta and (lambda: _ta_macd(close))),
        ("BollingerBands", lambda: ind.BollingerBands(close), lambda: ref.bollinger_bands(close),
         tl and (lambda: tuple(series(a) for a in talib.BBANDS(values, 20, 2.0, 2.0))),
         ta and (lambda: _ta_bands(close))),
    ]


def _ta_macd(close):
    m = ta_trend.MACD(close)
    return m.macd(), m.macd_signal(), m.macd_diff()


def _ta_bands(close):
    b = ta_volatility.BollingerBands(close, 20, 2)
    return b.bollinger_hband(), b.bollinger_mavg(), b.bollinger_lband()


def strategy_cases(frame):
    f = frame[["price", "volume"]]
    v = frame[["close", "volume"]]
    return [
        ("SMAMomentum", lambda: momentum.SMAMomentumStrategy().generate_signals(f), lambda: ref.sma_momentum(f)),
        ("DualSMAMomentum", lambda: momentum.DualSMAMomentumStrategy().generate_signals(f),
         lambda: ref.dual_sma_momentum(f)),
        ("RSIMomentum", lambda: momentum.RSIMomentumStrategy().generate_signals(f), lambda: ref.rsi_momentum(f)),
        ("MACDCrossover", lambda: momentum.MACDCrossoverStrategy().generate_signals(f),
         lambda: ref.macd_crossover(f)),
        ("BollingerReversion", lambda: snapback.BollingerMeanReversionStrategy().generate_signals(f),
         lambda: ref.bollinger_reversion(f)),
        ("VWAPReversion", lambda: snapback.VWAPReversionStrategy().generate_signals(v),
         lambda: ref.vwap_reversion(v)),
    ]


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1e3:8.2f} ms"


def main():
    sizes = [500, 10_000] if "--quick" in sys.argv else SIZES
    talib = load_talib()
    warnings.simplefilter("ignore")
    print("ratios are talvex time / peer time (below 1: talvex is faster)")
    print(f"{'indicator':<16}{'points':>10}{'talvex':>12}{'pandas':>12}{'/pandas':>9}"
          f"{'TA-Lib':>12}{'/TA-Lib':>9}{'ta':>12}{'/ta':>8}")
    for n in sizes:
        close, frame = data(n)
        for name, ours, theirs, talib_call, ta_call in indicator_cases(close, frame, talib):
            t_ours = median_time(ours, n)
            t_pd = median_time(theirs, n)
            row = f"{name:<16}{n:>10,}{fmt_time(t_ours):>12}{fmt_time(t_pd):>12}{t_ours / t_pd:>9.3f}"
            for call, width in ((talib_call, 9), (ta_call, 8)):
                if call:
                    t_peer = median_time(call, n)
                    row += f"{fmt_time(t_peer):>12}{t_ours / t_peer:>{width}.3f}"
                else:
                    row += f"{'n/a':>12}{'':>{width}}"
            print(row, flush=True)
    print()
    print(f"{'strategy':<20}{'bars':>10}{'talvex':>12}{'pandas':>12}{'/pandas':>9}")
    for n in [size for size in (500, 10_000, 100_000) if size <= sizes[-1]]:
        _, frame = data(n)
        for name, ours, theirs in strategy_cases(frame):
            t_ours = median_time(ours, n)
            t_pd = median_time(theirs, n)
            print(f"{name:<20}{n:>10,}{fmt_time(t_ours):>12}{fmt_time(t_pd):>12}{t_ours / t_pd:>9.3f}", flush=True)


if __name__ == "__main__":
    main()
