"""Paper runs end to end against the local market replay, market forced open.

The replay's session starts at 11:00 exchange time today; the engine's clock
(`now_tz`) follows the replay's virtual clock, held at 11:00 for the batch-cycle
road and running at a compressed speed for the stream road. The batch-cycle road uses fixed pacing (`fast_sleep_seconds=0`), so its
cycles walk through the morning's trades back to back; the stream road trades
at the bar closes of one-minute bars aggregated from the replay's ticks.
"""

from __future__ import annotations

import asyncio
import csv
import json
import os
import signal
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

from types import SimpleNamespace

import pytest
from support.engine_kit import PKT, assert_drawdown_follows_equity, sma_follower
from support.market_replay import REPLAY_TOKEN, FakeClock, running_replay

SYMBOLS = ["OGDC", "HUBC"]


def serve(cyclomat, monkeypatch, **kwargs):
    start = datetime.now(PKT).replace(hour=11, minute=0, second=0, microsecond=0).timestamp()
    with running_replay(seed=7, token=REPLAY_TOKEN, market="open", start_time=start, **kwargs) as server:
        monkeypatch.setattr(cyclomat, "now_tz", lambda: datetime.fromtimestamp(server.virtual_time(), PKT))
        yield server


@pytest.fixture
def replay(cyclomat, workdir, monkeypatch):
    """The replay with its clock held at 11:00: the morning's trades are all there is."""
    yield from serve(cyclomat, monkeypatch, speed=60, clock=FakeClock())


@pytest.fixture
def live_replay(cyclomat, workdir, monkeypatch):
    """The replay running at 1200 times the wall clock."""
    yield from serve(cyclomat, monkeypatch, speed=1200)


@pytest.fixture
def fast_replay(cyclomat, workdir, monkeypatch):
    """The replay running at 6000 times the wall clock: ticks come in bursts."""
    yield from serve(cyclomat, monkeypatch, speed=6000)


def csv_rows(workdir, bot_id, kind):
    (path,) = (workdir / "logs").glob(f"*{bot_id}-{kind}.csv")
    with open(path) as f:
        return list(csv.DictReader(f))


def assert_stream_records(workdir, engine, bot_id, cycles, out):
    """The console, the ledger and the CSV records of a stream run that ended at its cycle limit."""
    closed = [line.split("📊 Bar closed: ", 1)[1].split(" | ")[0] for line in out.splitlines()
              if line.startswith("📊 Bar closed: ")]
    assert {entry.split(" @ ")[0] for entry in closed} <= set(SYMBOLS), "only the engine's symbols are handled"
    assert len({entry.split(" @ ")[1] for entry in closed}) == cycles, "exactly max_cycles bar intervals"
    after = out.split(f"Reached max_cycles ({cycles}). Stopping.", 1)[1]
    assert "Bar closed" not in after and "✅ [strategy_bar_close]" not in after, "nothing handled after the limit"
    trades = engine.portfolio.get_trades(limit=1000)
    assert trades and {t["symbol"] for t in trades} <= set(SYMBOLS)
    rows = csv_rows(workdir, bot_id, "trades")
    assert [(r["symbol"], r["side"], int(r["quantity"])) for r in rows] == \
        [(t["symbol"], t["side"], t["quantity"]) for t in sorted(trades, key=lambda t: t["id"])]
    assert float(rows[-1]["cash_after"]) == pytest.approx(engine.portfolio.get_summary().cash)
    metrics = csv_rows(workdir, bot_id, "metrics")
    assert len(metrics) == cycles
    assert_drawdown_follows_equity(metrics)


def config(cyclomat, workdir, server, **fields):
    return cyclomat.EngineConfig(backend_url=server.url, api_token=REPLAY_TOKEN, log_dir=workdir / "logs",
                                 revaluation_interval=0, **fields)


def account_file(workdir, bot_id):
    (path,) = (workdir / "user_data" / "accounts").rglob(f"*{bot_id}*.json")
    return json.loads(path.read_text())


