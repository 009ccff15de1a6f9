"""talvex.indicators against the same calls in pandas and, where the indicator
exists there, in `ta`, on 500, 10,000 and 1,000,000 points, in one run.

The pandas peer is the plain formulation of each indicator
(tests/support/pandas_reference.py), which our results match bit for bit. The
`ta` peer is its class for the same indicator (its RSI smooths with Wilder's
exponential mean and its bands use the population deviation, so it computes a
slightly different thing; it is there for scale). `ta` has no cumulative VWAP.

Each cell is the median of several timed batches; the ratio is the peer's
median time over ours (above 1: we are faster). The built-in strategies'
generate_signals are timed the same way against their pandas formulation.

Run: python bench/bench_indicators.py [--quick]
"""

import os
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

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


def data(n):
    rng = np.random.default_rng(42)
    close = pd.Series(100 + rng.normal(0, 1, n).cumsum(), name="close",
                      index=pd.date_range("2026-01-05 09:30", periods=n, freq="s"))
    frame = pd.DataFrame({"price": close, "close": close, "volume": rng.integers(1, 10_000, n)})
    return close, frame


def median_time(fn, n):
    """Median seconds per call over batches sized to the input."""
    loops = max(1, 200_000 // max(n, 1)) if n < 1_000_000 else 1
    batches = 7 if n < 1_000_000 else 5
    fn()  # warm up
    times = []
    for _ in range(batches):
        t = time.perf_counter()
        for _ in range(loops):
            fn()
        times.append((time.perf_counter() - t) / loops)
    return statistics.median(times)


def indicator_cases(close, frame):
    ta = ta_momentum is not None
    return [
        ("SMA(20)", lambda: ind.SMA(close, 20), lambda: ref.sma(close, 20),
         ta and (lambda: ta_trend.SMAIndicator(close, 20).sma_indicator())),
        ("EMA(20)", lambda: ind.EMA(close, 20), lambda: ref.ema(close, 20),
         ta and (lambda: ta_trend.EMAIndicator(close, 20).ema_indicator())),
        ("VWAP", lambda: ind.VWAP(frame), lambda: ref.vwap(frame), None),
        ("RSI(14)", lambda: ind.RSI(close), lambda: ref.rsi(close),
         ta and (lambda: ta_momentum.RSIIndicator(close, 14).rsi())),
        ("MACD", lambda: ind.MACD(close), lambda: ref.macd(close),
         ta and (lambda: _ta_macd(close))),
        ("BollingerBands", lambda: ind.BollingerBands(close), lambda: ref.bollinger_bands(close),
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
    warnings.simplefilter("ignore")
    print(f"{'indicator':<16}{'points':>10}{'talvex':>13}{'pandas':>13}{'x pandas':>10}{'ta':>13}{'x ta':>9}")
    for n in sizes:
        close, frame = data(n)
        for name, ours, theirs, ta_call in indicator_cases(close, frame):
            t_ours = median_time(ours, n)
            t_pd = median_time(theirs, n)
            row = f"{name:<16}{n:>10,}{fmt_time(t_ours):>13}{fmt_time(t_pd):>13}{t_pd / t_ours:>9.1f}x"
            if ta_call:
                t_ta = median_time(ta_call, n)
                row += f"{fmt_time(t_ta):>13}{t_ta / t_ours:>8.1f}x"
            else:
                row += f"{'n/a':>13}{'':>9}"
            print(row, flush=True)
    print()
    print(f"{'strategy':<20}{'bars':>10}{'talvex':>13}{'pandas':>13}{'x pandas':>10}")
    for n in sizes[:2]:
        _, frame = data(n)
        for name, ours, theirs in strategy_cases(frame):
            t_ours = median_time(ours, n)
            t_pd = median_time(theirs, n)
            print(f"{name:<20}{n:>10,}{fmt_time(t_ours):>13}{fmt_time(t_pd):>13}{t_pd / t_ours:>9.1f}x", flush=True)


if __name__ == "__main__":
    main()
