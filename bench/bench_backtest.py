"""Backtest engine: bars per second over one symbol's minute bars, against backtrader.

Both engines run the same strategy over the same CSV file in one process: a dual
moving-average crossover (50 over 200 bars) that buys 100,000 rupees' worth when
the fast average crosses above the slow one and closes the position when it
crosses below, filled at the bar's close with 0.15 % commission on the traded
value. talvex runs `DualSMAMomentumStrategy` through `BacktestEngine` (CSV read by
`CSVDataProvider`, fills at the synthetic ask/bid booked in a SQLite ledger);
backtrader runs its `CrossOver` of two `SMA`s with fills on the close
(``set_coc``). Each figure counts the whole run: reading the file, the
indicators, the fills and the results.

backtrader is not a dependency of talvex: ``pip install backtrader`` to compare
(the talvex figure is printed either way).

Run: python bench/bench_backtest.py [bars]   (default 1,000,000)
"""

import math
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from talvex.trader_core import BacktestConfig, BacktestEngine
from talvex.trader_core.strategies import DualSMAMomentumStrategy

FAST, SLOW = 50, 200
NOTIONAL = 100_000.0
COMMISSION = 0.0015


def write_bars(path, n):
    rng = np.random.default_rng(11)
    close = np.round(100 * np.exp(np.cumsum(rng.normal(0, 0.0008, n))), 2)
    ts = pd.date_range("2001-01-01 04:30", periods=n, freq="min")
    df = pd.DataFrame({"Date": ts.strftime("%Y-%m-%d %H:%M:%S"), "Open": close, "High": close + 0.05,
                       "Low": close - 0.05, "Close": close, "Volume": 1000})
    df.to_csv(path, index=False)


def run_talvex(path):
    cfg = BacktestConfig(csv_path=path, initial_cash=1_000_000.0, position_notional=NOTIONAL,
                         commission_pct_notional=COMMISSION)
    with BacktestEngine(["BENCH"], DualSMAMomentumStrategy(fast_period=FAST, slow_period=SLOW), cfg) as engine:
        t0 = time.perf_counter()
        result = engine.run()
        return time.perf_counter() - t0, result["bars"], result["num_trades"], result["final_equity"]


def run_backtrader(path):
    import backtrader as bt

    class Cross(bt.Strategy):
        def __init__(self):
            self.cross = bt.ind.CrossOver(bt.ind.SMA(period=FAST), bt.ind.SMA(period=SLOW))

        def next(self):
            if self.cross[0] > 0 and not self.position:
                self.buy(size=math.floor(NOTIONAL / self.data.close[0]))
            elif self.cross[0] < 0 and self.position:
                self.close()

    t0 = time.perf_counter()
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.GenericCSVData(dataname=path, dtformat="%Y-%m-%d %H:%M:%S",
                                            timeframe=bt.TimeFrame.Minutes, datetime=0, open=1, high=2, low=3,
                                            close=4, volume=5, openinterest=-1))
    cerebro.broker.setcash(1_000_000.0)
    cerebro.broker.setcommission(commission=COMMISSION)
    cerebro.broker.set_coc(True)
    cerebro.addstrategy(Cross)
    strat = cerebro.run()[0]
    elapsed = time.perf_counter() - t0
    return elapsed, len(strat.data), len([o for o in strat._orders if o.status == o.Completed]), \
        cerebro.broker.getvalue()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bars.csv")
        write_bars(path, n)
        secs, bars, trades, equity = run_talvex(path)
        print(f"talvex BacktestEngine : {bars:>9,} bars in {secs:7.2f} s = {bars / secs:>10,.0f} bars/s "
              f"({trades} fills, final equity {equity:,.2f})")
        try:
            import backtrader  # noqa: F401
        except ImportError:
            print("backtrader not installed: pip install backtrader to compare")
            return
        bsecs, bbars, btrades, bequity = run_backtrader(path)
        print(f"backtrader            : {bbars:>9,} bars in {bsecs:7.2f} s = {bbars / bsecs:>10,.0f} bars/s "
              f"({btrades} fills, final equity {bequity:,.2f})")
        print(f"talvex / backtrader speed: {(bars / secs) / (bbars / bsecs):.2f}x")


if __name__ == "__main__":
    main()