def held(engine):
    summary = engine.portfolio.get_summary()
    return summary.cash, {p["symbol"]: (p["qty"], p["avg_cost"]) for p in summary.positions}


def run(engine, max_cycles, timeout=60, during=None):
    async def main():
        tasks = [asyncio.ensure_future(during(engine))] if during else []
        await asyncio.wait_for(engine.run_forever(max_cycles=max_cycles), timeout)
        for task in tasks:
            task.cancel()

    asyncio.run(main())


# ---------------------------------------------------------------- batch-cycle road


def batch_engine(cyclomat, workdir, server, bot_id="e2e-batch"):
    from talvex.data.quotedesk import PSXTerminalService
    from talvex.trader_core.strategies.momentum import SMAMomentumStrategy

    service = PSXTerminalService(base_url=server.url)
    service._min_request_interval = 0.0  # the public API's pacing is not needed on loopback
    return cyclomat.TradingEngine(SYMBOLS, SMAMomentumStrategy(ma_period=5),
                                  config=config(cyclomat, workdir, server, cycle_minutes=15, fast_sleep_seconds=0.0),
                                  data_service=service, bot_id=bot_id)


def test_batch_road_trades_records_and_restarts(cyclomat, workdir, replay, capsys):
    engine = batch_engine(cyclomat, workdir, replay)
    run(engine, max_cycles=6)
    out = capsys.readouterr().out
    assert "Reached max_cycles (6). Stopping." in out
    assert "Session ended. Total cycles: 6" in out
    assert not engine.is_running
    trades = engine.portfolio.get_trades(limit=100)
    assert trades, "the strategy traded"
    assert len(engine.metrics_history) == 6
    cash, positions = held(engine)

    saved = account_file(workdir, "e2e-batch")
    assert saved["cash"] == pytest.approx(cash)
    assert {s: (p["qty"], p["avg_cost"]) for s, p in saved["positions"].items()} == positions

    logs = workdir / "logs"
    with open(next(logs.glob("*e2e-batch-metrics.csv"))) as f:
        assert len(list(csv.DictReader(f))) == 6
    with open(next(logs.glob("*e2e-batch-trades.csv"))) as f:
        assert len(list(csv.DictReader(f))) == len(trades)
    assert (workdir / "user_data" / "portfolios" / "e2e-batch.db").exists()
    assert_drawdown_follows_equity(csv_rows(workdir, "e2e-batch", "metrics"))
    sessions = (logs / "e2e-batch" / "sessions.jsonl").read_text().splitlines()
    assert json.loads(sessions[-1])["end_time"]
    assert replay.telemetry["cycles"], "cycle reports reached the backend"

    # A restart of the same bot takes up cash and positions exactly.
    restarted = batch_engine(cyclomat, workdir, replay)
    assert held(restarted) == (cash, positions)


def test_batch_road_signal_goes_to_the_backend_while_trading_is_closed(cyclomat, workdir, replay, capsys):
    engine = batch_engine(cyclomat, workdir, replay, bot_id="e2e-closed")
    engine.start()
    engine.portfolio.buy("OGDC", 100, 230.0)
    replay.set_market("closed")
    engine._bourseoracle.get_status(force_refresh=True)
    for _ in range(4):  # the strategy answers SELL for both symbols, HUBC sized anew every cycle
        engine._process_cycle(engine._last_cycle_close + engine._cycle_delta, telemetry=True, warm_start=False,
                              log_warm=False)
    engine.stop()
    orders = replay.state()["orders"]
    # The held OGDC is sold once, for what is held; HUBC, not held, is never sold short at the
    # backend; nothing is also filled here.
    assert [(o["symbol"], o["side"], o["quantity"]) for o in orders] == [("OGDC", "SELL", 100)]
    assert len(engine.portfolio.get_trades(limit=100)) == 1


class AlwaysBuy:
    name = "always_buy"

    def generate_signal(self, symbol, frame):
        return "BUY"


