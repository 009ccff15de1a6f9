"""Backtest engine: bars per second over one symbol's minute bars, against backtrader.

Built-in strategy: both engines run the same strategy over the same CSV file in one process: a dual
moving-average crossover (50 over 200 bars) that buys 100,000 rupees' worth when
the fast average crosses above the slow one and closes the position when it
crosses below, filled at the bar's close with 0.15 % commission on the traded
value. talvex runs `DualSMAMomentumStrategy` through `BacktestEngine` (CSV read by
`CSVDataProvider`, fills at the synthetic ask/bid booked in a SQLite ledger);
backtrader runs its `CrossOver` of two `SMA`s with fills on the close
(``set_coc``). Each figure counts the whole run: reading the file, the
indicators, the fills and the results.

User strategy: a `talvex.strategy.Strategy` subclass written the way the README
teaches, run through `Trader.run_backtest` (so bar by bar through the strategy
adapter, with the context built from the ledger at every bar): a 10/30
moving-average crossover computed in ``on_data`` as
``frame["close"].iloc[-10:].mean()``, buying 100 shares when the fast average
crosses above the slow one and selling them when it crosses below. backtrader
runs the same rule with two `SMA`s and a `CrossOver`, filled on the close. Both
run at 10,000 and 100,000 bars; the ratio of bars per second between the two
sizes, and the cost of a bar early and late in one replay, show whether a bar's
cost stays flat as the history grows. A last line
times a strategy whose ``on_data`` only buys or sells 100 shares on every tenth
bar: talvex's own cost of a bar once the ledger holds trades. A timed run of the
crossover splits a bar into the user's ``on_data`` and everything else (talvex).

backtrader is not a dependency of talvex: ``pip install backtrader`` to compare
(the talvex figures are printed either way).

Run: python bench/bench_backtest.py [bars]   (built-in comparison; default 1,000,000)
     python bench/bench_backtest.py --user [bars ...]   (user-strategy comparison only;
                                                          default 10,000 and 100,000)
"""

import math
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from talvex.strategy import Strategy
from talvex.trader import Trader
from talvex.trader_core import BacktestConfig, BacktestEngine
from talvex.trader_core.strategies import DualSMAMomentumStrategy

FAST, SLOW = 50, 200
USER_FAST, USER_SLOW = 10, 30
USER_SIZES = (10_000, 100_000)
USER_QTY = 100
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


def run_backtrader(path, fast=FAST, slow=SLOW, size=None, stdstats=False):
    """The crossover in backtrader: ``size`` shares a buy, or NOTIONAL's worth when None."""
    import backtrader as bt

    class Cross(bt.Strategy):
        def __init__(self):
            self.cross = bt.ind.CrossOver(bt.ind.SMA(period=fast), bt.ind.SMA(period=slow))

        def next(self):
            if self.cross[0] > 0 and not self.position:
                self.buy(size=size or math.floor(NOTIONAL / self.data.close[0]))
            elif self.cross[0] < 0 and self.position:
                self.close()

    t0 = time.perf_counter()
    cerebro = bt.Cerebro(stdstats=stdstats)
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


class Crossover(Strategy):
    """The README's style: pandas on the frame of bars so far, orders queued."""

    def __init__(self, symbols=None, config=None):
        super().__init__(symbols, config)
        self.above = {}

    def on_data(self, data):
        for symbol, frame in data.items():
            if len(frame) < USER_SLOW:
                continue
            fast = frame["close"].iloc[-USER_FAST:].mean()
            slow = frame["close"].iloc[-USER_SLOW:].mean()
            above = fast > slow
            was_above = self.above.get(symbol, above)
            self.above[symbol] = above
            if above and not was_above and symbol not in self.positions:
                self.buy(symbol, USER_QTY)
            elif was_above and not above and symbol in self.positions:
                self.sell(symbol, self.positions[symbol]["qty"])


class TimedCrossover(Crossover):
    """The crossover, timing its own on_data: the user's share of a bar."""

    spent = 0.0

    def on_data(self, data):
        t0 = time.perf_counter()
        super().on_data(data)
        TimedCrossover.spent += time.perf_counter() - t0


