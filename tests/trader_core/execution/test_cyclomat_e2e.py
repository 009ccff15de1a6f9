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
from datetime import datetime

import pytest
from support.engine_kit import PKT, sma_follower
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
    sessions = (logs / "e2e-batch" / "sessions.jsonl").read_text().splitlines()
    assert json.loads(sessions[-1])["end_time"]
    assert replay.telemetry["cycles"], "cycle reports reached the backend"

    # A restart of the same bot takes up cash and positions exactly.
    restarted = batch_engine(cyclomat, workdir, replay)
    assert held(restarted) == (cash, positions)


def test_batch_road_signal_goes_to_the_backend_while_trading_is_closed(cyclomat, workdir, replay, capsys):
    engine = batch_engine(cyclomat, workdir, replay, bot_id="e2e-closed")
    engine.start()
    replay.set_market("closed")
    engine._bourseoracle.get_status(force_refresh=True)
    for _ in range(4):
        engine._process_cycle(engine._last_cycle_close + engine._cycle_delta, telemetry=True, warm_start=False,
                              log_warm=False)
    engine.stop()
    orders = replay.state()["orders"]
    # Each signal went to the backend once (a signal repeated by the strategy is
    # not handed over again) and none was also filled here.
    assert orders
    keys = [(o["symbol"], o["side"], o["quantity"]) for o in orders]
    assert len(keys) == len(set(keys))
    assert engine.portfolio.get_trades(limit=100) == []


# ---------------------------------------------------------------- stream road


def stream_engine(cyclomat, workdir, server, bot_id="e2e-stream"):
    from talvex.data.feedmux import WebSocketStreamProvider

    provider = WebSocketStreamProvider(SYMBOLS, interval_minutes=1, websocket_url=server.ws_url + "/ws/market",
                                       token=REPLAY_TOKEN)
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

    cash, positions = held(engine)
    saved = account_file(workdir, "e2e-stream")
    assert saved["cash"] == pytest.approx(cash)
    assert {s: (p["qty"], p["avg_cost"]) for s, p in saved["positions"].items()} == positions
    assert (workdir / "logs" / "e2e-stream" / "sessions.jsonl").exists()
    assert (workdir / "user_data" / "portfolios" / "e2e-stream.db").exists()
    assert list((workdir / "logs").glob("*e2e-stream-trades.csv"))

    restarted = stream_engine(cyclomat, workdir, replay)
    assert held(restarted) == (cash, positions)