def test_batch_road_restarts_while_closed_queue_each_order_once(cyclomat, workdir, replay, capsys):
    from talvex.data.quotedesk import PSXTerminalService

    symbols = ["OGDC", "HUBC", "PPL", "ENGRO"]

    def engine():
        service = PSXTerminalService(base_url=replay.url)
        service._min_request_interval = 0.0
        # no bias: the strategy alone decides, and it answers BUY for every symbol
        cfg = config(cyclomat, workdir, replay, cycle_minutes=15, fast_sleep_seconds=0.0, bias_threshold_pct=1e9)
        return cyclomat.TradingEngine(symbols, AlwaysBuy(), config=cfg, data_service=service, bot_id="e2e-restarts")

    replay.set_market("closed")
    for _ in range(3):  # each run scans while closed and hands its signals over
        run = engine()
        run.start()
        asyncio.run(run.cycle_once())
        run.stop()
        out = capsys.readouterr().out
        assert "✅ OFF-HOURS SCAN COMPLETE: 4 signal(s) queued for next market open." in out
        assert "No signals generated" not in out
    orders = replay.state()["orders"]
    assert sorted((o["symbol"], o["side"]) for o in orders) == sorted((s, "BUY") for s in symbols)

    replay.set_market("open")  # the backend executes the four orders
    run = engine()
    run.start()
    for _ in range(3):
        asyncio.run(run.cycle_once())
    run.stop()
    state = replay.state()
    assert len(state["orders"]) == 4 and len(state["executions"]) == 4
    net = {}
    for e in state["executions"]:
        net[e["symbol"]] = net.get(e["symbol"], 0) + (e["quantity"] if e["side"] == "BUY" else -e["quantity"])
    # The books hold what the backend executed: the BUYs of held positions are not filled here again.
    assert {p["symbol"]: p["qty"] for p in run.portfolio.get_summary().positions} == net
    assert len(run.portfolio.get_trades(limit=100)) == 4


# ---------------------------------------------------------------- orders handed to the backend


HANDOVER_RUN = """
import asyncio, os, sys
from datetime import datetime
from types import SimpleNamespace
from zoneinfo import ZoneInfo
from talvex.data.quotedesk import PSXTerminalService
from talvex.trader_core.execution import cyclomat

url, token, now, market, steps, ending = sys.argv[1:7]
cyclomat.now_tz = lambda: datetime.fromtimestamp(float(now), ZoneInfo("Asia/Karachi"))


class AlwaysBuy:
    name = "always_buy"

    def generate_signal(self, symbol, frame):
        return "BUY"


service = PSXTerminalService(base_url=url)
service._min_request_interval = 0.0
config = cyclomat.EngineConfig(log_dir="logs", backend_url=url, api_token=token, revaluation_interval=0,
                               cycle_minutes=15, fast_sleep_seconds=0.0, bias_threshold_pct=1e9)
engine = cyclomat.TradingEngine(["OGDC"], AlwaysBuy(), config=config, data_service=service, bot_id="e2e-handover")
# The engine's own view of the market: open while the backend may still hold its orders.
status = SimpleNamespace(can_trade=market == "open", is_open=market == "open", can_paper_trade=market == "open")
engine._bourseoracle = SimpleNamespace(get_status=lambda force_refresh=False: status)
if ending == "post":  # gone the moment the backend has answered the order, as at a kill -9
    from talvex.client import Talvex

    post = Talvex.create_order

    def create_order(self, **order):
        post(self, **order)
        os._exit(0)

    Talvex.create_order = create_order
engine.start()
for _ in range(int(steps)):
    asyncio.run(engine.cycle_once())
sys.stdout.flush()
if ending == "kill":
    os._exit(0)  # gone at once, as at a kill -9: nothing of the stop runs
engine.stop()
"""


