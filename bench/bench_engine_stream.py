"""Stream-road handlers of the engine against plain-Python equivalents of the same steps.

Measured per call, with the outside work (order fills, the portfolio, the metrics computation, the
backend) replaced by the same cheap stand-ins on both sides, so that the figures compare the
handlers' own overhead:

- a strategy run at a bar close with three queued orders;
- a tick revaluation at the provider's mark prices;
- the revaluation payload built and handed to two dashboard callbacks;
- a replay of 100 backend executions (ids remembered).

Run: python bench/bench_engine_stream.py
"""

import logging
import math
import sys
import tempfile
import timeit
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

from talvex.trader_core.execution import cyclomat
from talvex.trader_core.execution.telemetry import CallbackTelemetry, CompositeTelemetry, NullTelemetry
import talvex.trader_core.portfolio.metrics as metrics_module

ORDERS = [{"symbol": "OGDC", "side": "BUY", "quantity": 10}, {"symbol": "ogdc", "side": "SELL", "quantity": 5},
          {"symbol": "HBL", "quantity": 1}]
FILL = {"success": True, "trade": None, "execution_price": 100.0, "quantity": 10, "commission": 0.0,
        "slippage_bps": 0.0}
MARKS = {f"S{i}": 100.0 + i for i in range(20)}
SNAPSHOT = {"equity": 1.0, "cash": 1.0, "positions_value": 0.0, "positions": [], "equity_curve": [],
            "unrealized_pnl": 0.0, "realized_pnl": 0.0,
            "metrics": SimpleNamespace(total_return_pct=0.0, session_return_pct=0.0, cumulative_return_pct=0.0,
                                       exposure_pct=0.0)}
EXECUTIONS = [{"id": f"e{i}", "symbol": "OGDC", "side": "BUY" if i % 2 else "SELL", "quantity": 1, "price": 10.0,
               "executed_at": f"2025-12-17T04:{i % 60:02d}:{i // 60:02d}+00:00"} for i in range(100)]


class Strategy:
    name = "bench"
    symbols = ["OGDC"]

    def generate_signal(self, symbol, frame):
        return "HOLD"

    def on_data(self, data):
        pass

    def get_orders(self):
        return ORDERS

    def clear_orders(self):
        pass


class Book:
    def revalue_and_snapshot(self, ts, prices):
        pass

    def buy(self, symbol, qty, price):
        pass

    def sell(self, symbol, qty, price):
        pass


class Executions:
    def get_order_executions(self, since=None, limit=100, offset=0):
        return EXECUTIONS if offset == 0 else []


def now():
    return NOW


NOW = None


# ---------------------------------------------------------------- plain-Python equivalents


class PyEngine:
    def __init__(self, engine):
        self.__dict__.update(engine.__dict__)

    def _execute_strategy_for_symbol(self, symbol, df, timestamp):
        try:
            if hasattr(self.strategy, "on_data"):
                self.strategy.on_data({symbol: df})
            orders = self.strategy.get_orders()
            if not orders:
                return
            for order in orders:
                order_symbol = order.get("symbol", "").upper()
                if order_symbol != symbol.upper() and hasattr(self.strategy, "symbols"):
                    cyclomat.log_line(f"dropped {order_symbol}")
                    continue
                try:
                    result = self.execute_order(symbol=order_symbol, side=order.get("side", "BUY"),
                                                quantity=order.get("quantity", 0), execution_timestamp=timestamp,
                                                source="strategy_bar_close")
                    if isinstance(result, dict) and not result.get("success", True):
                        cyclomat.log_line("refused")
                except Exception as e:
                    cyclomat.log_line(f"Failed to execute strategy order for {order_symbol}: {e}", exc_info=True)
            self.strategy.clear_orders()
        except Exception as e:
            cyclomat.log_line(f"Strategy execution error for {symbol}: {e}", exc_info=True)

    def _on_backend_heartbeat_tick(self, tick):
        try:
            if self._backend_is_source_of_truth():
                return
            marks = self.service.get_mtm_prices()
            prices = {k: v for k, v in marks.items()
                      if not isinstance(v, bool) and isinstance(v, (int, float)) and math.isfinite(v) and v > 0}
            if prices:
                self.portfolio.revalue_and_snapshot(cyclomat.now_tz(), prices)
        except Exception as e:
            cyclomat.logger.debug("Heartbeat revalue skipped: %s", e)

    def _backend_is_source_of_truth(self):
        c = self.config
        return bool(self._backend_client and c.backend_url and c.api_token and not c.local_mode)

    def _publish_revaluation_update(self, now, current_prices):
        if type(current_prices) is not dict:
            raise TypeError("current_prices")
        try:
            from talvex.trader_core.portfolio.metrics import compute_portfolio_metrics
            snap = compute_portfolio_metrics(portfolio=self.portfolio, timestamp=now, latest_prices=current_prices,
                                             initial_capital=self._initial_capital)
            m = snap["metrics"]
            payload = {"timestamp": now.isoformat(), "type": "revaluation", "bot_id": self.bot_id,
                       "equity": snap.get("equity"), "cash": snap.get("cash"),
                       "positions_value": snap.get("positions_value"), "positions": snap.get("positions", []),
                       "equity_curve": snap.get("equity_curve", []),
                       "metrics": {"total_return_pct": m.total_return_pct, "session_return_pct": m.session_return_pct,
                                   "cumulative_return_pct": m.cumulative_return_pct,
                                   "unrealized_pnl": snap.get("unrealized_pnl"),
                                   "realized_pnl": snap.get("realized_pnl"), "exposure_pct": m.exposure_pct}}
            for sink in self._telemetry._sinks:
                if isinstance(sink, CallbackTelemetry) and getattr(sink, "_callback", None):
                    try:
                        sink._callback(payload)
                    except Exception:
                        pass
        except Exception as e:
            cyclomat.log_line(f"Error publishing revaluation: {e}")

    async def _sync_positions_with_backend(self):
        if not self._backend_client:
            return
        try:
            last = getattr(self, "_last_sync_time", None)
            since = last.isoformat() if last is not None else None
            applied = self.__dict__.setdefault("_applied", set())
            records, seen, offset = [], set(), 0
            while True:
                page = (self._backend_client.get_order_executions(since=since, limit=100) if offset == 0 else
                        self._backend_client.get_order_executions(since=since, limit=100, offset=offset))
                if not page:
                    break
                fresh = False
                for r in page:
                    records.append(r)
                    key = _key(r)
                    fresh = fresh or key is None or key not in seen
                    if key is not None:
                        seen.add(key)
                if len(page) < 100 or not fresh:
                    break
                offset += len(page)
            if not records:
                return
            cyclomat.log_line(f"Syncing {len(records)} executions from backend...")
            newest = last
            for r in records:
                key = _key(r)
                if key is not None and key in applied:
                    continue
                symbol, qty, price, side = r["symbol"], float(r["quantity"]), float(r["price"]), r["side"]
                side = side.strip().upper() if isinstance(side, str) else ""
                if side == "BUY":
                    self.portfolio.buy(symbol, qty, price)
                elif side == "SELL":
                    self.portfolio.sell(symbol, qty, price)
                else:
                    cyclomat.log_line(f"Skipped {symbol}")
                when = _when(r)
                if key is not None:
                    applied.add(key)
                if when is not None and (newest is None or when > newest):
                    newest = when
            if newest is not last:
                self._last_sync_time = newest
            cyclomat.log_line("Portfolio synced with backend executions.")
        except Exception as e:
            cyclomat.log_line(f"Failed to sync with backend: {e}")


