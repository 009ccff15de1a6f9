"""The bar aggregator's rules written plainly in Python.

Used as the oracle of the aggregator's tests (random tick streams must give the
same bars and frames) and as the pure-Python peer of bench/bench_candlesmith.py.
It follows the aggregator's steps one method each (align, open, merge, close),
with the open bars in dicts and the histories in bounded deques.
"""

from __future__ import annotations

from collections import deque

import pandas as pd

COLUMNS = ["timestamp", "open", "high", "low", "close", "volume"]


class PyBarAggregator:
    def __init__(self, interval_minutes: int = 15, max_history: int = 500, bar_type=None) -> None:
        self.interval_minutes = interval_minutes
        self.max_history = max_history
        if bar_type is None:
            from talvex.data.candlesmith import AggregatedBar as bar_type
        self.bar_type = bar_type
        self._current_bars: dict = {}
        self._bar_history: dict = {}

    def _align_to_interval(self, ts):
        m = (ts.minute // self.interval_minutes) * self.interval_minutes
        return ts.replace(minute=m, second=0, microsecond=0)

    def add_tick(self, tick):
        symbol = tick.symbol
        bar_ts = self._align_to_interval(tick.timestamp)
        if symbol not in self._bar_history:
            self._bar_history[symbol] = deque(maxlen=self.max_history)
        bar = self._current_bars.get(symbol)
        if bar is None:
            self._reset_bar(symbol, tick, bar_ts)
            return None
        if bar_ts > bar["ts"]:
            closed = self._close_bar(symbol)
            self._reset_bar(symbol, tick, bar_ts)
            return closed
        self._update_bar(symbol, tick)
        return None

    def _update_bar(self, symbol, tick):
        bar = self._current_bars[symbol]
        price = tick.price
        if price > bar["high"]:
            bar["high"] = price
        if price < bar["low"]:
            bar["low"] = price
        bar["close"] = price
        bar["volume"] += tick.volume
        bar["trades"] += 1

    def _reset_bar(self, symbol, tick, bar_ts):
        p = tick.price
        self._current_bars[symbol] = {
            "ts": bar_ts, "open": p, "high": p, "low": p, "close": p, "volume": tick.volume, "trades": 1,
        }

    def _close_bar(self, symbol):
        b = self._current_bars[symbol]
        bar = self.bar_type(symbol, b["ts"], b["open"], b["high"], b["low"], b["close"], b["volume"], b["trades"])
        self._bar_history[symbol].append(bar)
        return bar

    def force_close_all_bars(self):
        out = [self._close_bar(s) for s in list(self._current_bars)]
        self._current_bars.clear()
        return out

    def get_history(self, symbol, bars=None):
        hist = self._bar_history.get(symbol)
        if not hist:
            return pd.DataFrame(columns=COLUMNS)
        snapshot = list(hist)
        if bars and bars > 0:
            snapshot = snapshot[-bars:]
        return pd.DataFrame(
            [
                {"timestamp": b.timestamp, "open": b.open, "high": b.high, "low": b.low, "close": b.close,
                 "volume": b.volume}
                for b in snapshot
            ]
        )
