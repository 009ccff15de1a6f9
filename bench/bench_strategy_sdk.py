"""Strategy SDK: talvex.strategy.Strategy and talvex.planbridge.StrategyAdapter
against the same classes written in plain Python.

Three jobs, each timed as the best of several rounds:
- order queue: 20 buy/sell calls, get_orders and clear_orders per cycle;
- context: set_context with 50 list-form positions, then the positions and
  portfolio views and the P&L of every position;
- adapter cycle: the engine's batch road over 10 symbols (generate_signal per
  symbol on a 400-row intraday frame, on_data once, the context built from a
  small portfolio service) -- pandas' frame copy dominates both here.

Run: python bench/bench_strategy_sdk.py
"""

import datetime as dt
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd

from talvex.planbridge import StrategyAdapter
from talvex.strategy import Strategy


class PyStrategy:
    """Plain-Python equivalent of the parts of Strategy the jobs use."""

    def __init__(self, symbols=None, config=None):
        if symbols is not None and type(symbols) is not list:
            raise TypeError("symbols")
        if config is not None and type(config) is not dict:
            raise TypeError("config")
        self.symbols = symbols if symbols else []
        self.config = config if config else {}
        self._orders = []
        self._context = None
        self._position_metadata = {}
        self._engine = None

    def on_data(self, data):
        pass

    def _queue(self, symbol, quantity, side):
        quantity = int(quantity)
        if type(symbol) is not str:
            raise TypeError("symbol")
        self._orders.append({"symbol": symbol.upper(), "side": side, "quantity": quantity})

    def buy(self, symbol, quantity):
        self._queue(symbol, quantity, "BUY")

    def sell(self, symbol, quantity):
        self._queue(symbol, quantity, "SELL")

    def get_orders(self):
        return list(self._orders)

    def clear_orders(self):
        self._orders.clear()

    def set_engine(self, engine):
        self._engine = engine

    def set_context(self, context):
        if type(context) is not dict:
            raise TypeError("context")
        self._context = context
        if "positions" not in context:
            return
        view = self.positions
        for symbol, pos in view.items():
            if symbol not in self._position_metadata:
                self._position_metadata[symbol] = {"buy_date": dt.datetime.now(), "buy_price": pos.get("avg_cost", 0.0)}
        for symbol in list(self._position_metadata):
            if symbol not in view:
                del self._position_metadata[symbol]

    def get_context(self):
        return self._context

    @property
    def positions(self):
        if not self._context:
            return {}
        positions = self._context.get("positions", [])
        if isinstance(positions, dict):
            return positions
        if not isinstance(positions, list) or not positions:
            return {}
        out = {}
        for p in positions:
            if isinstance(p, dict) and p.get("symbol"):
                out[p["symbol"]] = {"qty": p.get("qty", 0), "avg_cost": p.get("avg_cost", 0.0),
                                    "market_value": p.get("market_value", 0.0),
                                    "current_price": p.get("current_price", 0.0)}
        return out

    @property
    def portfolio(self):
        summary = self._context.get("portfolio_summary", {}) if self._context else {}
        return {k: summary.get(k, 0.0) for k in ("cash", "equity", "unrealized_pnl", "realized_pnl")} | {
            "last_updated": summary.get("last_updated")}

    def get_position_pnl_pct(self, symbol):
        positions = self.positions
        if symbol not in positions:
            return None
        avg, cur = positions[symbol]["avg_cost"], positions[symbol]["current_price"]
        return None if avg == 0 else float((cur - avg) / avg * 100)


