"""Portfolio ledger: record_trade + get_summary pairs per second on a file database.

The engine books every fill with ``record_trade`` and reads ``get_summary`` right
after it, and on the stream road calls ``revalue_and_snapshot`` on every tick.
This measures both on a SQLite file (WAL) against the same bookkeeping written
directly on the standard library's ``sqlite3`` (one transaction per trade: read
cash and position, update both, insert the trade; then read the summary): the
floor of one durable transaction per trade on this machine.

Run: python bench/bench_portfolio.py [pairs]
"""

import os
import sqlite3
import sys
import tempfile
import time
from datetime import datetime, timezone

from talvex.trader_core.portfolio.service import PortfolioService

SYMBOLS = ["OGDC", "HUBC", "PPL", "ENGRO", "LUCK", "MCB"]


def orders(n):
    for i in range(n):
        sym = SYMBOLS[i % len(SYMBOLS)]
        side = "SELL" if i >= len(SYMBOLS) and i % 4 == 3 else "BUY"
        yield sym, side, 10, 100.0 + (i % 13) * 0.25


class RawLedger:
    """The same books on plain sqlite3: the floor of the comparison."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("CREATE TABLE account (id INTEGER PRIMARY KEY, cash REAL, realized REAL)")
        self.db.execute("CREATE TABLE positions (symbol TEXT PRIMARY KEY, qty INTEGER, avg REAL, last REAL)")
        self.db.execute("CREATE TABLE trades (id INTEGER PRIMARY KEY, ts TEXT, symbol TEXT, side TEXT, qty INTEGER,"
                        " price REAL, fees REAL, pnl REAL)")
        self.db.execute("INSERT INTO account VALUES (1, 1e9, 0)")

    def record_trade(self, ts, symbol, side, qty, price, fees):
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        cash, realized = db.execute("SELECT cash, realized FROM account WHERE id=1").fetchone()
        row = db.execute("SELECT qty, avg FROM positions WHERE symbol=?", (symbol,)).fetchone()
        held, avg = row if row else (0, 0.0)
        pnl = 0.0
        if side == "BUY":
            new_qty = held + qty
            avg = (held * avg + qty * price + fees) / new_qty
            cash -= qty * price + fees
        else:
            pnl = (price - avg) * qty - fees
            new_qty = held - qty
            cash += qty * price - fees
        db.execute("INSERT INTO positions VALUES (?,?,?,?) ON CONFLICT(symbol) DO UPDATE SET qty=excluded.qty,"
                   " avg=excluded.avg, last=excluded.last", (symbol, new_qty, avg, price))
        db.execute("UPDATE account SET cash=?, realized=? WHERE id=1", (cash, realized + pnl))
        db.execute("INSERT INTO trades (ts, symbol, side, qty, price, fees, pnl) VALUES (?,?,?,?,?,?,?)",
                   (ts.isoformat(), symbol, side, qty, price, fees, pnl))
        db.execute("COMMIT")

    def get_summary(self):
        cash, realized = self.db.execute("SELECT cash, realized FROM account WHERE id=1").fetchone()
        rows = self.db.execute("SELECT symbol, qty, avg, last FROM positions WHERE qty != 0 ORDER BY symbol").fetchall()
        value = sum(q * (last or avg) for _, q, avg, last in rows)
        return cash + value, [{"symbol": s, "qty": q, "avg_cost": a} for s, q, a, _ in rows]


def run_pairs(ledger, n):
    ts = datetime.now(timezone.utc)
    start = time.perf_counter()
    for sym, side, qty, price in orders(n):
        ledger.record_trade(ts=ts, symbol=sym, side=side, quantity=qty, price=price, fees=1.5) \
            if isinstance(ledger, PortfolioService) else ledger.record_trade(ts, sym, side, qty, price, 1.5)
        ledger.get_summary()
    return n / (time.perf_counter() - start)


def run_revaluations(svc, n):
    prices = {s: 100.0 for s in SYMBOLS}
    start = time.perf_counter()
    for i in range(n):
        prices[SYMBOLS[i % len(SYMBOLS)]] = 100.0 + (i % 17) * 0.05
        svc.revalue_and_snapshot(datetime.now(timezone.utc), prices)
    return n / (time.perf_counter() - start)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    with tempfile.TemporaryDirectory() as tmp:
        svc = PortfolioService(initial_cash=1e9, db_url="sqlite:///" + os.path.join(tmp, "ledger.db"))
        run_pairs(svc, 200)  # warm-up: statement caches, page cache
        ours = run_pairs(svc, n)
        raw = RawLedger(os.path.join(tmp, "raw.db"))
        run_pairs(raw, 200)
        floor = run_pairs(raw, n)
        reval = run_revaluations(svc, n)
    print(f"record_trade + get_summary, file database, {n} pairs")
    print(f"  PortfolioService:                  {ours:10,.0f} pairs/s  ({1e6 / ours:7.1f} us per pair)")
    print(f"  plain sqlite3 floor:               {floor:10,.0f} pairs/s  ({1e6 / floor:7.1f} us per pair)")
    print(f"  ratio (ours / floor):              {ours / floor:10.2f}")
    print(f"revalue_and_snapshot (6 positions):  {reval:10,.0f} calls/s  ({1e6 / reval:7.1f} us per call)")


if __name__ == "__main__":
    main()