def handover_run(workdir, server, market, steps=1, ending="stop"):
    """One run of a bot answering BUY for OGDC, in a process of its own; answers its output."""
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    for name in ("TALVEX_BACKEND_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    proc = subprocess.run([sys.executable, "-c", HANDOVER_RUN, server.url, REPLAY_TOKEN, repr(server.virtual_time()),
                           market, str(steps), ending], cwd=workdir, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def handover_books(workdir):
    """(trades as (side, quantity), {symbol: quantity}) of the bot's ledger file."""
    from talvex.trader_core.portfolio.service import LedgerReader

    reader = LedgerReader(workdir / "user_data" / "portfolios" / "e2e-handover.db")
    try:
        trades = [(t["side"], t["quantity"]) for t in reversed(reader.trades(limit=None))]
        summary = reader.summary()
    finally:
        reader.close()
    return trades, {p["symbol"]: p["qty"] for p in summary[1].positions} if summary else {}


def backend_book(server):
    state = server.state()
    return [(o["side"], o["quantity"]) for o in state["orders"]], [(e["side"], e["quantity"])
                                                                    for e in state["executions"]]


@pytest.mark.parametrize("queued_by", ["bot", "bot killed at the post", "unrecorded"])
def test_a_restart_at_the_open_leaves_a_waiting_order_to_the_backend(workdir, replay, queued_by):
    replay.set_market("closed")
    if queued_by == "bot":
        out = handover_run(workdir, replay, "closed", ending="kill")  # hands the BUY over, then is gone
    elif queued_by == "bot killed at the post":  # gone right after the backend answered the order
        out = handover_run(workdir, replay, "closed", ending="post")
    else:  # gone between queuing the order and recording it, or queued by a build that kept no record
        out = replay.queue_order("OGDC", "BUY", 1000, bot_id="e2e-handover")
    orders, _ = backend_book(replay)
    assert len(orders) == 1 and orders[0][0] == "BUY", out
    (_, quantity), = orders
    # The restarted bot finds the market open before the backend has executed the order.
    out = handover_run(workdir, replay, "open", steps=3)
    assert f"✓ Order already queued at backend: OGDC BUY x {quantity}" in out
    assert "✓ Order queued to backend" not in out and "[execute_signal]" not in out
    assert handover_books(workdir) == ([], {})
    replay.set_market("open")  # the backend executes it
    out = handover_run(workdir, replay, "open", steps=3)
    assert f"✓ Backend order settled: OGDC BUY x {quantity}" in out
    assert handover_books(workdir) == ([("BUY", quantity)], {"OGDC": quantity})
    assert backend_book(replay) == ([("BUY", quantity)], [("BUY", quantity)])


@pytest.mark.parametrize("market", ["closed", "open"])
@pytest.mark.parametrize("queued_by", ["bot", "earlier_build"])
def test_a_restart_whose_first_replay_fails_trades_nothing_twice(workdir, replay, market, queued_by):
    replay.set_market("closed")
    if queued_by == "bot":
        handover_run(workdir, replay, "closed", ending="kill")
    else:  # queued by a build that kept no record of it
        replay.queue_order("OGDC", "BUY", 1000, bot_id="e2e-handover")
    (_, quantity), = backend_book(replay)[0]
    replay.set_market("open")  # executed at the backend, not yet replayed into the books
    replay.fail_next(500, path="/orders/executions")
    out = handover_run(workdir, replay, market, steps=1)
    assert "Failed to sync with backend" in out and "HTTP 500" in out
    assert "✓ Order queued to backend" not in out
    assert "OGDC BUY held back: the backend's executions are not replayed yet" in out
    assert handover_books(workdir) == ([], {}), out
    out = handover_run(workdir, replay, market, steps=3)  # the replay recovers
    assert handover_books(workdir) == ([("BUY", quantity)], {"OGDC": quantity}), out
    assert backend_book(replay) == ([("BUY", quantity)], [("BUY", quantity)])


