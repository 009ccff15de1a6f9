"""Engine start, stop and the run loop on both roads, with a patched clock and sleeps."""

from __future__ import annotations

import asyncio
import csv
import threading
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pandas as pd
import pytest
from support.engine_kit import Clock, Recorder, market_status as status, pkt


@pytest.fixture
def engine(make_engine, cyclomat, monkeypatch, lines, session_hours):
    eng = make_engine(cfg={"revaluation_interval": 0})
    eng._bourseoracle = SimpleNamespace(get_status=lambda: status())
    eng.events = []
    eng._log_system_event = lambda event, message, level="info", **ctx: eng.events.append((event, message, ctx))
    lines.clear()
    return eng


@pytest.fixture
def clock(cyclomat, monkeypatch):
    return Clock(pkt(2026, 12, 17, 10, 0)).install(cyclomat, monkeypatch)


def batch_run(engine, outcomes, max_cycles=None, clock=None, step=None):
    """Run the batch road with `cycle_once` answering `outcomes` in turn (an exception is raised);
    returns the number of cycle_once calls."""
    calls = []
    outcomes = list(outcomes)

    async def cycle_once():
        calls.append(1)
        if step:
            step(len(calls))
        if not outcomes:
            engine.is_running = False
            return
        outcome = outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome

    async def sleep_until_next_cycle():
        engine.waits = getattr(engine, "waits", 0) + 1

    engine.cycle_once = cycle_once
    engine._sleep_until_next_cycle = sleep_until_next_cycle
    engine.start = lambda: setattr(engine, "is_running", True)
    asyncio.run(engine.run_forever(max_cycles))
    return len(calls)


# ---------------------------------------------------------------- batch-cycle road


@pytest.mark.parametrize("limit", [1, 0, -3, 1.7])
def test_small_cycle_limits_end_after_the_first_success(engine, clock, lines, limit):
    assert batch_run(engine, [None, None], max_cycles=limit) == 1
    assert f"Reached max_cycles ({int(limit)}). Stopping." in lines
    assert lines[-1] == "Session ended. Total cycles: 1"
    assert not hasattr(engine, "waits")  # no wait for the next boundary
    assert not engine.is_running and "Trading session stopped" in lines


def test_max_cycles_must_be_a_number(engine):
    with pytest.raises(TypeError, match="max_cycles"):
        engine.run_forever("3")


def test_failures_do_not_count_and_are_retried_after_a_pause(engine, clock, lines):
    assert batch_run(engine, [None, RuntimeError("boom"), None], max_cycles=2) == 3
    assert "Cycle 2 failed: boom" in lines
    assert ("cycle_error", "Cycle 2 failed: boom", {"cycle": 2}) in engine.events
    assert clock.sleeps == [5.0]
    assert engine.waits == 1  # only after the first success; the limit ends the loop at once


def test_ten_failures_in_a_row_end_the_run(engine, clock, lines):
    boom = ValueError("x")
    calls = batch_run(engine, [boom] * 9 + [None] + [boom] * 10 + [None])
    assert calls == 20
    assert "Too many consecutive errors (10). Stopping." in lines
    assert engine.events[-2][0] == "cycle_error_limit" and engine.events[-2][2] == {"consecutive_errors": 10}
    assert clock.sleeps == [5.0] * 18  # none after the tenth failure
    assert lines[-1] == "Session ended. Total cycles: 1"


def test_hourly_summary_after_an_hour_of_successful_cycles(engine, clock, monkeypatch):
    printed = []
    engine._print_hourly_summary = printed.append

    def advance(n):
        if n > 1:
            clock.now += timedelta(minutes=20)

    batch_run(engine, [None] * 6, max_cycles=6, step=advance)
    assert printed == [pkt(2026, 12, 17, 11, 0)]  # cycles end 10:00 (first), 10:20 ... 11:40


def test_a_failing_hourly_summary_counts_as_a_failed_step(engine, clock, lines):
    failures = [RuntimeError("no summary")]

    def summary(now):
        if failures:
            raise failures.pop()

    engine._print_hourly_summary = summary

    def advance(n):
        clock.now += timedelta(hours=1)

    # the second step succeeds and its summary fails: reported as the next cycle's failure, then the
    # pause and a retry without the wait; the successful steps still count
    assert batch_run(engine, [None, None, None], max_cycles=3, step=advance) == 3
    assert "Cycle 3 failed: no summary" in lines
    assert lines[-1] == "Session ended. Total cycles: 3"
    assert clock.sleeps == [5.0] and engine.waits == 1


