"""talvex-paper sessions killed and restarted: the books stay exactly what the ledger committed.

Each scenario runs `talvex-paper` as a subprocess against the local market replay (compressed
time, the six replay symbols, one-minute bars), kills it at random moments while the template
trades, and restarts the same bot id in the same directory against a closed market. After every
restart the ledger, the saved paper account and the paper log must hold exactly the fills the
ledger had committed before the kill.
"""

import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support.market_replay import running_replay

TOKEN = "books-test-token"
SYMBOLS = "OGDC HUBC PPL ENGRO LUCK MCB"
BOT = "books"
PAPER = Path(sys.executable).parent / "talvex-paper"


def ledger(workdir):
    """(cash, {symbol: (qty, avg_cost)}, [(symbol, side, quantity, price), ...]) as committed."""
    path = workdir / "user_data" / "portfolios" / f"{BOT}.db"
    if not path.exists():
        return None
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        (cash,) = con.execute("SELECT cash FROM account WHERE id = 1").fetchone()
        positions = {s: (q, a) for s, q, a in
                     con.execute("SELECT symbol, quantity, avg_cost FROM positions WHERE quantity != 0")}
        trades = con.execute("SELECT symbol, side, quantity, price FROM trades ORDER BY id").fetchall()
    finally:
        con.close()
    return cash, positions, trades


def account(workdir):
    (path,) = (workdir / "user_data" / "accounts").glob(f"*-{BOT}.json")
    saved = json.loads(path.read_text())
    return saved["cash"], {s: (p["qty"], p["avg_cost"]) for s, p in saved["positions"].items()}


def paper_log_fills(workdir):
    path = workdir / "logs" / "streams" / BOT / "trades.jsonl"
    if not path.exists():
        return []
    fills = [json.loads(line)["context"] for line in path.read_text().splitlines()]
    return [(f["symbol"], f["side"], f["quantity"], f["price"]) for f in fills]


class Session:
    """One talvex-paper process of the bot, its console in a file."""

    def __init__(self, workdir, url, n):
        self.out = workdir / f"console-{n}.txt"
        env = {**os.environ, "TALVEX_BACKEND_URL": url, "PSX_TERMINAL_BASE_URL": url, "TALVEX_VIRTUAL_TICKS": "0",
               "TALVEX_ALLOW_FAST_CYCLE": "1", "PYTHONUNBUFFERED": "1"}
        for name in ("TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
            env.pop(name, None)
        with open(self.out, "wb") as sink:
            self.proc = subprocess.Popen(
                [str(PAPER), "--strategy", "sma_momentum", "--config", '{"ma_period": 3}', "--symbols", SYMBOLS,
                 "--token", TOKEN, "--cycle-minutes", "1", "--bot-id", BOT],
                cwd=workdir, env=env, stdout=sink, stderr=subprocess.STDOUT)

    def console(self):
        return self.out.read_text(errors="replace")

    def wait_for(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while text not in self.console():
            assert self.proc.poll() is None, f"talvex-paper ended early:\n{self.console()[-3000:]}"
            assert time.monotonic() < deadline, f"no {text!r} in:\n{self.console()[-3000:]}"
            time.sleep(0.05)

    def stop(self, sig):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def wait_for_fills(workdir, count, session, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        books = ledger(workdir)
        if books is not None and len(books[2]) >= count:
            return
        assert session.proc.poll() is None, session.console()[-3000:]
        assert time.monotonic() < deadline, "the template made no fill"
        time.sleep(0.05)


def assert_books_follow_the_ledger(workdir, committed):
    cash, positions, trades = committed
    assert ledger(workdir) == committed  # the restart changed nothing
    saved_cash, saved_positions = account(workdir)
    assert saved_cash == cash and saved_positions == positions
    assert paper_log_fills(workdir) == trades


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_books_survive_kills_and_restarts(tmp_path, sig):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    kills = 5
    sessions = []
    with running_replay(speed=600, seed=7, token=TOKEN, market="closed") as replay:
        try:
            committed = None
            for n in range(kills + 1):
                session = Session(tmp_path, replay.url, n)
                sessions.append(session)
                session.wait_for("Waiting for ticks and bar close events")
                console = session.console()
                if committed is not None:
                    assert "[INFO] Reset paper account" not in console
                    assert_books_follow_the_ledger(tmp_path, committed)
                    if sig == signal.SIGKILL and "📂 Restored books from ledger" in console:
                        line = next(x for x in console.splitlines() if x.startswith("📂 Restored books"))
                        assert line == (f"📂 Restored books from ledger user_data/portfolios/{BOT}.db | "
                                        f"Cash: {committed[0]:,.0f} | Positions: {len(committed[1])} "
                                        "(the account file was behind the ledger)")
                if n == kills:
                    assert session.stop(signal.SIGTERM) == 0
                    break
                # trade, then stop at a random moment of the session
                before = len(committed[2]) if committed else 0
                replay.set_market("open")
                wait_for_fills(tmp_path, before + 1, session)
                time.sleep(rng.uniform(0.0, 1.5))
                status = session.stop(sig)
                replay.set_market("closed")
                committed = ledger(tmp_path)
                if sig == signal.SIGTERM:
                    # a clean stop: the account is saved, the session ended
                    assert status == 0, session.console()[-3000:]
                    assert "Session ended: " in session.console()
                    assert account(tmp_path) == committed[:2]
                else:
                    assert status == -signal.SIGKILL
            assert len(committed[2]) >= kills, f"seed {seed}"
        finally:
            for session in sessions:
                session.close()
