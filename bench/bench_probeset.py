"""generate_signals of the weighted multi-condition momentum strategy against the
same algorithm written in Python over pandas and `ta` (its per-bar loop a Python
loop with positional access), on 1,000 and 100,000 bars, in one run.

Both sides pay for `ta`'s indicators (its average true range is itself a Python
loop), so two ratios are printed:

* total: the whole generate_signals call on each side;
* owned: conditions, score and the bar loop (with the output columns). On the
  Python side that is the timed scoring-and-loop function on precomputed
  indicators; on the native side it is generate_signals with the `ta` classes
  replaced by stand-ins that hand back the precomputed series, minus the time
  of the pandas work that call still does besides scoring (frame copy, float
  conversion, 5-bar change, rolling means).

Run: python bench/bench_probeset.py
"""

import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import probeset_reference as reference  # noqa: E402
from talvex.trader_core.strategies import probeset  # noqa: E402

TA_NAMES = ("SMAIndicator", "MACD", "RSIIndicator", "StochasticOscillator", "BollingerBands",
            "AverageTrueRange", "OnBalanceVolumeIndicator")


def bars(n):
    return reference.random_bars(n, seed=7, index=pd.RangeIndex(n))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def stand_ins(ind):
    """`ta` classes that hand back precomputed indicator series."""

    class Precomputed:
        def __init__(self, close=None, window=None, **kwargs):
            self.window = window

        def sma_indicator(self):
            return ind[f"sma{self.window}"]

        rsi = lambda self: ind["rsi"]  # noqa: E731
        stoch = lambda self: ind["stoch_rsi"]  # noqa: E731
        macd = lambda self: ind["macd_line"]  # noqa: E731
        macd_signal = lambda self: ind["macd_signal"]  # noqa: E731
        macd_diff = lambda self: ind["macd_hist"]  # noqa: E731
        bollinger_hband = lambda self: ind["bb_upper"]  # noqa: E731
        average_true_range = lambda self: ind["atr"]  # noqa: E731
        on_balance_volume = lambda self: ind["obv"]  # noqa: E731

    return Precomputed


def pandas_prep(df):
    """The pandas work the native call does besides the indicators and scoring."""
    d = df.copy()
    close = d["close"].astype(float)
    d["high"].astype(float), d["low"].astype(float), d["open"].astype(float)
    volume = d["volume"].astype(float)
    close.pct_change(periods=5) * 100
    volume.rolling(5).mean(), volume.rolling(20).mean(), close.rolling(50).mean()
    close.pct_change() * 100


def main():
    strategy = probeset.ProbesetMomentumStrategy()
    print(f"{'bars':>8} {'native total':>13} {'python total':>13} {'ratio':>7}   "
          f"{'native owned':>13} {'python owned':>13} {'ratio':>7}")
    for n, repeat_native, repeat_python in ((1_000, 50, 5), (100_000, 3, 1)):
        df = bars(n)
        native_out = strategy.generate_signals(df)
        python_out = reference.generate_signals(strategy, df)
        pd.testing.assert_frame_equal(native_out, python_out, check_exact=True)

        native_total = best(lambda: strategy.generate_signals(df), repeat_native)
        python_total = best(lambda: reference.generate_signals(strategy, df), repeat_python)

        frame, ind = reference.indicators(df)
        python_owned = best(
            lambda: reference.score_and_loop(frame.copy(), ind, strategy.weights, strategy.min_score_norm,
                                             strategy.max_hold_days, strategy.EARLY_EXIT_PCT,
                                             strategy.STOP_LOSS),
            repeat_python,
        )
        saved = {name: getattr(probeset, name) for name in TA_NAMES}
        try:
            for name in TA_NAMES:
                setattr(probeset, name, stand_ins(ind))
            native_stubbed = best(lambda: strategy.generate_signals(df), repeat_native * 4)
        finally:
            for name, value in saved.items():
                setattr(probeset, name, value)
        prep = best(lambda: pandas_prep(df), repeat_native * 4)
        native_owned = max(native_stubbed - prep, 1e-7)

        print(f"{n:>8} {native_total * 1e3:>11.2f}ms {python_total * 1e3:>11.2f}ms {python_total / native_total:>6.1f}x   "
              f"{native_owned * 1e3:>11.3f}ms {python_owned * 1e3:>11.2f}ms {python_owned / native_owned:>6.0f}x")


if __name__ == "__main__":
    main()