def run_and_stop(engine, stop_from):
    """Run the batch road with cycles that succeed at once and waits of 20 ms; `stop_from(engine)` is
    awaited 10 ms into the run. Answers the thread the loop ran on."""

    async def main():
        async def cycle_once():
            return None

        async def wait():
            await asyncio.sleep(0.02)

        engine.cycle_once = cycle_once
        engine._sleep_until_next_cycle = wait
        engine.start = lambda: setattr(engine, "is_running", True)
        run = asyncio.ensure_future(engine.run_forever())
        await asyncio.sleep(0.01)
        await stop_from(engine)
        await asyncio.wait_for(run, 5)
        return threading.get_ident()

    return asyncio.run(main())


def test_stop_from_another_coroutine_ends_the_wait(engine, lines):
    async def from_coroutine(engine):
        engine.stop()

    run_and_stop(engine, from_coroutine)
    assert lines.count("Trading session stopped") == 1
    assert lines[-1] == "Session ended. Total cycles: 1"


def test_stop_from_another_thread_runs_on_the_engine_loop(engine, lines):
    threads = []
    engine._print_session_summary = lambda: threads.append(threading.get_ident())
    engine.metrics_history.append({})

    async def from_thread(engine):
        stopper = threading.Thread(target=engine.stop)
        stopper.start()
        await asyncio.to_thread(stopper.join)

    loop_thread = run_and_stop(engine, from_thread)
    assert threads == [loop_thread]
    assert not engine.is_running
    assert lines[-1] == "Session ended. Total cycles: 1"


def test_cancelling_the_run_stops_the_engine(engine, lines):
    async def main():
        async def cycle_once():
            await asyncio.sleep(10)

        engine.cycle_once = cycle_once
        engine.start = lambda: setattr(engine, "is_running", True)
        run = asyncio.ensure_future(engine.run_forever())
        await asyncio.sleep(0.01)
        run.cancel()
        await run  # absorbed

    asyncio.run(main())
    assert "Gracefully stopping live engine..." in lines
    assert lines[-1] == "Session ended. Total cycles: 0"
    assert not engine.is_running


def test_no_background_tasks_without_backend_settings(engine, clock):
    batch_run(engine, [None], max_cycles=1)
    assert engine._account_update_task is None and engine._revaluation_task is None


def test_account_listener_and_revaluation_tasks(make_engine, cyclomat, clock, lines, session_hours):
    engine = make_engine(cfg={"backend_url": "http://127.0.0.1:9", "api_token": "t", "account_id": "acc",
                              "revaluation_interval": 5})
    engine._bourseoracle = SimpleNamespace(get_status=lambda: status())
    async def forever(name):
        await asyncio.Event().wait()

    engine._account_update_listener_loop = lambda: forever("listener")
    engine._continuous_revaluation_loop = lambda: forever("revaluation")
    engine._backend_is_source_of_truth = lambda: False
    batch_run(engine, [None], max_cycles=1)
    assert engine._account_update_task.get_name() == "talvex-account-update-b1"
    assert engine._account_update_stop_event.is_set() and engine._revaluation_stop_event.is_set()
    assert "⚡ Started real-time portfolio revaluation (interval: 5s)" in lines
    assert "⏹️ Stopped ACCOUNT_UPDATE listener" in lines and "⏹️ Stopped real-time revaluation" in lines


@pytest.mark.parametrize("can_trade, processed", [(True, True), (False, False)])
def test_queued_signals_processed_on_an_open_start(engine, clock, lines, can_trade, processed):
    engine._bourseoracle = SimpleNamespace(get_status=lambda: status(can_trade=can_trade))
    engine._queued_signals = [object()]
    seen = []
    engine._process_queued_signals = seen.append
    batch_run(engine, [None], max_cycles=1)
    assert len(seen) == (1 if processed else 0)
    assert ("Market is open on startup. Processing queued signals..." in lines) is processed


# ---------------------------------------------------------------- stream road


class Provider:
    """A stream provider stand-in: bars are fed by the test through `close_bar`."""

    def __init__(self, fail_start=0):
        self.bar_callbacks, self.tick_callbacks = [], []
        self.calls = []
        self.is_connected = False
        self._latest_prices = {}
        self.fail_start = fail_start

    async def start(self):
        self.calls.append("start")
        if self.fail_start:
            self.fail_start -= 1
            raise ConnectionError("Failed to start WebSocket shards: refused")
        self.is_connected = True

    async def stop(self):
        self.calls.append("stop")
        self.is_connected = False

    def on_bar_close(self, cb):
        self.bar_callbacks.append(cb)

    def on_raw_tick(self, cb):
        self.tick_callbacks.append(cb)

    def close_bar(self, symbol, ts):
        bar = SimpleNamespace(symbol=symbol, timestamp=ts, open=1.0, high=1.0, low=1.0, close=1.0, volume=1)
        for cb in self.bar_callbacks:
            cb(bar)