@pytest.mark.parametrize("market", ["closed", "open"])
def test_a_restart_that_cannot_read_the_orders_after_a_kill_at_the_hand_over_trades_nothing_twice(workdir, replay,
                                                                                                 market):
    replay.set_market("closed")
    handover_run(workdir, replay, "closed", ending="post")  # killed right after POST /orders was answered
    (_, quantity), = backend_book(replay)[0]
    replay.set_market("open")  # the backend executes the order while the bot is down
    replay.fail_next(503, count=3, path="/orders")  # the restart's first reads of the orders and executions
    out = handover_run(workdir, replay, market, steps=1)
    assert "Failed to sync with backend: GET /orders/executions failed: HTTP 503" in out, out
    assert "✓ Order queued to backend" not in out and "OGDC BUY held back" in out
    assert handover_books(workdir) == ([], {}), out  # nothing filled on paper
    out = handover_run(workdir, replay, market, steps=3)
    assert "✓ Order queued to backend" not in out
    assert handover_books(workdir) == ([("BUY", quantity)], {"OGDC": quantity}), out
    assert backend_book(replay) == ([("BUY", quantity)], [("BUY", quantity)])


class Scripted:
    name = "scripted"
    answer = "BUY"

    def generate_signal(self, symbol, frame):
        return self.answer


def scripted_engine(cyclomat, workdir, server, bot_id, **fields):
    """(engine, strategy): a batch-road engine trading OGDC on what `strategy.answer` says, no bias."""
    from talvex.data.quotedesk import PSXTerminalService

    service = PSXTerminalService(base_url=server.url)
    service._min_request_interval = 0.0
    strategy = Scripted()
    cfg = config(cyclomat, workdir, server, cycle_minutes=15, fast_sleep_seconds=0.0, bias_threshold_pct=1e9,
                 **fields)
    return cyclomat.TradingEngine(["OGDC"], strategy, config=cfg, data_service=service, bot_id=bot_id), strategy


@pytest.mark.parametrize("closed_by", ["strategy", "backend"])
def test_a_refused_buy_is_done_and_the_next_signal_trades_in_its_own_cycle(cyclomat, workdir, replay, closed_by):
    engine, strategy = scripted_engine(cyclomat, workdir, replay, "e2e-refused", position_notional=500_000.0)
    engine.start()

    def step():
        asyncio.run(engine.cycle_once())
        return [(t["side"], t["quantity"], t["price"]) for t in reversed(engine.portfolio.get_trades(limit=None))]

    (bought,) = step()
    assert bought[0] == "BUY"
    for _ in range(8):  # until the BUY is sized anew at a new price: refused, the position is held
        assert step() == [bought]
        if engine._active_signals["OGDC"].target_qty != bought[1]:
            break
    else:
        pytest.fail("the BUY was never sized anew")
    if closed_by == "strategy":
        strategy.answer = "SELL"
        trades = step()  # the SELL closes the long in the cycle it is signalled in, at that cycle's price
        sold = bought[1]
        assert trades == [bought, ("SELL", sold, engine._last_seen_price["OGDC"])]
    else:  # the position is closed at the backend, and the strategy no longer asks to buy
        replay.queue_order("OGDC", "SELL", bought[1], bot_id="e2e-refused")
        replay.set_market("open")  # the backend executes it
        strategy.answer = "HOLD"
        trades = step()
        sold = bought[1]
        assert [t[:2] for t in trades] == [bought[:2], ("SELL", sold)]
    strategy.answer = "HOLD"
    assert step() == trades  # the refused BUY never fires later
    assert held(engine)[1] == {}
    engine.stop()


