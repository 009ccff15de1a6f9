"""Engine helpers of talvex.trader_core.execution.cyclomat against plain Python, in one run.

The helpers that run per cycle or per fill:
  - `_build_positions_snapshot` over 50 positions and their prices (every cycle and every fill);
  - `_floor_to_cycle` on the 15-minute grid (every cycle end and wait);
  - `_get_recent_trades` over 500 ledger trades of which half are today's (every report);
  - `_log_metrics`, the detailed console report of 20 positions and 30 trades, written to a
    discarded stream (every cycle with detailed logs).
Each is timed against the same rules written plainly in Python (below), on an engine object
holding only the attributes the helper reads. Results: microseconds per call and the ratio
Python / talvex (above 1: talvex is faster).

Run: python bench/bench_cyclomat.py [--quick]
"""

from __future__ import annotations

import io
import sys
import time
from contextlib import redirect_stdout
from datetime import date, datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

from talvex.trader_core.execution import cyclomat

PKT = ZoneInfo("Asia/Karachi")


# ---------------------------------------------------------------- plain Python peers

def py_positions_snapshot(summary_positions, prices=None):
    prices = prices or {}
    rows, total_value, total_unrealized = [], 0.0, 0.0
    for pos in summary_positions:
        qty = pos.get("qty", 0)
        if qty <= 0:
            continue
        symbol = pos["symbol"]
        avg = float(pos.get("avg_cost", 0.0))
        price = float(prices[symbol]) if symbol in prices else avg
        mv, un = price * qty, (price - avg) * qty
        rows.append({"symbol": symbol, "qty": qty, "avg_cost": avg, "current_price": price, "market_value": mv,
                     "unrealized_pnl": un})
        total_value += mv
        total_unrealized += un
    return rows, total_value, total_unrealized