@pytest.fixture
def streaming(engine, clock):
    provider = Provider()
    engine.service = provider
    engine._using_websocket = True
    engine.start = lambda: setattr(engine, "is_running", True)
    engine.handled = []
    engine._on_websocket_bar_close = lambda bar: engine.handled.append((bar.symbol, bar.timestamp))
    engine._on_backend_heartbeat_tick = lambda tick: None
    engine._evaluate_strategy_with_seeded_data = lambda: None
    return engine, provider


T0 = datetime(2026, 12, 17, 5, 0, tzinfo=timezone.utc)


@pytest.mark.parametrize("intervals, limit, handled", [
    # every symbol of the engine closes each interval: the run stops right after the last one
    ([["OGDC", "PPL", "HUBC"]] * 5, 3, [(m, s) for m in range(3) for s in ("OGDC", "HUBC")]),
    # HUBC misses interval 1: it ends when interval 2 begins; interval 3 is never handed on
    ([["OGDC", "HUBC"], ["OGDC"], ["HUBC", "OGDC"], ["OGDC", "HUBC"]], 2, [(0, "OGDC"), (0, "HUBC"), (1, "OGDC")]),
    # as on the batch road, a limit below one lets one interval run
    ([["OGDC", "HUBC"]] * 3, 0, [(0, "OGDC"), (0, "HUBC")]),
])
def test_stream_road_handles_own_symbols_for_exactly_max_cycles_intervals(streaming, clock, lines, intervals, limit,
                                                                         handled):
    engine, provider = streaming
    engine.symbols = ["OGDC", "HUBC"]
    del engine._on_websocket_bar_close  # the engine's own handler
    provider.get_bar_history = lambda symbol: pd.DataFrame({"close": [1.0]})
    runs = []
    engine._execute_strategy_for_symbol = lambda symbol, df, ts: runs.append((int((ts - T0).total_seconds() // 60),
                                                                              symbol))

    def bars(seconds):
        minute = len(clock.sleeps) - 1
        for symbol in intervals[minute] if minute < len(intervals) else []:
            provider.close_bar(symbol, T0 + timedelta(minutes=minute))

    clock.on_sleep = bars
    asyncio.run(engine.run_forever(limit))
    assert runs == handled
    assert not any("PPL" in line for line in lines), "a symbol the engine does not trade is not even printed"
    reached = lines.index(f"Reached max_cycles ({limit}). Stopping.")
    assert not any(line.startswith("📊 Bar closed") for line in lines[reached:])
    cycles = max(limit, 1)
    assert lines[-1] == f"Session ended. Total cycles: {cycles}"
    assert provider.calls == ["start", "stop"]
    assert not engine.is_running
    with open(engine.csv_writer.metrics_path) as f:
        rows = list(csv.DictReader(f))
    assert [row["timestamp"] for row in rows] == [(T0 + timedelta(minutes=m)).isoformat()
                                                  for m in range(cycles)]


def test_stream_road_idles_until_stopped_with_status_lines(streaming, clock, lines):
    engine, provider = streaming
    provider._latest_prices = {"OGDC": 1.0}

    def stop_later(seconds):
        if len(clock.sleeps) == 61:
            engine.stop()

    clock.on_sleep = stop_later
    asyncio.run(engine.run_forever(5))  # the limit only counts bar closes
    status_lines = [line for line in lines if line.startswith("💓")]
    assert status_lines == ["💓 WebSocket active | 1 symbol(s) with price data | Waiting for bar close..."] * 2
    assert lines[-1] == "WebSocket connection closed"
    assert not any(line.startswith("Session ended. Total") for line in lines)


def test_lost_stream_is_reopened_with_back_off(streaming, clock, lines):
    engine, provider = streaming
    ticks = {"n": 0}

    def drop(seconds):
        ticks["n"] += 1
        if ticks["n"] == 3:
            provider.is_connected = False
            provider.fail_start = 4  # reopens at +1, +2, +4 and +8 s fail, the one 16 s later succeeds
        if ticks["n"] == 40:
            engine.stop()

    clock.on_sleep = drop
    asyncio.run(engine.run_forever())
    failures = [line for line in lines if line.startswith("⚠️ WebSocket reconnect failed")]
    assert len(failures) == 4
    assert "🔌 WebSocket reconnected" in lines
    assert provider.calls == ["start"] + ["stop", "start"] * 5 + ["stop"]
    # the status line at 30 s tells the stream is down, not active
    assert "⚠️ WebSocket disconnected | reconnecting in 4s" in lines
    assert lines.index("⚠️ WebSocket disconnected | reconnecting in 4s") < lines.index("🔌 WebSocket reconnected")


def test_a_reopen_that_closes_at_once_is_a_failed_attempt(streaming, clock, lines):
    engine, provider = streaming
    refusing = {"on": False}
    opened = provider.start

    async def start():
        await opened()
        provider.is_connected = not refusing["on"]  # accepted, then closed straight away

    provider.start = start

    def drop(seconds):
        n = len(clock.sleeps)
        if n == 3:
            refusing["on"] = True
            provider.is_connected = False
        if n == 200:
            refusing["on"] = False
        if n == 320:
            engine.stop()

    clock.on_sleep = drop
    asyncio.run(engine.run_forever())
    assert lines.index("⚠️ WebSocket connection lost | reconnecting in 1s") < lines.index("🔌 WebSocket reconnected")
    reconnected = lines.index("🔌 WebSocket reconnected")
    failures = [line for line in lines[:reconnected] if line.startswith("⚠️ WebSocket reconnect failed")]
    # attempts 1, 2, 4, 8, 16, 32, 60, 60 ... seconds apart, each reported when it happens
    assert [line.rsplit(" ", 1)[1] for line in failures] == ["2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"]
    assert all("closed as soon as it opened" in line for line in failures)
    assert lines.count("🔌 WebSocket reconnected") == 1
    status = [line for line in lines[:reconnected] if line.startswith(("💓", "⚠️ WebSocket disconnected"))]
    assert status and all(line.startswith("⚠️ WebSocket disconnected | reconnecting in ") for line in status)


def test_a_stream_lost_again_soon_after_each_reopen_keeps_backing_off(streaming, clock, lines):
    engine, provider = streaming
    up = {"for": 0}

    def tick(seconds):
        if provider.is_connected:
            up["for"] += 1
            if up["for"] == 5 and len(clock.sleeps) < 100:  # every connection dies after 5 s, until 100 s
                provider.is_connected, up["for"] = False, 0
        if len(clock.sleeps) == 200:
            engine.stop()

    clock.on_sleep = tick
    asyncio.run(engine.run_forever())
    lost = [line.rsplit(" ", 1)[1] for line in lines if line.startswith("⚠️ WebSocket connection lost")]
    assert lost[:5] == ["1s", "2s", "4s", "8s", "16s"]
    assert not any("reconnect failed" in line for line in lines)


@pytest.mark.parametrize("idle, line", [
    (None, "💓 WebSocket active | Waiting for ticks... (market may be closed)"),
    (19.5, "💓 WebSocket active | Waiting for ticks... (market may be closed)"),
    (20.0, "⚠️ WebSocket silent | nothing has arrived for 20s"),
    (47.9, "⚠️ WebSocket silent | nothing has arrived for 47s"),
])
def test_status_line_is_active_only_while_the_stream_is_heard(streaming, clock, lines, idle, line):
    engine, provider = streaming
    provider.seconds_since_activity = lambda: idle

    def stop_later(seconds):
        if len(clock.sleeps) == 31:
            engine.stop()

    clock.on_sleep = stop_later
    asyncio.run(engine.run_forever())
    assert [entry for entry in lines if entry.startswith(("💓", "⚠️ WebSocket"))] == [line]


def test_stream_connection_failure_is_raised_after_cleanup(streaming, lines):
    engine, provider = streaming
    provider.fail_start = 1
    with pytest.raises(ConnectionError):
        asyncio.run(engine.run_forever())
    assert lines[-3:] == ["❌ WebSocket connection failed: Failed to start WebSocket shards: refused",
                          "LIVE mode requires WebSocket connection. Stopping.", "WebSocket connection closed"]


# ---------------------------------------------------------------- start


def frame(*stamps, price=100.0):
    return pd.DataFrame({"ts": pd.to_datetime(list(stamps), utc=True), "price": [price] * len(stamps),
                         "volume": [1.0] * len(stamps)})


@pytest.fixture
def starting(engine, cyclomat, monkeypatch):
    now = pkt(2026, 12, 17, 10, 30)
    monkeypatch.setattr(cyclomat, "now_tz", lambda: now)
    engine.histories = {}
    engine._load_symbol_history = lambda symbol, **kw: engine.histories.get(symbol, cyclomat._empty_intraday_frame())
    return engine


def test_start_on_a_running_engine_does_nothing(starting, lines):
    starting.is_running = True
    starting.start()
    assert lines == []


@pytest.mark.parametrize("paper, line", [(True, "⏳ WAITING FOR FIRST MARKET TRADE"),
                                         (False, "Market is closed. Bot will run off-hours scan to generate "
                                                 "queued signals.")])
def test_start_waits_for_the_first_trade(starting, cyclomat, monkeypatch, lines, paper, line):
    monkeypatch.setattr(cyclomat, "PSXMarketHours", SimpleNamespace(can_paper_trade=lambda now: paper))
    client = starting._backend_client
    starting.start()
    assert line in lines
    assert starting.is_running and starting._last_cycle_close == pkt(2026, 12, 17, 10, 30)
    assert starting._backend_client is client and starting._trade_count_baseline == 0
    assert starting.events == []
    assert starting._session_end == pkt(2026, 12, 17, 15, 45)


@pytest.mark.parametrize("first, expected", [("2026-12-17 04:47:12", pd.Timestamp("2026-12-17 04:45", tz="UTC")),
                                             ("2026-12-17 04:02:00", pkt(2026, 12, 17, 9, 0))])
def test_start_aligns_the_session_to_the_first_trade(starting, lines, first, expected):
    starting.histories = {"OGDC": frame(first, "2026-12-17 05:00:00")}
    starting.start()
    assert starting._session_start == expected and starting._last_cycle_close == expected
    assert starting.is_running
    assert starting.events[-1][0] == "bot_started"
    assert starting.events[-1][2]["joined_mid_session"] is False


def test_warm_start_without_a_backend_client_fails(starting, cyclomat, monkeypatch, lines):
    import talvex.client

    starting.config.warm_start = True
    starting.config.backend_url, starting.config.api_token = "http://127.0.0.1:9", "tok"
    starting.histories = {"OGDC": frame("2026-12-17 05:00:00")}
    starting._initialize_history = lambda now: None

    def refuse(**kwargs):
        raise ValueError("no")

    monkeypatch.setattr(talvex.client, "Talvex", refuse)
    with pytest.raises(RuntimeError, match="Warm start requires backend connection but initialization failed: no"):
        starting.start()
    assert "Failed to initialize backend client: no" in lines
    assert not starting.is_running


# ---------------------------------------------------------------- stop


def test_stop_on_a_stopped_engine_does_nothing(engine, lines):
    engine.stop()
    assert lines == []


def test_stop_saves_and_closes_even_when_reporting_fails(engine, lines):
    engine.is_running = True
    engine.metrics_history.append({})
    engine._print_session_summary = lambda: (_ for _ in ()).throw(RuntimeError("summary broke"))
    saved = []
    engine.account_manager = Recorder(save_account=lambda **kw: saved.append(kw))
    sink = Recorder()
    engine._telemetry = sink
    with pytest.raises(RuntimeError, match="summary broke"):
        engine.stop()
    assert saved == [{"cash": 1000000.0, "positions": {}, "equity": 1000000.0}]
    assert sink.named("close")
    assert not engine.is_running


def test_stop_reports_session_and_save_failures(engine, lines):
    engine.is_running = True
    engine.daybook = Recorder(end_session=RuntimeError("disk"))
    engine.account_manager = Recorder(save_account=OSError("full"))
    sink = Recorder(close=RuntimeError("ignored"))
    engine._telemetry = sink
    engine.stop()
    assert lines == ["Trading session stopped", "Warning: Could not end session: disk",
                     "Failed to save account state on stop: full"]
    assert engine.events == [("bot_stopped", "Paper trading engine stopped", {})]
    assert sink.named("close")


def test_warm_stream_start_syncs_twice(streaming, cyclomat, clock, lines):
    engine, provider = streaming
    del engine.start  # the engine's own start
    engine.config.warm_start = True
    primed, synced = [], []
    engine._initialize_history = primed.append
    engine._sync_initial_portfolio = lambda: synced.append(engine.is_running)
    clock.on_sleep = lambda seconds: engine.stop()
    asyncio.run(engine.run_forever())
    assert primed == [pkt(2026, 12, 17, 10, 0)]
    assert synced == [True, True]  # in start, then by the run loop
    assert lines[:4] == ["🚀 LIVE MODE: Initializing WebSocket streaming...", "   📡 Symbols: OGDC",
                         "   ⏱️  Bar interval: 15 minutes", "   🔔 Strategy executes on bar close events"]
    assert "✅ Warm start complete | Cash: 1,000,000 PKR | Equity: 1,000,000 PKR" in lines
    assert engine._trade_count_baseline == 0 and engine.events[0][0] == "bot_stopped"