@pytest.mark.parametrize("restart", ["none", "before the open", "after the refusal"])
def test_a_signal_whose_execution_the_books_refused_is_not_filled_on_paper(cyclomat, workdir, replay, capsys,
                                                                           restart):
    strategy = None

    def start():
        nonlocal strategy
        engine, strategy = scripted_engine(cyclomat, workdir, replay, "e2e-unbooked", initial_cash=150_000.0)
        engine.start()
        return engine

    def restart_engine(engine):
        engine.stop()
        return start()

    def step(answer="BUY"):
        strategy.answer = answer
        asyncio.run(engine.cycle_once())
        return [(t["side"], t["quantity"]) for t in reversed(engine.portfolio.get_trades(limit=None))]

    replay.set_market("closed")
    engine = start()
    assert step() == []  # the off-hours scan hands the BUY over
    (order,) = replay.state()["orders"]
    engine.portfolio.overwrite_cash(1_000.0)  # the books' cash drops before the open (an account update)
    if restart == "before the open":  # the bot is down over the open
        engine = restart_engine(engine)
    replay.set_market("open")  # the backend executes the order; the books refuse it
    replay.clock.advance(30)  # half an hour later, at new prices: the BUY is sized anew
    engine._bourseoracle.get_status(force_refresh=True)
    for _ in range(3):
        assert step() == []
    out = capsys.readouterr().out
    assert f"not booked (BUY {order['quantity']} OGDC): Insufficient cash" in out
    assert "Backend order closed, its execution refused by the books: OGDC BUY" in out
    assert engine._active_signals["OGDC"].target_qty != order["quantity"], "the BUY was sized anew"
    assert engine.portfolio.open_handoffs() == []
    (refused,) = engine.portfolio.refused_handoffs()
    assert (refused["symbol"], refused["side"], refused["order_id"]) == ("OGDC", "BUY", order["id"])
    if restart == "after the refusal":
        engine = restart_engine(engine)
    engine.portfolio.overwrite_cash(150_000.0)
    assert step() == []  # still the refused signal: done
    assert step("HOLD") == []
    assert engine.portfolio.refused_handoffs() == []  # a later BUY is a new signal, also after a restart
    if restart == "after the refusal":
        engine = restart_engine(engine)
    (bought,) = step()  # a new BUY signal is acted on
    assert bought[0] == "BUY"
    assert [(o["side"], o["quantity"]) for o in replay.state()["orders"]] == [("BUY", order["quantity"])]
    engine.stop()


@pytest.mark.parametrize("reported", ["PARTIALLY_FILLED", "QUEUED", "FILLED"])
def test_a_partly_filled_order_is_not_handed_over_again(cyclomat, workdir, replay, reported):
    from talvex.data.quotedesk import PSXTerminalService

    strategy = Scripted()
    strategy.answer = "SELL"
    closed = SimpleNamespace(can_trade=False, is_open=False, can_paper_trade=False)

    def start():  # a run of the bot, the market closed in its view
        service = PSXTerminalService(base_url=replay.url)
        service._min_request_interval = 0.0
        cfg = config(cyclomat, workdir, replay, cycle_minutes=15, fast_sleep_seconds=0.0, bias_threshold_pct=1e9,
                     position_notional=1e7)
        engine = cyclomat.TradingEngine(["OGDC"], strategy, config=cfg, data_service=service, bot_id="e2e-partial")
        engine._bourseoracle = SimpleNamespace(get_status=lambda force_refresh=False: closed)
        engine.start()
        return engine

    def step(engine, count=1):
        for _ in range(count):
            asyncio.run(engine.cycle_once())
        return {s: q for s, (q, _) in held(engine)[1].items()}

    def backend():
        state = replay.state()
        net = {}
        for e in state["executions"]:
            net[e["symbol"]] = net.get(e["symbol"], 0) + (e["quantity"] if e["side"] == "BUY" else -e["quantity"])
        return [(o["side"], o["quantity"]) for o in state["orders"]], {s: q for s, q in net.items() if q}

    replay.set_market("closed")
    replay.queue_order("OGDC", "BUY", 1000, bot_id="e2e-partial")
    replay.set_market("open")  # the backend buys 1000
    replay.set_market("closed")
    engine = start()
    assert step(engine) == {"OGDC": 1000}  # the BUY is booked, the scan hands the SELL over
    orders = replay.state()["orders"]
    assert [(o["side"], o["quantity"]) for o in orders] == [("BUY", 1000), ("SELL", 1000)]
    replay.fill_order(orders[1]["id"], 400, status=reported)  # 400 sold, the rest not (yet)
    assert step(engine, 2) == {"OGDC": 600} == backend()[1]
    engine.stop()
    engine = start()  # the next run weighs the SELL anew: 600 held
    assert step(engine, 2) == {"OGDC": 600}
    assert backend()[0] == [("BUY", 1000), ("SELL", 1000)]  # the rest is not handed over again
    replay.fill_order(orders[1]["id"], 600, status="FILLED")
    assert step(engine, 2) == {} == backend()[1]
    assert backend()[0] == [("BUY", 1000), ("SELL", 1000)] and engine.portfolio.open_handoffs() == []
    engine.stop()


