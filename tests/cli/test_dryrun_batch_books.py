"""Paper runs on the batch-cycle road against the local market replay, market closed then open.

Each scenario runs `Trader.run_dryrun` with the PSX Terminal data service in a process of its own
against the replay at speed 1, whose session is at 11:00 exchange time today; the run's clock
starts with the replay's. The strategy says what the scenario writes into `control.json` ("BUY"
when there is none) and no batch bias overrides it; cycles follow one another every second. While
the market is closed the engine hands its signals to the backend, which executes them at the
open; the books must then hold exactly what the backend executed.
"""

import json
import os
import sys
import time
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest
from support.console_run import ConsoleRun
from support.market_replay import FakeClock, running_replay
from talvex.trader_core.portfolio.service import LedgerReader

TOKEN = "batch-books-token"
BOT = "batch-books"
SYMBOLS = ["OGDC", "HUBC", "PPL", "ENGRO"]
PKT = ZoneInfo("Asia/Karachi")

PROGRAM = """
import json, sys, time
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

import talvex.utils.bourseoracle as bourseoracle
from talvex.data.quotedesk import PSXTerminalService
from talvex.data.sourcegate import TradingMode
from talvex.trader import Trader
from talvex.trader_core.execution import cyclomat
from talvex.trader_core.strategies.base import BaseStrategy

url, token, offset, cash, pause, max_cycles = sys.argv[1:7]
cyclomat.now_tz = lambda: datetime.fromtimestamp(time.time() + float(offset), ZoneInfo("Asia/Karachi"))
# The market status is asked at every step (the client keeps it five minutes otherwise).
status_client = bourseoracle.MarketHoursService
bourseoracle.MarketHoursService = lambda **kw: status_client(**kw, cache_ttl_seconds=0)


class Scripted(BaseStrategy):
    name = "scripted"

    def generate_signal(self, symbol, frame):
        control = Path("control.json")
        wanted = json.loads(control.read_text()) if control.exists() else {}
        if "notional" in wanted:  # money per order: what a later signal's quantity is sized from
            trader._engine.config.position_notional = float(wanted["notional"])
        return wanted.get("answer", "BUY")


service = PSXTerminalService(base_url=url)
service._min_request_interval = 0.0
trader = Trader(Scripted(), SYMBOLS, cycle_minutes=15, bot_id=BOT, initial_cash=float(cash))
trader.run_dryrun(api_token=token, data_service=service, mode=TradingMode.WARM_START, revaluation_interval=0,
                  fast_sleep_seconds=float(pause), bias_threshold_pct=1e9,
                  max_cycles=None if max_cycles == "none" else int(max_cycles))
print("run returned")
"""


@pytest.fixture
def replay():
    """The replay at speed 1 from 11:00 exchange time today, market closed, its clock held: the
    prices stay where the hand-overs were sized until the backend executes them at the open."""
    start = datetime.now(PKT).replace(hour=11, minute=0, second=0, microsecond=0).timestamp()
    with running_replay(speed=1, seed=7, token=TOKEN, market="closed", start_time=start,
                        clock=FakeClock()) as server:
        yield server


