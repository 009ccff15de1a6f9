"""Engine order execution and signal snapshots against the same work written in Python over pandas.

Run: python bench/bench_engine_execute.py

1. `execute_order` on a SQLite file ledger: fills per second with p50/p99 per fill
   (the ledger's write dominates; both sides use the same ledger).
2. The part the engine owns, on a stand-in ledger that answers at once:
   `execute_order` against a Python `execute_order` with the same steps.
3. `_build_signal_snapshot` for a day of 1-minute trades (390 rows) against a Python
   version over pandas (summary, bias arbitration, sizing, snapshot).
"""

from __future__ import annotations

import math
import os
import tempfile
import time
import timeit
from datetime import datetime, timedelta
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd

from talvex.trader_core.execution import cyclomat
from talvex.trader_core.portfolio.service import PortfolioService

PKT = ZoneInfo("Asia/Karachi")
WHEN = datetime(2025, 12, 17, 11, 0, tzinfo=PKT)


class NullLogger:
    def log_trade(self, **kw):
        pass

    def log_system(self, **kw):
        pass


class Strategy:
    def generate_signal(self, symbol, df):
        return "HOLD"


def quiet(text):
    pass


def make_engine(portfolio, **cfg):
    engine = cyclomat.TradingEngine.__new__(cyclomat.TradingEngine)
    engine.__dict__.update(
        config=cyclomat.EngineConfig(slippage_bps=5.0, **cfg), portfolio=portfolio, service=object(),
        _using_websocket=False, _last_seen_price={}, _paper_logger=NullLogger(), bot_id="bench", _strategy_name="bench",
        strategy=Strategy(), _last_vwap={}, _cycle_delta=timedelta(minutes=15), _session_start=None,
        _local_tz=PKT)
    return engine


# ---------------------------------------------------------------- Python peers

def py_execute_order(engine, symbol, side, quantity, *, execution_timestamp=None, price=None, source="manual"):
    symbol, side, quantity = symbol.upper(), side.upper(), int(quantity)
    if side not in ("BUY", "SELL"):
        return {"success": False, "error": f"Invalid side: {side}. Must be 'BUY' or 'SELL'",
                "execution_price": 0.0, "quantity": 0, "commission": 0.0, "slippage_bps": 0.0}
    if quantity <= 0:
        return {"success": False, "error": f"Invalid quantity: {quantity}. Must be > 0",
                "execution_price": 0.0, "quantity": 0, "commission": 0.0, "slippage_bps": 0.0}
    cfg = engine.config
    summary = engine.portfolio.get_summary()
    price = float(price)
    bps = float(cfg.slippage_bps or 0.0)
    slip = bps if side == "BUY" else -bps
    fill = price * (1 + slip / 10000)
    slippage_value = abs(fill - price)
    per_share = float(cfg.commission_per_share or 0.0)
    rate = float(cfg.commission_pct_notional or 0.0)
    notional = fill * quantity
    commission = quantity * per_share + abs(notional) * rate
    held = next((p["qty"] for p in summary.positions if p["symbol"].upper() == symbol), 0)
    cash = float(summary.cash)
    if side == "SELL" and held < quantity:
        return {"success": False, "error": f"Insufficient position: have {held}, need {quantity}",
                "execution_price": fill, "quantity": 0, "commission": 0.0, "slippage_bps": slip}
    if side == "BUY" and fill * quantity + commission > cash:
        return {"success": False, "error": "Insufficient cash", "execution_price": fill, "quantity": 0,
                "commission": 0.0, "slippage_bps": slip}
    try:
        trade = engine.portfolio.record_trade(ts=execution_timestamp, symbol=symbol, side=side, quantity=quantity,
                                              price=fill, fees=commission, slippage_bps=slip)
    except ValueError as exc:
        return {"success": False, "error": str(exc), "execution_price": fill, "quantity": quantity,
                "commission": commission, "slippage_bps": slip}
    engine._last_seen_price[symbol] = float(fill)
    post = engine.portfolio.get_summary()
    prices = dict(engine._last_seen_price)
    prices[symbol] = fill
    _, market_value, unrealized = engine._build_positions_snapshot(post.positions, prices)
    engine._paper_logger.log_trade(
        timestamp=execution_timestamp, symbol=symbol, side=side, quantity=quantity, price=fill, cost=notional,
        commission=commission, cash_before=cash, cash_after=float(post.cash), position_before=held,
        position_after=held, realized_pnl=float(trade.pnl_realized), equity_after=float(post.cash) + market_value,
        unrealized_after=float(unrealized), slippage_value=slippage_value)
    quiet(f"✅ [{source}] {side} {quantity} {symbol} @ {fill:.2f} | Commission: {commission:.2f} | "
          f"Slippage: {slip:.1f} bps")
    payload = engine._serialize_trade(trade)
    payload.update(source=source, execution_price=fill, price_raw=price, slippage_bps=slip,
                   slippage_value=slippage_value, commission=commission)
    return {"success": True, "trade": payload, "execution_price": fill, "quantity": quantity,
            "commission": commission, "slippage_bps": slip}


def py_decide(summary, signal):
    bias = summary.get("bias", "NEUTRAL")
    if summary.get("total_volume", 0) <= 0:
        summary["note"] = "zero volume"
        return None
    if bias == "NEUTRAL":
        if signal in ("BUY", "SELL"):
            summary["note"] = "strategy-driven trade"
            return signal
        summary["note"] = "neutral bias"
        return None
    if signal == bias:
        summary["note"] = "bias aligned with strategy"
    elif signal == "HOLD":
        summary["note"] = "bias-driven trade"
    else:
        summary["note"] = f"bias overrode strategy ({signal})"
    return bias