# ---------------------------------------------------------------- stream road


def stream_engine(cyclomat, workdir, server, bot_id="e2e-stream"):
    from talvex.data.feedmux import WebSocketStreamProvider

    # The provider is told of every symbol the replay streams, as a provider shared with other users
    # would be; the engine trades its own.
    provider = WebSocketStreamProvider(SYMBOLS + ["PPL", "ENGRO"], interval_minutes=1,
                                       websocket_url=server.ws_url + "/ws/market", token=REPLAY_TOKEN)
    return cyclomat.TradingEngine(SYMBOLS, sma_follower(SYMBOLS), config=config(cyclomat, workdir, server, cycle_minutes=1),
                                  data_service=provider, bot_id=bot_id)


def test_stream_road_survives_a_dropped_connection_and_ends_at_max_cycles(cyclomat, workdir, live_replay, capsys):
    replay = live_replay
    engine = stream_engine(cyclomat, workdir, replay)
    seen = {}

    async def drop_once(engine):
        trades = engine.portfolio.get_trades
        while not trades(limit=100):
            await asyncio.sleep(0.05)
        replay.drop_market()
        while engine.service.is_connected:
            await asyncio.sleep(0.02)
        seen["dropped"] = True
        while not engine.service.is_connected:
            await asyncio.sleep(0.02)
        seen["reopened_with"] = len(trades(limit=100))

    run(engine, max_cycles=80, during=drop_once)
    out = capsys.readouterr().out
    assert seen["dropped"]
    assert "WebSocket reconnected" in out
    assert len(engine.portfolio.get_trades(limit=100)) > seen["reopened_with"], "trading went on after the reopen"
    assert "Reached max_cycles (80). Stopping." in out
    assert "Session ended. Total cycles: 80" in out
    assert not engine.is_running
    assert_stream_records(workdir, engine, "e2e-stream", 80, out)

    cash, positions = held(engine)
    saved = account_file(workdir, "e2e-stream")
    assert saved["cash"] == pytest.approx(cash)
    assert {s: (p["qty"], p["avg_cost"]) for s, p in saved["positions"].items()} == positions
    assert (workdir / "logs" / "e2e-stream" / "sessions.jsonl").exists()
    assert (workdir / "user_data" / "portfolios" / "e2e-stream.db").exists()
    assert list((workdir / "logs").glob("*e2e-stream-trades.csv"))

    restarted = stream_engine(cyclomat, workdir, replay)
    assert held(restarted) == (cash, positions)


def test_stream_road_limit_is_exact_at_high_speed(cyclomat, workdir, fast_replay, capsys):
    engine = stream_engine(cyclomat, workdir, fast_replay, bot_id="e2e-fast")
    run(engine, max_cycles=150)
    out = capsys.readouterr().out
    assert "Session ended. Total cycles: 150" in out
    assert_stream_records(workdir, engine, "e2e-fast", 150, out)


