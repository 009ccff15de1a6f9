"""Paper runs killed, stopped and restarted: the books stay exactly what the ledger committed.

Each scenario runs a paper session as a subprocess (`talvex-paper`, or a program calling
`Trader.run_dryrun` or `talvex.sdk.start_dryrun`) against the local market replay (compressed
time, the six replay symbols, one-minute bars). The kill-and-restart scenario kills `talvex-paper`
at random moments while the template trades and restarts the same bot id in the same directory
against a closed market; after every restart the ledger, the saved paper account and the paper
log must hold exactly the fills the ledger had committed before the kill. Runs whose console
goes away (a terminal hung up, a pipe nobody reads) must still close as after Ctrl-C.
"""

import csv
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
from support.engine_kit import assert_drawdown_follows_equity
from support.market_replay import paper_env, running_replay
from support.terminal import OnTerminal

TOKEN = "books-test-token"
SYMBOLS = "OGDC HUBC PPL ENGRO LUCK MCB"
BOT = "books"
PAPER = Path(sys.executable).parent / "talvex-paper"


def ledger(workdir, bot=BOT):
    """(cash, {symbol: (qty, avg_cost)}, [(symbol, side, quantity, price), ...]) as committed."""
    path = workdir / "user_data" / "portfolios" / f"{bot}.db"
    if not path.exists():
        return None
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        con.execute("BEGIN")
        (cash,) = con.execute("SELECT cash FROM account WHERE id = 1").fetchone()
        positions = {s: (q, a) for s, q, a in
                     con.execute("SELECT symbol, quantity, avg_cost FROM positions WHERE quantity != 0")}
        trades = con.execute("SELECT symbol, side, quantity, price FROM trades ORDER BY id").fetchall()
    except (sqlite3.OperationalError, TypeError):  # the ledger's tables are still being created
        return None
    finally:
        con.close()
    return cash, positions, trades