class EveryTenthBar(Strategy):
    """Only trades: buys 100 shares on one tenth bar, sells them on the next."""

    def __init__(self, symbols=None, config=None):
        super().__init__(symbols, config)
        self.bars = 0

    def on_data(self, data):
        self.bars += 1
        n = self.bars
        if n % 10 == 0:
            for symbol in data:
                if n % 20 == 0:
                    self.sell(symbol, USER_QTY)
                else:
                    self.buy(symbol, USER_QTY)


def run_talvex_user(path, strategy_cls, marks=None):
    """One backtest through the facade; ``marks`` (a dict) receives the time of
    each progress percentage, which the engine reports as the replay goes."""
    trader = Trader(strategy_cls, ["BENCH"], initial_cash=1_000_000.0)
    progress = None if marks is None else (lambda pct, _text: marks.__setitem__(pct, time.perf_counter()))
    t0 = time.perf_counter()
    result = trader.run_backtest(csv_path=path, commission_pct_notional=COMMISSION, progress_callback=progress)
    return time.perf_counter() - t0, result["bars"], result["num_trades"], result["final_equity"]


def quarter_costs(marks, bars):
    """Median cost of a bar (us) in the first and in the last quarter of the
    replay, from the times of its whole percentages (10 to 95)."""
    steps = [p for p in range(10, 95) if p in marks and p + 1 in marks]
    per = [(marks[p + 1] - marks[p]) / (bars / 85) * 1e6 for p in steps]
    q = max(len(per) // 4, 1)
    return statistics.median(per[:q]), statistics.median(per[-q:])


def user_comparison(tmp, sizes=USER_SIZES):
    try:
        import backtrader  # noqa: F401
        have_bt = True
    except ImportError:
        have_bt = False
        print("backtrader not installed: pip install backtrader to compare")
    # One short run first, so that no timed run pays for first imports.
    warm = os.path.join(tmp, "warm-up.csv")
    write_bars(warm, 500)
    run_talvex_user(warm, Crossover)
    rates, trivial = {}, {}
    for n in sizes:
        path = os.path.join(tmp, f"user-{n}.csv")
        write_bars(path, n)
        marks = {}
        secs, bars, trades, equity = run_talvex_user(path, Crossover, marks)
        rates[n] = bars / secs
        first, last = quarter_costs(marks, bars)
        print(f"{n:>7,} bars  talvex Strategy {bars / secs:>9,.0f} bars/s ({trades} fills, "
              f"equity {equity:,.2f}); a bar in the replay's first quarter {first:.1f} us, last {last:.1f} us")
        TimedCrossover.spent = 0.0
        tsecs, tbars, _, _ = run_talvex_user(path, TimedCrossover)
        user_us = TimedCrossover.spent / tbars * 1e6
        print(f"{'':13}a bar: {tsecs / tbars * 1e6:.1f} us = user's on_data {user_us:.1f} us "
              f"+ talvex {tsecs / tbars * 1e6 - user_us:.1f} us (whole run: reading, context, fills, results)")
        if have_bt:
            for stdstats, label in ((True, "Cerebro()"), (False, "Cerebro(stdstats=False)")):
                bsecs, bbars, btrades, bequity = run_backtrader(path, USER_FAST, USER_SLOW, USER_QTY, stdstats)
                print(f"{'':13}backtrader {label:24} {bbars / bsecs:>9,.0f} bars/s ({btrades} fills, "
                      f"equity {bequity:,.2f})  talvex / backtrader {(bars / secs) / (bbars / bsecs):.2f}x")
        secs, bars, trades, _ = run_talvex_user(path, EveryTenthBar)
        trivial[n] = bars / secs
        print(f"{n:>7,} bars  talvex Strategy trading every tenth bar: {bars / secs:>9,.0f} bars/s "
              f"= {secs / bars * 1e6:.1f} us a bar ({trades} fills)")
    small, large = sizes[0], sizes[-1]
    print(f"bars/s at {large:,} over bars/s at {small:,}: crossover {rates[large] / rates[small]:.2f}, "
          f"every tenth bar {trivial[large] / trivial[small]:.2f}")


def main():
    if sys.argv[1:2] == ["--user"]:
        with tempfile.TemporaryDirectory() as tmp:
            user_comparison(tmp, tuple(int(a) for a in sys.argv[2:]) or USER_SIZES)
        return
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
        print()
        print("User Strategy subclass, bar by bar:")
        user_comparison(tmp)


if __name__ == "__main__":
    main()