class PyAdapter:
    """Plain-Python equivalent of StrategyAdapter's batch road."""

    def __init__(self, user_strategy, portfolio_service=None):
        self.user_strategy = user_strategy
        self.portfolio_service = portfolio_service
        self._all_symbols_data, self._current_prices, self._signals_cache = {}, {}, {}
        self._expected_symbols, self._cycle_processed, self._last_cycle_symbols = [], False, set()

    def build_context(self, prices=None):
        price_map = prices if prices else self._current_prices
        context = {"current_prices": price_map, "positions": [], "portfolio_summary": {}, "trades": []}
        if not self.portfolio_service:
            return context
        summary = self.portfolio_service.get_summary()
        context["portfolio_summary"] = {
            "cash": float(summary.cash), "equity": float(summary.equity),
            "unrealized_pnl": float(summary.unrealized_pnl), "realized_pnl": float(summary.realized_pnl),
            "last_updated": summary.last_updated.isoformat() if summary.last_updated else None}
        positions = []
        for p in summary.positions:
            symbol, qty, avg = p.get("symbol"), p.get("qty", 0), p.get("avg_cost", 0.0)
            if not symbol:
                continue
            price = price_map.get(symbol, avg)
            positions.append({"symbol": symbol, "qty": qty, "avg_cost": avg, "market_value": price * qty,
                              "current_price": price})
        context["positions"] = positions
        context["trades"] = self.portfolio_service.get_trades(limit=100)
        return context

    def generate_signal(self, symbol, historical_data):
        df = historical_data.copy()
        if "close" not in df.columns and "price" in df.columns:
            df["close"] = df["price"]
        if "volume" not in df.columns:
            df["volume"] = 0
        upper = symbol.upper()
        if self._cycle_processed:
            first = self._expected_symbols[0] if self._expected_symbols else None
            if first is None or first == upper:
                self._all_symbols_data, self._current_prices, self._signals_cache = {}, {}, {}
                self._cycle_processed, self._last_cycle_symbols = False, set()
        if len(df) > 0 and "close" in df.columns:
            self._current_prices[upper] = float(df["close"].iloc[-1])
        self._all_symbols_data[upper] = df
        if not self._expected_symbols and getattr(self.user_strategy, "symbols", None):
            self._expected_symbols = [s.upper() for s in self.user_strategy.symbols]
        collected = set(self._all_symbols_data)
        ready = set(self._expected_symbols) <= collected if self._expected_symbols else (
            collected and not self._cycle_processed)
        if ready and not self._cycle_processed:
            self.user_strategy.set_context(self.build_context())
            self.user_strategy.clear_orders()
            self.user_strategy.on_data(dict(self._all_symbols_data))
            self._signals_cache = {}
            for order in self.user_strategy.get_orders():
                self._signals_cache[order["symbol"].upper()] = order["side"]
            self._cycle_processed, self._last_cycle_symbols = True, set(collected)
        return self._signals_cache.get(upper, "HOLD")


def best_of(fn, rounds=7, repeat=1):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        best = min(best, (time.perf_counter() - t0) / repeat)
    return best


def job_orders(cls):
    s = cls(["OGDC"])

    def cycle():
        for i in range(10):
            s.buy("ogdc", 100 + i)
            s.sell("hubc", 10.5)
        s.get_orders()
        s.clear_orders()

    return cycle


def job_context(cls):
    s = cls()
    positions = [{"symbol": f"SYM{i}", "qty": i + 1, "avg_cost": 100.0 + i, "current_price": 101.0 + i,
                  "market_value": (101.0 + i) * (i + 1)} for i in range(50)]
    context = {"positions": positions, "portfolio_summary": {"cash": 1.0, "equity": 2.0}, "current_prices": {}}

    def cycle():
        s.set_context(context)
        view = s.positions
        s.portfolio
        for symbol in view:
            s.get_position_pnl_pct(symbol)

    return cycle


def job_adapter(strategy_cls, adapter_cls):
    symbols = [f"SYM{i}" for i in range(10)]

    class User(strategy_cls):
        def on_data(self, data):
            self.buy(symbols[-1], 10)  # the symbol whose call completes the cycle

    service = SimpleNamespace(
        get_summary=lambda: SimpleNamespace(cash=1e6, equity=1.1e6, unrealized_pnl=0.0, realized_pnl=0.0,
                                            last_updated=dt.datetime(2025, 3, 10),
                                            positions=[{"symbol": s, "qty": 10, "avg_cost": 50.0} for s in symbols]),
        get_trades=lambda limit: [])
    adapter = adapter_cls(User(symbols), service)
    rng = np.random.default_rng(7)
    frames = {s: pd.DataFrame({"ts": np.arange(400), "price": 100 + rng.standard_normal(400).cumsum(),
                               "volume": rng.integers(1, 1000, 400)}) for s in symbols}

    def cycle():
        for s in symbols:
            adapter.generate_signal(s, frames[s])

    return cycle


def main():
    rows = [
        ("order queue (20 orders, get, clear)", job_orders(Strategy), job_orders(PyStrategy), 2000),
        ("context (50 positions, views, P&L)", job_context(Strategy), job_context(PyStrategy), 500),
        ("adapter cycle (10 symbols x 400 rows)", job_adapter(Strategy, StrategyAdapter),
         job_adapter(PyStrategy, PyAdapter), 20),
    ]
    for label, native, python, repeat in rows:
        t_native = best_of(native, repeat=repeat)
        t_python = best_of(python, repeat=repeat)
        print(f"{label}: talvex {t_native * 1e6:.1f} us, plain Python {t_python * 1e6:.1f} us, "
              f"ratio {t_python / t_native:.2f}x")


if __name__ == "__main__":
    main()