def py_build_signal_snapshot(engine, symbol, df, cycle_end):
    start = engine._session_start or cycle_end - engine._cycle_delta
    summary = {"symbol": symbol, "window_start": start.isoformat(), "window_end": cycle_end.isoformat(),
               "status": "ok", "bias": "NEUTRAL", "delta_pct": 0.0, "total_volume": 0.0, "trades": 0, "vwap": None,
               "strategy_signal": "HOLD", "execution_side": "HOLD", "executed_qty": 0, "execution_price": None,
               "note": "", "last_price": None}
    volume = float(df["volume"].sum())
    first, last = float(df["price"].iloc[0]), float(df["price"].iloc[-1])
    notional = float((df["price"] * df["volume"]).sum())
    vwap = notional / volume if volume > 0 else last
    prev = engine._last_vwap.get(symbol)
    delta = ((vwap - prev) / prev * 100 if prev else (last - first) / first * 100 if first else 0.0)
    threshold = engine.config.bias_threshold_pct
    bias = "BUY" if delta > threshold else "SELL" if delta < -threshold else "NEUTRAL"
    engine._last_vwap[symbol] = vwap
    summary.update(bias=bias, delta_pct=delta, total_volume=volume, trades=len(df), vwap=vwap, last_price=last,
                   first_price=first)
    signal = engine.strategy.generate_signal(symbol, df)
    summary["strategy_signal"] = signal
    side = py_decide(summary, signal)
    summary["execution_side"] = side or "HOLD"
    if side is None:
        return None, summary
    lot = max(engine.config.min_lot, 1)
    qty = int(math.floor(engine.config.position_notional / max(last, 1e-6)))
    qty = max(lot, (qty // lot) * lot)
    snapshot = cyclomat.SignalSnapshot(
        symbol=symbol, side=side, strategy_signal=signal, bias=bias, generated_at=cycle_end, signal_price=last,
        vwap=float(vwap or last), target_qty=qty, note=summary["note"], delta_pct=float(delta),
        batch_label=cycle_end.astimezone(engine._local_tz).strftime("%H:%M %Z"))
    summary.update(target_qty=qty, signal_price=last)
    return snapshot, summary


# ---------------------------------------------------------------- stand-in ledger

class InstantLedger:
    """Answers at once: only the engine's own work is timed."""

    def __init__(self):
        self.summary = SimpleNamespace(cash=1e12, positions=[{"symbol": "OGDC", "qty": 10**9, "avg_cost": 100.0}])
        self.trade = SimpleNamespace(id=1, ts=WHEN, symbol="OGDC", side="BUY", quantity=10, price=100.05,
                                     cost=1000.5, fees=1.5, slippage_bps=5.0, pnl_realized=0.0)

    def get_summary(self):
        return self.summary

    def record_trade(self, **kw):
        return self.trade


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    cyclomat.log_line = quiet

    # 1. fills on a SQLite file ledger
    with tempfile.TemporaryDirectory() as tmp:
        ledger = PortfolioService(initial_cash=1e12, db_url="sqlite:///" + os.path.join(tmp, "bench.db"))
        engine = make_engine(ledger)
        n = 400
        times = []
        for i in range(n):
            side = "BUY" if i % 2 == 0 else "SELL"
            t0 = time.perf_counter()
            result = engine.execute_order("OGDC", side, 10, price=100.0 + (i % 7), execution_timestamp=WHEN)
            times.append(time.perf_counter() - t0)
            assert result["success"], result
        total = sum(times)
        print(f"execute_order on a file ledger: {n / total:8.0f} fills/s  p50 {percentile(times, 0.5) * 1e6:7.0f} us"
              f"  p99 {percentile(times, 0.99) * 1e6:7.0f} us")
        ledger.close()

    # 2. the engine's own part of a fill
    engine = make_engine(InstantLedger())
    reps = 20_000
    native = min(timeit.repeat(lambda: engine.execute_order("OGDC", "BUY", 10, price=100.0, execution_timestamp=WHEN),
                               number=reps, repeat=5))
    python = min(timeit.repeat(lambda: py_execute_order(engine, "OGDC", "BUY", 10, price=100.0,
                                                        execution_timestamp=WHEN), number=reps, repeat=5))
    print(f"execute_order, engine part:     talvex {native / reps * 1e6:6.1f} us  python {python / reps * 1e6:6.1f} us"
          f"  speed-up x{python / native:.2f}")

    # 3. a day of 1-minute trades
    rng = np.random.default_rng(7)
    rows = 390
    ts = pd.date_range("2025-12-17 04:00", periods=rows, freq="1min", tz="UTC")
    df = pd.DataFrame({"ts": ts, "price": 100 + np.cumsum(rng.normal(0, 0.1, rows)),
                       "volume": rng.integers(100, 5000, rows).astype(float)})
    end = WHEN
    engine = make_engine(InstantLedger())
    reps = 5_000

    def run_native():
        engine._last_vwap.clear()
        engine._build_signal_snapshot("OGDC", df, end)

    def run_python():
        engine._last_vwap.clear()
        py_build_signal_snapshot(engine, "OGDC", df, end)

    engine._last_vwap.clear()
    a = engine._build_signal_snapshot("OGDC", df, end)
    engine._last_vwap.clear()
    b = py_build_signal_snapshot(engine, "OGDC", df, end)
    assert a == b, (a, b)  # the same snapshot and summary, to the last bit
    native = min(timeit.repeat(run_native, number=reps, repeat=5))
    python = min(timeit.repeat(run_python, number=reps, repeat=5))
    print(f"_build_signal_snapshot, {rows} rows: talvex {native / reps * 1e6:6.1f} us"
          f"  python {python / reps * 1e6:6.1f} us"
          f"  speed-up x{python / native:.2f}")


if __name__ == "__main__":
    main()