def account(workdir, bot=BOT):
    (path,) = (workdir / "user_data" / "accounts").glob(f"*-{bot}.json")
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

    def __init__(self, workdir, url, n, command=None):
        self.out = workdir / f"console-{n}.txt"
        env = paper_env(url)
        with open(self.out, "wb") as sink:
            self.proc = subprocess.Popen(
                command or [str(PAPER), "--strategy", "sma_momentum", "--config", '{"ma_period": 3}', "--symbols",
                            SYMBOLS, "--token", TOKEN, "--cycle-minutes", "1", "--bot-id", BOT],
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


def wait_for_fills(workdir, count, session, timeout=30.0, bot=BOT):
    deadline = time.monotonic() + timeout
    while True:
        books = ledger(workdir, bot)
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


PROGRAMS = {
    "Trader.run_dryrun": (
        "from talvex.planfinder import BUILTIN_STRATEGIES\n"
        "from talvex.trader import Trader\n"
        "trader = Trader(strategy=BUILTIN_STRATEGIES['sma_momentum'](ma_period=3), symbols=SYMBOLS, "
        "cycle_minutes=1, bot_id='facade')\n"
        "trader.run_dryrun(api_token=TOKEN)\n", "facade"),
    # a run started where Ctrl-C is ignored (a background job of a script) still stops on SIGTERM
    "Trader.run_dryrun, SIGINT ignored": (
        "import signal\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "from talvex.planfinder import BUILTIN_STRATEGIES\n"
        "from talvex.trader import Trader\n"
        "trader = Trader(strategy=BUILTIN_STRATEGIES['sma_momentum'](ma_period=3), symbols=SYMBOLS, "
        "cycle_minutes=1, bot_id='facade')\n"
        "trader.run_dryrun(api_token=TOKEN)\n", "facade"),
    "sdk.start_dryrun": (
        "from talvex.sdk import start_dryrun\n"
        "start_dryrun('sma_momentum', symbols=SYMBOLS, config={'ma_period': 3}, api_token=TOKEN, "
        "cycle_minutes=1)\n", "paper-sma_momentum"),
}


@pytest.mark.parametrize("entry", sorted(PROGRAMS))
def test_sigterm_stops_a_blocking_paper_run_like_an_interruption(tmp_path, entry):
    source, bot = PROGRAMS[entry]
    program = f"SYMBOLS = {SYMBOLS.split()!r}\nTOKEN = {TOKEN!r}\n{source}print('run returned')\n"
    with running_replay(speed=600, seed=7, token=TOKEN, market="open") as replay:
        session = Session(tmp_path, replay.url, 0, command=[sys.executable, "-c", program])
        try:
            wait_for_fills(tmp_path, 1, session, bot=bot)
            assert session.stop(signal.SIGTERM) == 0, session.console()[-3000:]
        finally:
            session.close()
    console = session.console()
    assert "Session ended: " in console and console.rstrip().endswith("run returned")
    assert "Traceback" not in console
    cash, positions, trades = ledger(tmp_path, bot)
    assert account(tmp_path, bot) == (cash, positions) and trades


def test_a_run_told_to_outlive_hang_ups_goes_on_after_one(tmp_path):
    """A blocking run in a program that ignores SIGHUP (as under nohup) keeps trading through a
    hang-up; SIGTERM still stops it."""
    source, bot = PROGRAMS["Trader.run_dryrun"]
    program = (f"import signal\nsignal.signal(signal.SIGHUP, signal.SIG_IGN)\nSYMBOLS = {SYMBOLS.split()!r}\n"
               f"TOKEN = {TOKEN!r}\n{source}print('run returned')\n")
    with running_replay(speed=600, seed=7, token=TOKEN, market="open") as replay:
        session = Session(tmp_path, replay.url, 0, command=[sys.executable, "-c", program])
        try:
            wait_for_fills(tmp_path, 1, session, bot=bot)
            session.proc.send_signal(signal.SIGHUP)
            bars = session.console().count("📊 Bar closed: ")
            deadline = time.monotonic() + 30
            while session.console().count("📊 Bar closed: ") < bars + 12:
                assert session.proc.poll() is None, session.console()[-3000:]
                assert time.monotonic() < deadline, "no bar closed after the hang-up"
                time.sleep(0.05)
            assert session.stop(signal.SIGTERM) == 0, session.console()[-3000:]
        finally:
            session.close()
    assert session.console().rstrip().endswith("run returned")


# The run's SIGTERM handler runs inside whatever frame the signal interrupted,
# and what it raises surfaces there. The program below sends SIGTERM to itself
# from the strategy (whose errors the engine counts and survives) in a frame
# whose builtins are empty, as a namedtuple constructor's are; "broken" also
# makes signal.getsignal fail while the handler runs.
SIGNALLED_FROM_A_STRATEGY = (
    "import os, signal\n"
    "from talvex.planfinder import BUILTIN_STRATEGIES\n"
    "from talvex.trader import Trader\n"
    "BROKEN = {broken}\n"
    "failing = []\n"
    "real_getsignal = signal.getsignal\n"
    "def getsignal(signum):\n"
    "    if failing:\n"
    "        raise RuntimeError('getsignal failed')\n"
    "    return real_getsignal(signum)\n"
    "signal.getsignal = getsignal\n"
    "send = eval('lambda kill, pid, sig: kill(pid, sig)', {{'__builtins__': {{}}}})\n"
    "template = BUILTIN_STRATEGIES['sma_momentum']\n"
    "class Stopping(template):\n"
    "    evaluations = 0\n"
    "    def generate_signal(self, symbol, frame):\n"
    "        Stopping.evaluations += 1\n"
    "        if Stopping.evaluations == 40:\n"
    "            failing.extend([1] if BROKEN else [])\n"
    "            try:\n"
    "                send(os.kill, os.getpid(), signal.SIGTERM)\n"
    "            finally:\n"
    "                failing.clear()\n"
    "        return super().generate_signal(symbol, frame)\n"
    "trader = Trader(strategy=Stopping(ma_period=3), symbols=SYMBOLS, cycle_minutes=1, bot_id='facade')\n"
    "trader.run_dryrun(api_token=TOKEN)\n"
    "print('run returned')\n")


@pytest.mark.parametrize("broken", [False, True], ids=["handler in an empty-builtins frame", "handler fails"])
def test_sigterm_from_any_frame_stops_the_run(tmp_path, broken):
    """A stop is never swallowed where the signal happens to land: the run stops cleanly, and a
    handler that fails still ends the run as an interruption (which no `except Exception` catches)."""
    program = f"SYMBOLS = {SYMBOLS.split()!r}\nTOKEN = {TOKEN!r}\n" + SIGNALLED_FROM_A_STRATEGY.format(broken=broken)
    with running_replay(speed=600, seed=7, token=TOKEN, market="open") as replay:
        session = Session(tmp_path, replay.url, 0, command=[sys.executable, "-c", program])
        try:
            status = session.proc.wait(timeout=30)
        finally:
            session.close()
    console = session.console()
    if broken:
        assert status != 0, console[-3000:]
        assert "RuntimeError: getsignal failed" in console and "KeyboardInterrupt: stopped by SIGTERM" in console
        return
    assert status == 0, console[-3000:]
    assert "Session ended: " in console and console.rstrip().endswith("run returned")
    assert "Traceback" not in console
    cash, positions, trades = ledger(tmp_path, "facade")
    assert account(tmp_path, "facade") == (cash, positions) and trades


def test_a_trading_day_of_template_orders_is_never_refused(tmp_path):
    """One virtual trading day (six and a half hours of one-minute bars over the six symbols, the
    session stopped and restarted at midday): every template order fills; a buy opens only where
    nothing is held (restored positions included), a sell closes exactly what is held."""
    half_day = 195
    consoles = []
    with running_replay(speed=3600, seed=7, token=TOKEN, market="open") as replay:
        for n in range(2):
            session = Session(tmp_path, replay.url, n)
            try:
                deadline = time.monotonic() + 90
                while session.console().count("📊 Bar closed: MCB @") < half_day:
                    assert session.proc.poll() is None, session.console()[-3000:]
                    assert time.monotonic() < deadline, "the day did not pass"
                    time.sleep(0.1)
                assert session.stop(signal.SIGTERM) == 0
            finally:
                session.close()
            consoles.append(session.console())
    assert "📂 Restored account state" in consoles[1]
    for console in consoles:
        assert "Strategy order refused" not in console and "Insufficient" not in console
    path = tmp_path / "logs" / "streams" / BOT / "trades.jsonl"
    fills = [json.loads(line)["context"] for line in path.read_text().splitlines()]
    assert len(fills) >= 100 and {f["symbol"] for f in fills} == set(SYMBOLS.split())
    for f in fills:
        if f["side"] == "BUY":
            assert f["position_before"] == 0 and f["position_after"] == f["quantity"], f
        else:
            assert f["position_before"] == f["quantity"] and f["position_after"] == 0, f
    cash, positions, trades = ledger(tmp_path)
    assert len(trades) == len(fills) and account(tmp_path) == (cash, positions)


def test_the_metrics_rows_drawdown_follows_their_equity_from_the_first_interval(tmp_path):
    """The main job's run (talvex-paper, one-minute bars, the replay at 60 times the wall clock) of
    a fresh bot: every metrics row's drawdown is the one its own equity column shows, and the
    ledger's equity history holds each row's valuation."""
    cycles = 10
    with running_replay(speed=60, seed=7, token=TOKEN, market="open") as replay:
        session = Session(tmp_path, replay.url, 0, command=[
            str(PAPER), "--strategy", "sma_momentum", "--config", '{"ma_period": 3}', "--symbols", SYMBOLS,
            "--token", TOKEN, "--cycle-minutes", "1", "--max-cycles", str(cycles), "--bot-id", BOT])
        try:
            assert session.proc.wait(timeout=120) == 0, session.console()[-3000:]
        finally:
            session.close()
    (metrics,) = (tmp_path / "logs" / "paper_cli").glob(f"{BOT}-*-metrics.csv")
    with open(metrics) as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == cycles
    assert_drawdown_follows_equity(rows)
    con = sqlite3.connect(tmp_path / "user_data" / "portfolios" / f"{BOT}.db")
    try:
        points = [equity for (equity,) in con.execute("SELECT equity FROM equity_points ORDER BY id")]
    finally:
        con.close()
    assert [float(r["equity"]) for r in rows] == pytest.approx(points[:cycles], abs=1e-6)


# ---------------------------------------------------------------- a console that goes away


class NoReader:
    """A command whose standard output and error are a pipe nobody reads: every write fails (EPIPE)."""

    def __init__(self, command, cwd, env):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                         stderr=write_end)
        finally:
            os.close(write_end)

    def console(self):
        return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def system_events(workdir, bot=BOT):
    path = workdir / "logs" / "streams" / bot / "system.jsonl"
    return [json.loads(line)["context"]["event"] for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("console", ["terminal hung up", "pipe without reader"])
def test_a_console_that_goes_away_never_keeps_the_run_from_closing(tmp_path, console):
    """talvex-paper whose terminal is closed mid-run (SIGHUP, then EIO on every write), or whose
    console is a pipe nobody reads (EPIPE; stopped by SIGTERM): the run closes as after Ctrl-C,
    with its closing records in the system log, its account saved and its lock released."""
    command = [str(PAPER), "--strategy", "sma_momentum", "--config", '{"ma_period": 3}', "--symbols", SYMBOLS,
               "--token", TOKEN, "--cycle-minutes", "1", "--bot-id", BOT]
    with running_replay(speed=600, seed=7, token=TOKEN, market="open") as replay:
        env = paper_env(replay.url)
        run = OnTerminal(command, cwd=tmp_path, env=env) if console == "terminal hung up" else \
            NoReader(command, tmp_path, env)
        try:
            wait_for_fills(tmp_path, 1, run)
            if console == "terminal hung up":
                run.hang_up()
            else:
                run.proc.send_signal(signal.SIGTERM)
            assert run.proc.wait(timeout=60) == 0
        finally:
            run.close()

        assert system_events(tmp_path)[-2:] == ["strategy_evaluations", "bot_stopped"]
        cash, positions, trades = ledger(tmp_path)
        assert account(tmp_path) == (cash, positions) and trades
        # the lock went with the run: the bot starts again
        again = subprocess.run(command + ["--max-cycles", "1"], cwd=tmp_path, env=env, capture_output=True,
                               text=True, timeout=120)
        assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
        assert "Reached max_cycles (1). Stopping." in again.stdout