def py_floor_to_cycle(origin, delta, when):
    if when <= origin:
        return origin
    return origin + int((when - origin).total_seconds() // delta.total_seconds()) * delta


def py_recent_trades(trades, today, tz):
    out = []
    for t in trades:
        ts = t.get("ts", "")
        try:
            parsed = datetime.fromisoformat(ts.replace("Z", "+00:00")) if isinstance(ts, str) else None
        except ValueError:
            parsed = None
        if parsed is not None and parsed.astimezone(tz).date() != today:
            continue
        out.append(({"timestamp": ts, "symbol": t.get("symbol", ""), "side": t.get("side", ""),
                     "quantity": t.get("quantity", 0), "price": float(t.get("price", 0.0)),
                     "pnl_realized": float(t.get("pnl_realized", 0.0))}, parsed.timestamp() if parsed else 0.0))
    out.sort(key=lambda e: e[1])
    return [e[0] for e in out]


def py_report(payload, summary, trades, when):
    w = sys.stdout.write
    rule = "-" * 70
    m = payload["metrics"]["metrics"]
    cash, equity = float(payload["cash"]), float(payload["equity"])
    pnl = float(summary.realized_pnl) + float(summary.unrealized_pnl)
    local = when.astimezone(PKT).strftime("%H:%M %Z")
    rows = payload["positions"]
    print(f"Portfolio {m.session_return_pct:.2f}% today | Total {m.total_return_pct:.2f}% | Sharpe "
          f"{m.sharpe_ratio:.2f} | MaxDD {m.max_drawdown_pct:.2f}% | Exposure {m.exposure_pct:.2f}%")
    print("Top positions: " + " | ".join(f"{r['symbol']} {r['qty']} @ {r['current_price']:.2f} "
                                         f"({r['market_value']:,.0f})" for r in rows[:3]))
    w("\n")
    w("\n" + rule + "\n")
    w(f"Cash:        {cash:,.0f} PKR\nEquity:      {equity:,.0f} PKR\nTotal PnL:   {pnl:+,.0f} PKR\n")
    w(f"Status:      RUN {local}\n{rule}\n\nPOSITIONS\n{rule}\n")
    for r in rows:
        qty, avg, price = int(r["qty"]), float(r["avg_cost"]), float(r["current_price"])
        w(f"{r['symbol']:<10} {qty:>8} {avg:>12.2f} {price:>12.2f} {(price - avg) * qty:>+15,.0f} "
          f"{float(r['market_value']):>15,.0f}\n")
    w(rule + "\n\nRECENT TRADES (since open)\n" + rule + "\n")
    for t in trades:
        ts = datetime.fromisoformat(t["timestamp"].replace("Z", "+00:00")).astimezone(PKT).strftime("%H:%M %Z")
        w(f"{ts} | {t['side']:<4} {t['quantity']:>4} {t['symbol']:<8} @ {t['price']:>8.2f} | PnL: "
          f"{t['pnl_realized']:+,.0f}\n")
    w(rule + "\n\n")


# ---------------------------------------------------------------- timing

def per_call_us(fn, n):
    fn()
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best * 1e6


def engine(**attrs):
    e = cyclomat.TradingEngine.__new__(cyclomat.TradingEngine)
    e.__dict__.update(dict(config=cyclomat.EngineConfig(detailed_logs=True), symbols=[], bot_id="bench",
                           _local_tz=PKT, _session_start=None, _today_date=date(2026, 3, 2),
                           _supports_color=False, is_running=True), **attrs)
    return e


def main(quick: bool) -> None:
    n = 2_000 if quick else 20_000
    rows = []

    positions = [{"symbol": f"S{i:02d}", "qty": 10 + i, "avg_cost": 100.0 + i} for i in range(50)]
    prices = {f"S{i:02d}": 101.5 + i for i in range(0, 50, 2)}
    e = engine()
    assert e._build_positions_snapshot(positions, prices) == py_positions_snapshot(positions, prices)
    rows.append(("_build_positions_snapshot (50 positions)",
                 per_call_us(lambda: e._build_positions_snapshot(positions, prices), n // 10),
                 per_call_us(lambda: py_positions_snapshot(positions, prices), n // 10)))

    origin = datetime(2026, 3, 2, 9, 0, tzinfo=PKT)
    delta = timedelta(minutes=15)
    e = engine(_session_start=origin, _cycle_delta=delta)
    when = datetime(2026, 3, 2, 13, 47, 12, tzinfo=PKT)
    assert e._floor_to_cycle(when) == py_floor_to_cycle(origin, delta, when)
    rows.append(("_floor_to_cycle (15-minute grid)", per_call_us(lambda: e._floor_to_cycle(when), n),
                 per_call_us(lambda: py_floor_to_cycle(origin, delta, when), n)))

    trades = [{"ts": (datetime(2026, 3, 1, 4, 0, tzinfo=timezone.utc) + timedelta(minutes=6 * i)).isoformat(),
               "symbol": f"S{i % 20:02d}", "side": "BUY" if i % 2 else "SELL", "quantity": i % 50 + 1,
               "price": 100.0 + i % 7, "pnl_realized": float(i % 11 - 5)} for i in range(500)]
    ledger = SimpleNamespace(get_trades=lambda limit: trades)
    e = engine(portfolio=ledger)
    assert e._get_recent_trades() == py_recent_trades(trades, date(2026, 3, 2), PKT)
    rows.append(("_get_recent_trades (500 ledger trades)", per_call_us(lambda: e._get_recent_trades(), n // 100),
                 per_call_us(lambda: py_recent_trades(trades, date(2026, 3, 2), PKT), n // 100)))

    report_rows = [{"symbol": f"S{i:02d}", "qty": 10 + i, "avg_cost": 100.0, "current_price": 101.0 + i,
                    "market_value": (101.0 + i) * (10 + i), "unrealized_pnl": (1.0 + i) * (10 + i)}
                   for i in range(20)]
    metrics = cyclomat.TradeMetrics(**dict.fromkeys(
        ["total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct", "sharpe_ratio",
         "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "volatility_pct", "exposure_pct",
         "turnover_pct", "cumulative_pnl"], 1.25), sharpe_ratio_available=True)
    payload = {"metrics": {"metrics": metrics}, "equity": 1002500.0, "cash": 1000000.0, "positions": report_rows}
    summary = SimpleNamespace(equity=1002500.0, cash=1e6, realized_pnl=2000.0, unrealized_pnl=500.0, positions=[])
    recent = [{"timestamp": t["ts"], "symbol": t["symbol"], "side": t["side"], "quantity": t["quantity"],
               "price": t["price"], "pnl_realized": t["pnl_realized"]} for t in trades[:30]]
    e = engine(portfolio=SimpleNamespace(get_summary=lambda: summary))
    sink = io.StringIO()
    when = datetime(2026, 3, 2, 10, 15, tzinfo=PKT)

    def ours():
        sink.seek(0)
        with redirect_stdout(sink):
            e._log_metrics(payload, when, False, recent)

    def theirs():
        sink.seek(0)
        with redirect_stdout(sink):
            py_report(payload, summary, recent, when)

    rows.append(("_log_metrics detailed (20 positions, 30 trades)", per_call_us(ours, n // 100),
                 per_call_us(theirs, n // 100)))

    print(f"{'operation':<52}{'talvex us':>12}{'python us':>12}{'ratio':>8}")
    for name, ours_us, py_us in rows:
        print(f"{name:<52}{ours_us:>12.2f}{py_us:>12.2f}{py_us / ours_us:>8.2f}")


if __name__ == "__main__":
    main("--quick" in sys.argv)
