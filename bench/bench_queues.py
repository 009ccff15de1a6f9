"""The persistent signal and order queues against the same operations written
with Python's sqlite3 module, in one run.

Both sides keep every rule of the queues: one connection per operation with a
5-second busy time-out, values bound, the object's lock, a rollback journal
with the default synchronous=FULL durability (each enqueue is synced to disk
before it returns), and the same statements. Console lines go to a no-op on
both sides. The Python side is written the plain way (the sqlite3 module's
implicit transactions, journal_mode DELETE); the native side opens each operation's transaction
before preparing (one lock round instead of two) and keeps the journal file
between commits (journal_mode PERSIST, same syncs, no create/unlink per
commit) -- see src/rt/sqlite_oneshot.hpp.

Figures per queue, in operations per second and as native / Python ratios:

* enqueue: one enqueue per operation;
* read: one read of the waiting rows (50 rows) per operation;
* enqueue+read: one enqueue followed by one read of the waiting rows; the
  enqueue re-queues one of the 50 waiting entries (replacing its row), so the
  table keeps a steady size.

Run: python bench/bench_queues.py [blocks]   (BENCH_DIR selects the file system)
"""

import json
import os
import shutil
import statistics
import sqlite3
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

from talvex.data.ticketbox import OrderQueue
from talvex.trader_core.execution import cuestack
from talvex.trader_core.execution.cuestack import SignalQueue
from talvex.utils.bourseclock import PSXMarketHours


def log_line(text):
    pass


# ---------------------------------------------------------------- Python peers

SIGNAL_SCHEMA = [
    """CREATE TABLE IF NOT EXISTS cuestack (signal_id TEXT PRIMARY KEY, bot_id TEXT NOT NULL,
    user_id TEXT NOT NULL, symbol TEXT NOT NULL, side TEXT, strategy_signal TEXT NOT NULL, bias TEXT NOT NULL,
    generated_at TEXT NOT NULL, signal_price REAL NOT NULL, vwap REAL NOT NULL, target_qty INTEGER NOT NULL,
    note TEXT DEFAULT '', delta_pct REAL DEFAULT 0.0, batch_label TEXT, status TEXT DEFAULT 'queued',
    executed_at TEXT, created_at TEXT NOT NULL, UNIQUE(signal_id))""",
    "CREATE INDEX IF NOT EXISTS idx_signal_status ON cuestack(status, bot_id, user_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_generated ON cuestack(generated_at)",
    "CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON cuestack(bot_id, user_id, status)",
]
SIGNAL_UPSERT = (
    "INSERT INTO cuestack (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, generated_at,"
    " signal_price, vwap, target_qty, note, delta_pct, batch_label, status, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'queued', ?15)"
    " ON CONFLICT(signal_id) DO UPDATE SET symbol = excluded.symbol, side = excluded.side,"
    " strategy_signal = excluded.strategy_signal, bias = excluded.bias, generated_at = excluded.generated_at,"
    " signal_price = excluded.signal_price, vwap = excluded.vwap, target_qty = excluded.target_qty,"
    " note = excluded.note, delta_pct = excluded.delta_pct, batch_label = excluded.batch_label,"
    " status = 'queued', executed_at = NULL, created_at = excluded.created_at"
    " WHERE cuestack.bot_id = excluded.bot_id AND cuestack.user_id = excluded.user_id")
SIGNAL_KEYS = ("signal_id", "symbol", "side", "strategy_signal", "bias", "generated_at", "signal_price", "vwap",
               "target_qty", "note", "delta_pct", "batch_label", "status", "executed_at")