def test_a_refused_reopen_is_no_reconnection(cyclomat, workdir, monkeypatch, capsys):
    # the engine's own clock: the reopen back-off runs in wall seconds
    with running_replay(seed=7, token=REPLAY_TOKEN, market="open", speed=1200) as replay:
        engine = stream_engine(cyclomat, workdir, replay, bot_id="e2e-refused")
        seen = {}

        async def refuse_then_allow(engine):
            while not engine.portfolio.get_trades(limit=100):
                await asyncio.sleep(0.05)
            replay.refuse_market()  # a token refused from now on: accepted, then closed with 1008
            replay.drop_market()
            await asyncio.sleep(6.5)  # attempts at +1 s, +3 s: both refused
            seen["while_refused"] = engine.service.is_connected
            seen["trades_while_refused"] = len(engine.portfolio.get_trades(limit=1000))
            replay.refuse_market(on=False)
            while not engine.service.is_connected:
                await asyncio.sleep(0.05)
            while len(engine.portfolio.get_trades(limit=1000)) == seen["trades_while_refused"]:
                await asyncio.sleep(0.05)
            engine.stop()

        run(engine, max_cycles=None, during=refuse_then_allow)
    out = capsys.readouterr().out
    assert seen["while_refused"] is False
    lines = out.splitlines()
    lost = lines.index("⚠️ WebSocket connection lost | reconnecting in 1s")
    reconnected = lines.index("🔌 WebSocket reconnected")
    failures = [line for line in lines[lost:reconnected] if line.startswith("⚠️ WebSocket reconnect failed")]
    assert [line.rsplit(" ", 1)[1] for line in failures] == ["2s", "4s"]
    assert lines.count("🔌 WebSocket reconnected") == 1
    assert not any(line.startswith("💓") for line in lines[lost:reconnected])


def test_a_frozen_backend_is_noticed_and_reopened_when_it_wakes(cyclomat, workdir, monkeypatch):
    """The backend process stopped (SIGSTOP) for 30 s: its socket stays open, nothing comes, pings go
    unanswered. The keepalive closes the connection within 20 s, the stream is never called active
    meanwhile, and it is reopened once the backend runs again (SIGCONT)."""
    root = Path(__file__).resolve().parents[3]
    replay = subprocess.Popen([sys.executable, "-m", "tools.market_replay", "--port", "0", "--speed", "60",
                               "--token", REPLAY_TOKEN], cwd=root, stdout=subprocess.PIPE, text=True)
    try:
        url = replay.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        server = SimpleNamespace(url=url, ws_url="ws" + url[4:])
        engine = stream_engine(cyclomat, workdir, server, bot_id="e2e-frozen")
        said = []
        monkeypatch.setattr(cyclomat, "log_line", lambda line, **_: said.append((time.monotonic(), line)))
        marks = {}

        async def freeze(engine):
            while not engine.service.is_connected or not engine.service._latest_prices:
                await asyncio.sleep(0.05)
            os.kill(replay.pid, signal.SIGSTOP)
            marks["stopped"] = time.monotonic()
            while engine.service.is_connected:
                await asyncio.sleep(0.1)
            marks["closed"] = time.monotonic()
            await asyncio.sleep(marks["stopped"] + 30 - time.monotonic())
            os.kill(replay.pid, signal.SIGCONT)
            marks["woken"] = time.monotonic()
            while not engine.service.is_connected:
                await asyncio.sleep(0.1)
            marks["reopened"] = time.monotonic()
            engine.stop()

        run(engine, max_cycles=None, timeout=90, during=freeze)
    finally:
        os.kill(replay.pid, signal.SIGCONT)
        replay.terminate()
        replay.wait(10)
    assert marks["closed"] - marks["stopped"] <= 21.5, "the keepalive reports a frozen peer within 20 s"
    assert marks["reopened"] - marks["woken"] < 15
    frozen = [line for at, line in said if marks["stopped"] + 20 <= at <= marks["woken"]]
    assert not any(line.startswith("💓") for line in frozen)
    assert any(line.startswith("⚠️ WebSocket connection lost") for at, line in said if at <= marks["stopped"] + 22)
    assert [line for at, line in said if at >= marks["woken"]].count("🔌 WebSocket reconnected") == 1