def _key(r):
    if r.get("id") is not None:
        return ("id", str(r["id"]))
    at = r.get("executed_at")
    if at is None:
        return None
    return ("at", str(at), str(r.get("symbol")), str(r.get("side")), str(r.get("quantity")), str(r.get("price")))


def _when(r):
    raw = r.get("executed_at")
    try:
        when = datetime.fromisoformat(raw.replace("Z", "+00:00")) if isinstance(raw, str) else None
    except ValueError:
        return None
    if when is None:
        return None
    return when.replace(tzinfo=timezone.utc) if when.tzinfo is None else when.astimezone(timezone.utc)


def main():
    global NOW
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as tmp:
        import os
        os.chdir(tmp)
        provider = SimpleNamespace(get_mtm_prices=lambda: MARKS)
        engine = cyclomat.TradingEngine(["OGDC"], Strategy(), data_service=provider, bot_id="bench",
                                        config=cyclomat.EngineConfig(log_dir=Path(tmp) / "logs"))
        NOW = cyclomat.now_tz()
        cyclomat.now_tz = now
        cyclomat.log_line = lambda *a, **k: None
        engine.execute_order = lambda **kwargs: FILL
        engine.portfolio = Book()
        engine._backend_client = Executions()
        engine.config = cyclomat.EngineConfig(log_dir=Path(tmp) / "logs")  # no backend: the books are local
        engine._telemetry = CompositeTelemetry([NullTelemetry(), CallbackTelemetry(lambda p: None),
                                                CallbackTelemetry(lambda p: None)])
        metrics_module.compute_portfolio_metrics = lambda **kwargs: SNAPSHOT
        py = PyEngine(engine)

        def replay(e):
            e.__dict__.pop("_applied_executions", None)
            e.__dict__.pop("_applied", None)
            e.__dict__.pop("_last_sync_time", None)
            coro = e._sync_positions_with_backend()  # it never suspends: one step runs it to the end
            try:
                coro.send(None)
            except StopIteration:
                pass

        cases = [
            ("bar-close strategy run (3 orders)", lambda e: e._execute_strategy_for_symbol("OGDC", None, NOW), 20_000),
            ("tick revaluation (20 marks)", lambda e: e._on_backend_heartbeat_tick(None), 20_000),
            ("revaluation payload, 2 callbacks", lambda e: e._publish_revaluation_update(NOW, MARKS), 20_000),
            ("replay of 100 executions", replay, 500),
        ]
        print(f"{'case':38} {'talvex us':>10} {'python us':>10} {'ratio':>7}")
        for label, fn, n in cases:
            ours = min(timeit.repeat(lambda: fn(engine), number=n, repeat=3)) / n * 1e6
            theirs = min(timeit.repeat(lambda: fn(py), number=n, repeat=3)) / n * 1e6
            print(f"{label:38} {ours:10.2f} {theirs:10.2f} {theirs / ours:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