class PySignalQueue:
    def __init__(self, db_path, bot_id="default", user_id="default"):
        self.bot_id, self.user_id, self.db_path = bot_id, user_id, db_path
        self._lock = threading.Lock()
        conn = sqlite3.connect(str(db_path), timeout=5.0)
        try:
            for statement in SIGNAL_SCHEMA:
                conn.execute(statement)
            conn.commit()
        finally:
            conn.close()

    def enqueue_signal(self, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty,
                       note="", delta_pct=0.0, batch_label=None):
        signal_id = f"{self.bot_id}_{symbol}_{generated_at.isoformat()}"
        with self._lock:
            conn = sqlite3.connect(str(self.db_path), timeout=5.0)
            try:
                with conn:
                    cur = conn.execute(SIGNAL_UPSERT, (
                        signal_id, self.bot_id, self.user_id, symbol, side, strategy_signal, bias,
                        generated_at.isoformat(), float(signal_price), float(vwap), int(target_qty), note,
                        float(delta_pct), batch_label, datetime.now(timezone.utc).isoformat()))
                    changed = cur.rowcount
            finally:
                conn.close()
        if changed == 0:
            raise ValueError(f"Signal id {signal_id!r} already belongs to another bot or user")
        log_line(f"[SignalQueue] Queued signal: {symbol} {side} @ {signal_price:.2f} (ID: {signal_id})")
        return signal_id

    def get_queued_signals(self, status="queued"):
        with self._lock:
            conn = sqlite3.connect(str(self.db_path), timeout=5.0)
            try:
                with conn:
                    rows = conn.execute(
                        "SELECT " + ", ".join(SIGNAL_KEYS) + " FROM cuestack"
                        " WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY generated_at ASC",
                        (self.bot_id, self.user_id, status)).fetchall()
            finally:
                conn.close()
        out = []
        for row in rows:
            d = dict(zip(SIGNAL_KEYS, row))
            d["generated_at"] = datetime.fromisoformat(d["generated_at"])
            d["executed_at"] = datetime.fromisoformat(d["executed_at"]) if d["executed_at"] else None
            out.append(d)
        return out

    def mark_executed(self, signal_id, executed_at=None):
        when = (executed_at or datetime.now(timezone.utc)).isoformat()
        with self._lock:
            conn = sqlite3.connect(str(self.db_path), timeout=5.0)
            try:
                with conn:
                    conn.execute("UPDATE cuestack SET status = 'executed', executed_at = ? "
                                 "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                                 (when, signal_id, self.bot_id, self.user_id))
            finally:
                conn.close()
        log_line(f"[SignalQueue] Marked signal {signal_id} as executed")


class PyOrderQueue:
    def __init__(self, db_path="talvex.db"):
        self.db_path = db_path
        self._lock = threading.Lock()
        conn = sqlite3.connect(db_path, timeout=5.0)
        try:
            conn.execute("""CREATE TABLE IF NOT EXISTS ticketbox (order_id TEXT PRIMARY KEY,
                order_data TEXT NOT NULL, queued_at TEXT NOT NULL, execute_at TEXT,
                status TEXT DEFAULT 'queued', bot_id TEXT, FOREIGN KEY (order_id) REFERENCES orders(id))""")
            conn.execute("CREATE INDEX IF NOT EXISTS idx_queue_status ON ticketbox(status)")
            conn.execute("CREATE INDEX IF NOT EXISTS idx_queue_execute_at ON ticketbox(execute_at)")
            conn.commit()
        finally:
            conn.close()

    def enqueue_order(self, order, bot_id=None):
        with self._lock:
            execute_at = PSXMarketHours.get_next_market_open()
            data = json.dumps({"id": order.id, "symbol": order.symbol, "qty": order.qty,
                               "side": order.side.value, "order_type": order.order_type.value,
                               "price": order.price, "time_in_force": order.time_in_force.value})
            conn = sqlite3.connect(self.db_path, timeout=5.0)
            try:
                with conn:
                    conn.execute("INSERT OR REPLACE INTO ticketbox (order_id, order_data, queued_at, execute_at,"
                                 " status, bot_id) VALUES (?, ?, ?, ?, 'queued', ?)",
                                 (order.id, data, datetime.now(timezone.utc).isoformat(), execute_at.isoformat(),
                                  bot_id))
            finally:
                conn.close()

    def get_queued_orders(self, bot_id=None):
        with self._lock:
            conn = sqlite3.connect(self.db_path, timeout=5.0)
            try:
                with conn:
                    sql = ("SELECT order_id, order_data, queued_at, execute_at, bot_id FROM ticketbox"
                           " WHERE status = 'queued'")
                    params = ()
                    if bot_id:
                        sql += " AND bot_id = ?"
                        params = (bot_id,)
                    rows = conn.execute(sql + " ORDER BY execute_at ASC", params).fetchall()
            finally:
                conn.close()
        out = []
        for order_id, order_data, queued_at, execute_at, row_bot in rows:
            d = json.loads(order_data)
            d["queued_at"], d["execute_at"], d["bot_id"] = queued_at, execute_at, row_bot
            out.append(d)
        return out

    def mark_executed(self, order_id):
        with self._lock:
            conn = sqlite3.connect(self.db_path, timeout=5.0)
            try:
                with conn:
                    conn.execute("UPDATE ticketbox SET status = 'executed' WHERE order_id = ?", (order_id,))
            finally:
                conn.close()


# ---------------------------------------------------------------- workloads

class _Value:
    def __init__(self, value):
        self.value = value


class Order:
    def __init__(self, i):
        self.id, self.symbol, self.qty, self.price = f"ord-{i}", "OGDC", 10 + i % 7, 101.25
        self.side, self.order_type, self.time_in_force = _Value("buy"), _Value("limit"), _Value("day")


T0 = datetime(2024, 3, 4, 10, 15, tzinfo=timezone(timedelta(hours=5)))


def signal_args(i):
    return dict(symbol="OGDC", side="BUY", strategy_signal="BUY", bias="NEUTRAL",
                generated_at=T0 + timedelta(seconds=i), signal_price=101.456, vwap=100.9, target_qty=12,
                note="batch", delta_pct=0.4, batch_label="B1")


class SignalWork:
    def __init__(self, cls, folder):
        self.q = cls(os.path.join(folder, f"{cls.__name__}-signals.db"), bot_id="bot7", user_id="u1")
        self.fresh = 1000
        for i in range(50):
            self.q.enqueue_signal(**signal_args(i))

    def enqueue(self, k):
        for _ in range(k):
            self.fresh += 1
            self.q.enqueue_signal(**signal_args(self.fresh))

    def read(self, k):
        for _ in range(k):
            self.q.get_queued_signals()

    def both(self, k):
        for i in range(k):
            self.q.enqueue_signal(**signal_args(i % 50))
            self.q.get_queued_signals()

    def trim(self):
        for s in self.q.get_queued_signals()[50:]:
            self.q.mark_executed(s["signal_id"])


class OrderWork:
    def __init__(self, cls, folder):
        self.q = cls(os.path.join(folder, f"{cls.__name__}-orders.db"))
        self.fresh = 1000
        for i in range(50):
            self.q.enqueue_order(Order(i), "bot7")

    def enqueue(self, k):
        for _ in range(k):
            self.fresh += 1
            self.q.enqueue_order(Order(self.fresh), "bot7")

    def read(self, k):
        for _ in range(k):
            self.q.get_queued_orders()

    def both(self, k):
        for i in range(k):
            self.q.enqueue_order(Order(i % 50), "bot7")
            self.q.get_queued_orders()

    def trim(self):
        for o in self.q.get_queued_orders()[50:]:
            self.q.mark_executed(o["id"])


def compare(native, python, what, blocks, block):
    """Median seconds per operation of each side, over alternating blocks (the
    disk's sync latency drifts, so both sides are sampled through the same
    stretches of time)."""
    times = {id(native): [], id(python): []}
    for b in range(blocks):
        order = (native, python) if b % 2 == 0 else (python, native)
        for side in order:
            start = time.perf_counter()
            getattr(side, what)(block)
            times[id(side)].append((time.perf_counter() - start) / block)
            side.trim()
    return statistics.median(times[id(native)]), statistics.median(times[id(python)])


def main():
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    block = 20
    cuestack.log_line = log_line
    folder = tempfile.mkdtemp(prefix="bench-queues-", dir=os.environ.get("BENCH_DIR"))
    print(f"SQLite {sqlite3.sqlite_version}, synchronous=FULL rollback journal, files in {folder}; "
          f"median of {blocks} alternating blocks of {block} operations")
    try:
        for name, work, peers in (("SignalQueue", SignalWork, (SignalQueue, PySignalQueue)),
                                  ("OrderQueue", OrderWork, (OrderQueue, PyOrderQueue))):
            native, python = (work(cls, folder) for cls in peers)
            for what, label in (("enqueue", "enqueue"), ("read", "read (50 rows)"), ("both", "enqueue+read")):
                a, b = compare(native, python, what, blocks, block)
                print(f"{name:12s} {label:15s} native {1 / a:8.0f}/s   sqlite3 {1 / b:8.0f}/s   ratio {b / a:5.2f}x")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