def start(workdir, server, n, cash=150_000, pause=1.0, max_cycles=None):
    """One run of the bot in its own process, its console in `console-<n>.txt` of the working directory."""
    env = {**os.environ, "TALVEX_BACKEND_URL": server.url, "PSX_TERMINAL_BASE_URL": server.url,
           "PYTHONUNBUFFERED": "1"}
    for name in ("TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    program = f"SYMBOLS = {SYMBOLS!r}\nBOT = {BOT!r}\n" + PROGRAM
    offset = server.virtual_time() - time.time()
    return ConsoleRun([sys.executable, "-c", program, server.url, TOKEN, repr(offset), str(cash), str(pause),
                       str(max_cycles).lower()], workdir, env, f"console-{n}")


def control(workdir, **wanted):
    path = workdir / "control.json"
    path.with_suffix(".tmp").write_text(json.dumps(wanted))
    os.replace(path.with_suffix(".tmp"), path)


def books(workdir):
    """(cash, {symbol: quantity}, [(symbol, side, quantity), ...] oldest first) of the bot's ledger."""
    reader = LedgerReader(workdir / "user_data" / "portfolios" / f"{BOT}.db")
    try:
        read = reader.summary()
        trades = [(t["symbol"], t["side"], t["quantity"]) for t in reversed(reader.trades(limit=None))]
    finally:
        reader.close()
    if read is None:
        return None, {}, trades
    summary = read[1]
    return summary.cash, {p["symbol"]: p["qty"] for p in summary.positions}, trades


def net(rows):
    held = {}
    for r in rows:
        held[r["symbol"]] = held.get(r["symbol"], 0) + (r["quantity"] if r["side"] == "BUY" else -r["quantity"])
    return {s: q for s, q in held.items() if q}


def test_hand_overs_fit_the_cash_and_a_sell_closes_the_long(tmp_path, replay):
    run = start(tmp_path, replay, 0)
    try:
        # Closed: each BUY handed over is sized against what the earlier ones left of 150,000; the
        # signals the cash cannot buy are not handed over, in this pass or in the passes after it.
        run.wait_for("OFF-HOURS SCAN COMPLETE")
        passes = run.console().count("RUN ")
        run.wait_until(lambda: run.console().count("RUN ") >= passes + 3, "no cycles while closed")
        orders = replay.state()["orders"]
        prices = replay.state()["prices"]
        assert [o["side"] for o in orders] == ["BUY", "BUY"], orders
        assert sum(o["quantity"] * prices[o["symbol"]] for o in orders) <= 150_000
        assert books(tmp_path)[2] == []

        # Open: the backend executes them and the books take each one.
        replay.set_market("open")
        run.wait_for("Portfolio synced with backend executions.")
        executions = replay.state()["executions"]
        bought = net(executions)
        assert len(bought) == 2 and {s: q for s, q in books(tmp_path)[1].items() if s in bought} == bought

        # A SELL sized anew for half the money closes each long whole ...
        control(tmp_path, answer="SELL", notional=50_000)
        run.wait_until(lambda: not books(tmp_path)[1], "a position was left behind")
        # ... and the BUY that follows buys again.
        sold = len(books(tmp_path)[2])
        control(tmp_path, answer="BUY", notional=100_000)
        run.wait_until(lambda: any(t[1] == "BUY" for t in books(tmp_path)[2][sold:]), "the later BUY did not act")
        assert run.stop() == 0, run.console()[-3000:]
    finally:
        run.close()
    console = run.console()
    assert "not booked" not in console and "Insufficient" not in console
    assert len(replay.state()["orders"]) == 2  # nothing more was handed over once the market was open
    trades = books(tmp_path)[2]
    for symbol, quantity in bought.items():
        # the backend's execution, then the whole of it sold on paper
        assert [t for t in trades if t[0] == symbol][:2] == [(symbol, "BUY", quantity), (symbol, "SELL", quantity)]
    assert "SESSION SUMMARY" in console and console.rstrip().endswith("run returned")


@pytest.mark.parametrize("ending", ["SIGTERM", "max_cycles"])
def test_a_stop_after_the_close_ends_cleanly_while_holding(tmp_path, replay, ending):
    replay.set_market("open")
    first = start(tmp_path, replay, 0, max_cycles=1)  # buys on paper in its one cycle
    try:
        assert first.proc.wait(timeout=60) == 0, first.console()[-3000:]
    finally:
        first.close()
    held = books(tmp_path)[1]
    assert held, first.console()[-3000:]
    replay.set_market("closed")
    if ending == "max_cycles":  # the off-hours scan is the run's only cycle
        run = start(tmp_path, replay, 1, max_cycles=1)
    else:  # stopped while it waits after the scan
        run = start(tmp_path, replay, 1, pause=600)
    try:
        if ending == "max_cycles":
            status = run.proc.wait(timeout=60)
        else:
            run.wait_for("OFF-HOURS SCAN COMPLETE")
            status = run.stop()
    finally:
        run.close()
    console = run.console()
    assert status == 0, console[-3000:]
    assert "RUN " not in console.split("OFF-HOURS SCAN COMPLETE", 1)[1], "the scan was the last pass"
    assert "Traceback" not in console
    (positions,) = [line for line in console.splitlines() if line.startswith("Positions: ")]
    assert sorted(entry.split(" @ ")[0] for entry in positions[len("Positions: "):].split(" | ")) == sorted(
        f"{symbol} {quantity}" for symbol, quantity in held.items())
    assert "Session ended: " in console and console.rstrip().endswith("run returned")
