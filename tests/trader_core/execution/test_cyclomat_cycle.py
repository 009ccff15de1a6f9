"""The batch-cycle road's step, timing, pipeline, records, warm start and off-hours scan."""

from __future__ import annotations

import asyncio
from datetime import timedelta
from types import SimpleNamespace

import pandas as pd
import pytest
from support.engine_kit import Clock, Recorder, market_status as status, pkt
from support.http_server import http_server  # noqa: F401  (fixture)
from talvex.client import BackendUnavailableError, TalvexAPIError


@pytest.fixture
def engine(make_engine, lines, session_hours):
    eng = make_engine(["OGDC", "HUBC"], cfg={"revaluation_interval": 0})
    eng.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    eng._bourseoracle = SimpleNamespace(get_status=lambda: eng.market)
    eng.events = []
    eng._log_system_event = lambda event, message, level="info", **ctx: eng.events.append((event, level, ctx))
    lines.clear()
    return eng


@pytest.fixture
def clock(cyclomat, monkeypatch):
    return Clock(pkt(2026, 12, 17, 10, 2)).install(cyclomat, monkeypatch)


def window(engine, start=(9, 30), close=(15, 30)):
    engine._session_start = pkt(2026, 12, 17, *start)
    engine._session_end = pkt(2026, 12, 17, *close) + timedelta(minutes=15)


# ---------------------------------------------------------------- cycle end and next boundary


@pytest.mark.parametrize("now, last, expected", [
    ((10, 7), (9, 45), (10, 0)),
    ((10, 12), (10, 0), None),
    ((15, 50), (15, 30), (15, 45)),
    ((16, 1), (15, 45), None),
    ((9, 10), None, None),  # before the session
])
def test_determine_cycle_end(engine, now, last, expected):
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, *last) if last else None
    got = engine._determine_cycle_end(pkt(2026, 12, 17, *now))
    assert got == (pkt(2026, 12, 17, *expected) if expected else None)
    assert engine._determine_cycle_end(pkt(2026, 12, 17, *now)) == got


def test_fixed_pacing_names_the_next_boundary_ahead_of_time(engine):
    window(engine)
    engine._sleep_seconds = 0.0
    assert engine._determine_cycle_end(pkt(2026, 12, 17, 9, 31)) == pkt(2026, 12, 17, 9, 45)
    engine._last_cycle_close = pkt(2026, 12, 17, 11, 0)
    assert engine._determine_cycle_end(pkt(2026, 12, 17, 9, 31)) == pkt(2026, 12, 17, 11, 15)
    assert engine._determine_cycle_end(pkt(2026, 12, 17, 9, 0)) is None


@pytest.mark.parametrize("now, last, expected", [
    ((10, 2), (10, 0), (10, 15)),
    ((10, 2), None, (10, 15)),
    ((10, 20), (10, 0), (10, 30)),
    ((10, 29, 58), (10, 0), (10, 30, 3)),  # passed boundary, next one is 2 s away: now + 5 s
])
def test_next_cycle_ts_sub_day(engine, now, last, expected):
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, *last) if last else None
    assert engine._next_cycle_ts(pkt(2026, 12, 17, *now)) == pkt(2026, 12, 17, *expected)


def test_next_cycle_ts_after_the_last_cycle_is_the_next_opening(engine):
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, 15, 30)
    assert engine._next_cycle_ts(pkt(2026, 12, 17, 15, 31)) == pkt(2026, 12, 18, 9, 0)


def test_long_cycles_skip_weekends(engine):
    engine.config.cycle_minutes = 1440
    engine._cycle_delta = timedelta(days=1)
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 18, 9, 0)  # a Friday
    assert engine._next_cycle_ts(pkt(2026, 12, 18, 10, 0)) == pkt(2026, 12, 21, 9, 0)
    engine._last_cycle_close = None
    assert engine._next_cycle_ts(pkt(2026, 12, 18, 10, 0)) == pkt(2026, 12, 21, 9, 0)


# ---------------------------------------------------------------- the wait


def wait(engine):
    asyncio.run(engine._sleep_until_next_cycle())


def test_fixed_pacing_is_a_plain_pause(engine, clock, cyclomat, monkeypatch, lines):
    engine._sleep_seconds = 0.25
    monkeypatch.setattr(cyclomat, "is_market_open", lambda now: pytest.fail("no market check"))
    wait(engine)
    assert clock.sleeps == [0.25] and lines == []


@pytest.mark.parametrize("opens_in, slept", [(30, 60.0), (5 * 3600, 3600.0)])
def test_closed_market_waits(engine, clock, cyclomat, monkeypatch, lines, opens_in, slept):
    monkeypatch.setattr(cyclomat, "is_market_open", lambda now: False)
    monkeypatch.setattr(cyclomat, "next_market_open", lambda now: now + timedelta(seconds=opens_in))
    wait(engine)
    assert clock.sleeps == [slept]
    assert lines[0].startswith("Market closed at 10:02 PKT. Waiting until next session at ")


@pytest.mark.parametrize("seconds, logged", [(3, False), (-20, False), (60, False), (61, True)])
def test_open_market_waits(engine, clock, cyclomat, monkeypatch, lines, seconds, logged):
    monkeypatch.setattr(cyclomat, "is_market_open", lambda now: True)
    engine._next_cycle_ts = lambda now: now + timedelta(seconds=seconds)
    wait(engine)
    assert sum(clock.sleeps) == pytest.approx(max(seconds, 5.0))
    assert len(clock.sleeps) == 1  # nothing held: one sleep
    assert bool(lines) is logged
    if logged:
        assert lines == ["Waiting for next 15-minute batch at 10:03 PKT..."]


@pytest.mark.parametrize("minutes, label", [(1440, "daily"), (2000, "daily"), (2880, "2-day"), (10080, "weekly"),
                                            (20160, "14-day"), (43200, "monthly (~30 days)")])
def test_long_cycle_labels(engine, clock, cyclomat, monkeypatch, lines, minutes, label):
    monkeypatch.setattr(cyclomat, "is_market_open", lambda now: True)
    engine.config.cycle_minutes = minutes
    engine._next_cycle_ts = lambda now: now + timedelta(hours=2)
    wait(engine)
    assert lines == [f"Waiting for next {label} cycle at 12:02 PKT..."]


def test_held_positions_are_revalued_while_waiting(engine, clock, cyclomat, monkeypatch):
    monkeypatch.setattr(cyclomat, "is_market_open", lambda now: True)
    engine._next_cycle_ts = lambda now: now + timedelta(seconds=40)
    engine.portfolio.buy("OGDC", 10, 100.0)
    quotes = {"OGDC": {"price": 110.0, "bid": 109.0, "ask": 111.0}}
    engine.service = SimpleNamespace(get_price=lambda s: quotes.get(s))
    sink = Recorder()
    engine._telemetry = sink
    wait(engine)
    assert clock.sleeps == [15.0, 15.0, 10.0]  # the last piece is not followed by a revaluation
    reports = [args[0] for name, args, kw in sink.calls if name == "publish"]
    assert len(reports) == 2
    report = reports[0]
    assert report.status == "running" and report.trades == [] and report.batches == []
    assert report.prices == {"OGDC": 109.0}
    assert report.positions_value == pytest.approx(1090.0)
    assert report.equity == pytest.approx(report.cash + 1090.0)


# ---------------------------------------------------------------- the cycle step


def step(engine):
    asyncio.run(engine.cycle_once())


def test_a_stopped_engine_does_nothing(engine, clock, lines):
    engine._bourseoracle = None
    step(engine)
    assert clock.sleeps == [] and lines == []


def test_closed_market_scans_once_then_waits(engine, clock, lines):
    engine.is_running = True
    engine.market = status()
    scans, waits = [], []
    engine._run_off_hours_scan = lambda: (scans.append(1), setattr(engine, "_off_hours_scan_done", True))

    async def sleep_until_next_cycle():
        waits.append(1)

    engine._sleep_until_next_cycle = sleep_until_next_cycle
    engine._determine_cycle_end = lambda now: None
    step(engine)
    assert scans == [1] and waits == []
    engine._queued_signals = [object(), object()]
    step(engine)
    assert scans == [1] and waits == [1]
    assert lines[-1] == "Paper trading closed. 2 signal(s) queued for next market open."


def test_open_market_without_data_waits_thirty_seconds(engine, clock, lines):
    engine.is_running = True
    engine.market = status(can_paper_trade=True, is_open=True)
    step(engine)
    assert clock.sleeps == [30.0]
    assert engine.events[0][0] == "waiting_for_data"
    assert engine.events[0][2] == {"local_time": "2026-12-17T10:02:00+05:00"}


def test_no_trade_yet_reloads_and_waits(engine, clock, cyclomat, lines):
    engine.is_running = True
    loaded = []
    engine._load_symbol_history = lambda symbol, **kw: loaded.append((symbol, kw))
    step(engine)
    assert [s for s, _ in loaded] == ["OGDC", "HUBC"]
    assert loaded[0][1] == {"up_to": pkt(2026, 12, 17, 10, 2), "use_cache": False, "publish": False}
    assert "⚠️ No backend client configured - cannot load queued orders" in lines
    assert lines[-1] == "Waiting for today's first market trade..."
    assert clock.sleeps == [30.0]


def test_queued_orders_request(engine, clock, http_server, lines):  # noqa: F811
    from talvex.client import Talvex

    http_server.script("/orders", body={"orders": [{"id": "o1"}]})
    engine.is_running = True
    engine._backend_client = Talvex(bot_id="b1", api_token="tok", backend_url=http_server.url)
    engine._backend_rest_client = engine._backend_client
    engine._symbol_first_trade_time = {"OGDC": clock.now}
    handled = []
    engine._process_backend_queued_orders = lambda orders, now: handled.append((orders, now))
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, 10, 0)
    step(engine)
    (request,) = http_server.requests
    assert request.path == "/orders?status=QUEUED&bot_id=b1&limit=1000"
    assert request.headers["X-Talvex-Token"] == "tok" and request.headers["x-trading-mode"] == "live"
    assert handled == [([{"id": "o1"}], clock.now)]
    assert "✓ Found 1 queued order(s) from backend. Processing..." in lines


def test_cycle_processing_failure_is_reported(engine, clock, lines):
    engine.is_running = True
    engine._using_websocket = True  # no first-trade wait
    engine._backend_client = Recorder()
    engine._backend_rest_client = engine._backend_client
    engine._backend_client._reader = Recorder(get=RuntimeError("down"))
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, 9, 45)

    def fail(cycle_end, **kw):
        raise ValueError("bad cycle")

    engine._process_cycle = fail
    step(engine)
    assert "❌ Failed to load queued orders from backend: down" in lines
    assert "Cycle processing failed: bad cycle. Continuing to next cycle..." in lines
    assert lines[-1].startswith("Traceback details: Traceback (most recent call last)")
    timeout = engine._backend_client._reader.calls[0][2]["timeout"]
    assert timeout == 5.0


def test_waiting_line_goes_to_stdout(engine, clock, capsys):
    engine.is_running = True
    engine._using_websocket = True
    window(engine)
    engine._last_cycle_close = pkt(2026, 12, 17, 10, 0)
    step(engine)
    assert "\n⏸️  Waiting for next cycle at 10:15 PKT (current: 10:02 PKT)\n\n" in capsys.readouterr().out


def test_a_new_market_day_resets_the_day(engine, clock, lines):
    engine.is_running = True
    engine._today_date = (clock.now - timedelta(days=1)).date()
    engine._off_hours_scan_done = True
    engine._symbol_first_trade_time = {"OGDC": 1}
    engine._refresh_session_baseline = lambda: lines.append("baseline")
    engine.market = status()
    engine._determine_cycle_end = lambda now: None

    async def nothing():
        return None

    engine._sleep_until_next_cycle = nothing
    engine._run_off_hours_scan = lambda: lines.append("scan")
    step(engine)
    assert lines[:3] == ["Market day changed. Resetting first trade tracking.", "baseline", "scan"]
    assert engine._today_date == clock.now.date() and engine._symbol_first_trade_time == {}
    assert engine._session_start == pkt(2026, 12, 17, 9, 0)
    assert engine._session_end == pkt(2026, 12, 17, 15, 45)


def test_the_rest_client_is_built_on_the_waiting_path(make_engine, clock, session_hours, lines):
    engine = make_engine(cfg={"backend_url": "http://127.0.0.1:9", "api_token": "tok"})
    engine.is_running = True
    engine._bourseoracle = SimpleNamespace(get_status=lambda: status())

    async def no_replay():
        return None

    engine._sync_positions_with_backend = no_replay
    engine._run_off_hours_scan = lambda: None
    step(engine)
    from talvex.client import Talvex

    assert isinstance(engine._backend_client, Talvex)
    assert "Backend client initialized for b1" in lines


# ---------------------------------------------------------------- the pipeline


def snap(cyclomat, symbol, side="BUY", qty=100):
    return cyclomat.SignalSnapshot(symbol=symbol, side=side, strategy_signal=side or "HOLD", bias="BULLISH",
                                   generated_at=pkt(2026, 12, 17, 10, 0), signal_price=100.0, vwap=99.0,
                                   target_qty=qty)


@pytest.fixture
def pipeline(engine, cyclomat):
    """The pipeline with the history, signal and fill steps replaced: `engine.snapshots[symbol]` is what
    the signal step answers next (None for none), `engine.frames[symbol]` the day's trades; fills are booked
    in the portfolio at the signal price and recorded in `engine.fills` as (snapshot, price)."""
    window(engine)
    engine.snapshots = {}
    engine.fills = []
    engine.frames = {s: pd.DataFrame({"ts": [pd.Timestamp("2026-12-17 05:00", tz="UTC")], "price": [100.0],
                                      "volume": [10.0]}) for s in engine.symbols}
    engine._load_symbol_history = lambda symbol, **kw: engine.frames[symbol]
    engine._build_signal_snapshot = lambda symbol, frame, end: (engine.snapshots.get(symbol), {"symbol": symbol})
    engine._signals_equal = lambda a, b: (a.side, a.target_qty) == (b.side, b.target_qty)

    def execute(snapshot, summary, end, positions, cash):
        engine.fills.append((snapshot, snapshot.signal_price))
        book = engine.portfolio.buy if snapshot.side == "BUY" else engine.portfolio.sell
        book(snapshot.symbol, snapshot.target_qty, snapshot.signal_price)
        snapshot.executed_at = end
        return {"summary": dict(summary, executed_qty=snapshot.target_qty), "trade": None,
                "commission": 1.5, "slippage_bps": 5.0}

    engine._execute_signal = execute
    return engine


def cycle(engine, minute, **switches):
    args = dict(telemetry=True, warm_start=False, log_warm=False)
    args.update(switches)
    engine._process_cycle(pkt(2026, 12, 17, 10, minute), **args)


def statuses(engine):
    return [ctx["status"] for event, _, ctx in engine.events if event == "signal_status"]


def test_signals_are_deduplicated_across_cycles(pipeline, cyclomat):
    engine = pipeline
    engine.symbols = ["OGDC"]
    a = snap(cyclomat, "OGDC")
    engine.snapshots["OGDC"] = a
    cycle(engine, 0)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    cycle(engine, 15)
    b = snap(cyclomat, "OGDC", "SELL")
    engine.snapshots["OGDC"] = b
    cycle(engine, 30)
    engine.snapshots["OGDC"] = None
    cycle(engine, 45)
    assert statuses(engine) == ["refreshed", "unchanged", "refreshed", "no_signal"]
    assert [s for s, _ in engine.fills] == [a, b]
    assert "OGDC" not in engine._active_signals
    assert engine._last_cycle_close == pkt(2026, 12, 17, 10, 45)
    assert engine.metrics_history[0]["total_fees"] == 1.5 and engine.metrics_history[0]["avg_slippage_bps"] == 5.0


class Backend:
    """A backend client: `orders` is what it holds queued for the bot (GET /orders through `_reader`);
    `create_order` queues one more, or raises `refuse`."""

    api_token = "tok"
    base_url = "http://backend.test"

    def __init__(self, refuse=None, orders=()):
        self.orders = [dict(o) for o in orders]
        self.created = []
        self.refuse = refuse
        answer = SimpleNamespace(raise_for_status=lambda: None, json=lambda: {"orders": list(self.orders)})
        self._reader = SimpleNamespace(get=lambda url, **kw: answer)

    def create_order(self, **kw):
        if self.refuse:
            raise self.refuse
        self.created.append(kw)
        order = {"id": f"o{len(self.created)}", "symbol": kw["symbol"], "side": kw["side"], "quantity": kw["quantity"]}
        self.orders.append(order)
        return order


def closed(engine, client):
    """Trading closed with `client` as the backend; answers the list of each cycle's batch summaries."""
    engine.market = status(is_open=True, can_paper_trade=True)
    engine._backend_client = client
    batches = []
    engine._publish_cycle = lambda ts, payload, prices, trades, b, **kw: batches.append(b)
    return batches


def test_a_signal_handed_to_the_backend_is_not_handed_again_nor_filled(pipeline, cyclomat, lines):
    engine = pipeline
    engine.symbols = ["OGDC"]
    client = Backend()
    closed(engine, client)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    cycle(engine, 0)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    cycle(engine, 15)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC", qty=99)  # sized anew: the order already waits
    cycle(engine, 30)
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    cycle(engine, 45)
    assert client.created == [{"symbol": "OGDC", "side": "BUY", "quantity": 100, "order_type": "MARKET"}]
    assert engine.fills == []
    assert "[b1] ✓ Order queued to backend: OGDC BUY x 100" in lines
    assert "[b1] ✓ Order already queued at backend: OGDC BUY x 100" in lines
    assert statuses(engine) == ["refreshed", "unchanged", "refreshed", "unchanged"]


def test_a_restarted_engine_does_not_queue_a_waiting_order_again(pipeline, cyclomat):
    engine = pipeline
    client = Backend(orders=[{"symbol": "OGDC", "side": "BUY", "quantity": 100, "status": "QUEUED"},
                             {"symbol": "HUBC", "side": "SELL", "quantity": 5, "status": "QUEUED"}])
    batches = closed(engine, client)
    engine.portfolio.buy("HUBC", 50, 100.0)
    engine.snapshots = {"OGDC": snap(cyclomat, "OGDC"), "HUBC": snap(cyclomat, "HUBC")}
    cycle(engine, 0)
    # OGDC's BUY waits at the backend already; HUBC is held: a BUY buys nothing more
    assert client.created == []
    assert [b["note"] for b in batches[0]] == ["queued_to_backend", "position_already_held"]
    assert engine._backend_handoffs == [("OGDC", "BUY", 100, 100.0)]


@pytest.mark.parametrize("held, allow_short, handed", [
    (None, False, None),  # nothing held: no SELL reaches the backend
    (40, False, 40),  # cut to the holding
    (500, False, 500),  # the long is closed whole, whatever the SELL's own size
    (500, True, 100),  # where short sales are allowed the SELL keeps its size
    (None, True, 100),  # a short sale where those are allowed
])
def test_a_sell_is_handed_over_for_what_is_held(pipeline, cyclomat, held, allow_short, handed):
    engine = pipeline
    engine.symbols = ["OGDC"]
    engine.config.allow_short = allow_short
    client = Backend()
    batches = closed(engine, client)
    if held:
        engine.portfolio.buy("OGDC", held, 100.0)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC", "SELL")
    cycle(engine, 0)
    cycle(engine, 15)
    assert [o["quantity"] for o in client.created] == ([handed] if handed else [])
    if handed:
        assert batches[0][0]["note"] == "queued_to_backend"
        assert statuses(engine) == ["refreshed", "unchanged"]
    else:  # the signal is done: it sells nothing, now or later
        assert batches[0][0]["note"] == "no_position_to_sell"
        assert statuses(engine) == ["refreshed", "unchanged"]


@pytest.fixture
def scripted(make_engine, session_hours, lines):
    """The pipeline with only the day's trades replaced: each cycle sees one trade at `engine.price`; the
    strategy answers `engine.strategy.answer`; no bias (the strategy alone decides), no commission."""

    class Scripted:
        answer = "BUY"

        def generate_signal(self, symbol, frame):
            return self.answer

    engine = make_engine(["OGDC"], strategy=Scripted(),
                         cfg={"revaluation_interval": 0, "bias_threshold_pct": 1e9, "commission_pct_notional": 0.0})
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    engine._bourseoracle = SimpleNamespace(get_status=lambda: engine.market)
    engine.events = []
    engine._log_system_event = lambda event, message, level="info", **ctx: engine.events.append((event, level, ctx))
    window(engine)
    engine.price = 100.0
    engine._load_symbol_history = lambda symbol, **kw: pd.DataFrame(
        {"ts": [pd.Timestamp("2026-12-17 05:00")], "price": [engine.price], "volume": [10.0]})
    return engine


def trades(engine):
    return [(t["side"], t["quantity"], t["price"]) for t in reversed(engine.portfolio.get_trades(limit=100))]


def test_a_repeated_buy_of_a_held_position_buys_nothing_more(scripted):
    engine = scripted
    for minute, price in ((0, 100.0), (15, 100.05), (30, 99.9), (45, 100.1)):  # sized 1000, 999, 1001, 999
        engine.price = price
        cycle(engine, minute)
    assert trades(engine) == [("BUY", 1000, 100.0)]
    # each refused BUY is done, not pending: the SELL fills in its own cycle, at its own price
    assert statuses(engine) == ["refreshed"] * 4
    engine.strategy.answer = "SELL"
    engine.price = 100.0
    cycle(engine, 50)
    engine.price = 95.0
    cycle(engine, 55)
    engine.strategy.answer = "BUY"
    engine.price = 100.05
    cycle(engine, 58)  # flat again: a BUY buys
    assert trades(engine) == [("BUY", 1000, 100.0), ("SELL", 1000, 100.0), ("BUY", 999, 100.05)]


def test_a_pending_signal_is_filled_at_the_price_of_its_fill_cycle(scripted):
    engine = scripted
    engine.config.slippage_bps = 10.0
    engine.market = status(is_open=True, can_paper_trade=True)  # trading not yet allowed, no backend: it waits
    cycle(engine, 0)
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    engine.price = 101.0
    cycle(engine, 15)
    assert statuses(engine) == ["refreshed", "execute_pending"]
    assert trades(engine) == [("BUY", 1000, pytest.approx(101.101))]  # the signal's quantity, this cycle's price


def test_a_waiting_signal_the_books_now_refuse_is_done_and_the_new_one_trades_at_once(scripted):
    engine = scripted
    engine.market = status(is_open=True, can_paper_trade=True)  # trading not yet allowed, no backend: it waits
    cycle(engine, 0)
    engine.portfolio.buy("OGDC", 1000, 100.0)  # the position comes in meanwhile (a replayed execution)
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    engine.strategy.answer = "SELL"
    engine.price = 102.0
    cycle(engine, 15)
    assert statuses(engine) == ["refreshed", "refreshed"]
    assert trades(engine) == [("BUY", 1000, 100.0), ("SELL", 1000, 102.0)]  # the long closed whole


def test_buys_handed_over_and_filled_share_the_cash(scripted):
    engine = scripted
    engine.symbols = ["OGDC", "HUBC", "PPL", "ENGRO"]  # each BUY sized 1000 at 100.0
    engine.portfolio.overwrite_cash(250_000.0)
    client = Backend()
    batches = closed(engine, client)
    cycle(engine, 0)
    # each hand-over is sized against what the ones before it left; ENGRO's cash is gone
    assert [(o["symbol"], o["quantity"]) for o in client.created] == [("OGDC", 1000), ("HUBC", 1000), ("PPL", 500)]
    assert batches[0][3]["note"] == "insufficient_cash"
    cycle(engine, 15)  # the orders still wait: their cash is spoken for in the next pass too
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    cycle(engine, 30)  # and at the open, before their executions are in the books
    assert len(client.created) == 3 and trades(engine) == []
    assert [b[3]["note"] for b in batches[1:]] == ["insufficient_cash", "insufficient_cash"]


class Unrecorded:
    """A caller's portfolio that keeps no record of what was handed to the backend."""

    def __init__(self, ledger):
        self._ledger = ledger

    def __getattr__(self, name):
        if name in ("open_handoffs", "record_handoff", "settle_handoffs"):
            raise AttributeError(name)
        return getattr(self._ledger, name)


@pytest.mark.parametrize("recorded", [True, False])
def test_a_handed_over_signal_is_not_filled_at_the_open_while_its_order_is_open(pipeline, cyclomat, recorded):
    engine = pipeline
    engine.symbols = ["OGDC"]
    if not recorded:
        engine.portfolio = Unrecorded(engine.portfolio)
    client = Backend()
    closed(engine, client)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    cycle(engine, 0)
    client.orders.clear()  # executed at the backend; the replay has not booked it yet
    engine.market = status(can_trade=True, is_open=True, can_paper_trade=True)
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC", qty=99)  # sized anew at the open
    cycle(engine, 15)
    assert engine.fills == [] and len(client.created) == 1
    assert statuses(engine) == ["refreshed", "refreshed"]
    if recorded:
        assert [(h["symbol"], h["side"], h["quantity"]) for h in engine.portfolio.open_handoffs()] == [
            ("OGDC", "BUY", 100.0)]


@pytest.mark.parametrize("failure, handed, sent", [
    (None, [("o1", True)], 1),  # placed: recorded with the backend's order id
    (TalvexAPIError("POST /orders failed: HTTP 422 (quantity)", 422), [], 2),  # refused: withdrawn, sent again
    (BackendUnavailableError("POST /orders failed: ReadTimeout"), [(None, False)], 1),  # no answer: it may be there
    (TalvexAPIError("POST /orders failed: HTTP 502", 502), [(None, False)], 1),
], ids=["placed", "refused", "no answer", "server error"])
def test_a_hand_over_is_recorded_before_its_order_is_sent(pipeline, cyclomat, failure, handed, sent):
    engine = pipeline
    engine.symbols = ["OGDC"]
    client = Backend(refuse=failure)
    closed(engine, client)
    seen = []  # the ledger's open hand-overs while an order is sent
    create = client.create_order

    def create_order(**kw):
        seen.append([(h["symbol"], h["side"], h["quantity"], h["placed"]) for h in engine.portfolio.open_handoffs()])
        return create(**kw)

    client.create_order = create_order
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    cycle(engine, 0)
    assert seen == [[("OGDC", "BUY", 100.0, False)]]
    assert [(h["order_id"], h["placed"]) for h in engine.portfolio.open_handoffs()] == handed
    cycle(engine, 15)
    assert len(seen) == sent and engine.fills == []


@pytest.mark.parametrize("client, note, line", [
    (None, "no_backend_client", "[b1] ⚠️ No backend client configured - cannot queue order"),
    (Backend(refuse=RuntimeError("rejected")), "ticketbox_failed",
     "[b1] ❌ FAILED to queue order to backend: rejected"),
    (Recorder(), "ticketbox_failed",  # its queued orders cannot be read: nothing is queued blindly
     "[b1] ❌ FAILED to queue order to backend: 'function' object has no attribute 'get'"),
])
def test_hand_off_without_a_working_backend(pipeline, cyclomat, lines, client, note, line):
    engine = pipeline
    engine.symbols = ["OGDC"]
    engine.market = status()
    engine._backend_client = client
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    batches = []
    engine._publish_cycle = lambda ts, payload, prices, trades, b, **kw: batches.extend(b)
    cycle(engine, 0)
    assert batches[0]["note"] == note and line in lines
    cycle(engine, 15)  # still pending: noted again, never filled
    assert statuses(engine) == ["refreshed", "execute_pending"] and engine.fills == []


def test_a_failing_symbol_gets_an_error_record(pipeline, cyclomat, lines):
    engine = pipeline
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")

    def fail(symbol, frame, end):
        if symbol == "HUBC":
            raise KeyError("vwap")
        return engine.snapshots.get(symbol), {"symbol": symbol}

    engine._build_signal_snapshot = fail
    batches = []
    engine._publish_cycle = lambda ts, payload, prices, trades, b, **kw: batches.extend(b)
    cycle(engine, 0)
    assert "Error processing HUBC in cycle 2026-12-17 10:00:00+05:00: 'vwap'. Continuing..." in lines
    record = batches[-1]
    assert list(record) == ["symbol", "window_start", "window_end", "status", "note", "bias", "delta_pct",
                            "total_volume", "trades", "vwap", "strategy_signal", "execution_side", "executed_qty",
                            "execution_price", "last_price"]
    assert record["window_start"] == "2026-12-17T09:30:00+05:00" and record["status"] == "error"
    assert engine.fills and engine.fills[0][0].symbol == "OGDC"


def test_empty_symbols_and_a_cycle_without_prices(pipeline, cyclomat, lines):
    engine = pipeline
    empty = cyclomat._empty_intraday_frame()
    engine.frames = {"OGDC": empty, "HUBC": empty}
    engine._symbol_first_trade_time = {"HUBC": pkt(2026, 12, 17, 9, 40)}
    engine._summarize_empty_batch = lambda symbol, start, end: {"symbol": symbol, "status": "no_data"}
    published = []
    engine._publish_snapshot = lambda ts, status: published.append(status)
    cycle(engine, 0)
    assert "[OGDC] Waiting for today's first trade..." in lines
    assert "No data available for HUBC in cycle 10:00 PKT." in lines
    assert [e for e, _, _ in engine.events] == ["missing_market_data", "price_missing"]
    assert published == ["no_prices"]
    assert engine.metrics_history == []
    assert engine._last_cycle_close == pkt(2026, 12, 17, 10, 0)


def test_records_of_a_cycle(pipeline, cyclomat, workdir):
    engine = pipeline
    engine.symbols = ["OGDC"]
    engine._session_start_equity = 1_000_000.0
    engine.portfolio.overwrite_cash(1_012_345.678)
    saved = []
    engine.account_manager = Recorder(save_account=lambda **kw: saved.append(kw))
    cycle(engine, 0)
    record = engine.metrics_history[-1]
    assert record["session_return_pct"] == 1.23
    assert record["equity"] == pytest.approx(1_012_345.678)
    assert "positions" in record and saved
    metrics_csv = next((workdir / "logs").glob("*metrics.csv")).read_text().splitlines()
    assert len(metrics_csv) == 2

    engine.account_manager = Recorder(save_account=lambda **kw: pytest.fail("no save"))
    cycle(engine, 15, telemetry=False)
    quiet = engine.metrics_history[-1]
    assert "session_sharpe_ratio" not in quiet  # the telemetry-only keys are not written
    assert len(next((workdir / "logs").glob("*metrics.csv")).read_text().splitlines()) == 2


def test_slippage_is_weighted_by_quantity(pipeline, cyclomat):
    engine = pipeline
    engine.snapshots = {"OGDC": snap(cyclomat, "OGDC", qty=100), "HUBC": snap(cyclomat, "HUBC", qty=300)}
    bps = {"OGDC": 5.0, "HUBC": -3.0}
    engine._execute_signal = lambda s, summary, end, p, c: {
        "summary": dict(summary, executed_qty=s.target_qty), "trade": None, "slippage_bps": bps[s.symbol]}
    cycle(engine, 0)
    assert engine.metrics_history[-1]["avg_slippage_bps"] == -1.0
    assert engine.metrics_history[-1]["total_fees"] == 0.0


def test_the_stream_road_in_live_mode_refuses_batch_cycles(engine, cyclomat):
    engine._using_websocket = True
    engine._trading_mode = cyclomat.sourcegate.TradingMode.LIVE
    with pytest.raises(RuntimeError, match="should not be called in WebSocket LIVE mode"):
        cycle(engine, 0)


def test_no_session_no_cycle(engine):
    engine._session_start = None
    cycle(engine, 0)
    assert engine._last_cycle_close is None and engine.events == []


# ---------------------------------------------------------------- warm start and off-hours scan


def test_warm_start_history(pipeline, cyclomat, lines):
    engine = pipeline
    engine.frames["OGDC"] = engine.frames["OGDC"].assign(price=[101.5])

    def load(symbol, **kw):
        if symbol == "HUBC":
            raise RuntimeError("feed down")
        return engine.frames[symbol]

    engine._load_symbol_history = load
    engine.portfolio = Recorder(get_summary=SimpleNamespace(positions=[{"symbol": "HUBC", "avg_cost": 50.0}],
                                                            cash=10.0, equity=110.0))
    engine.snapshots["OGDC"] = snap(cyclomat, "OGDC")
    engine._initialize_history(pkt(2026, 12, 17, 10, 0))
    (revalue,) = engine.portfolio.named("revalue_and_snapshot")
    assert revalue[1] == (pkt(2026, 12, 17, 10, 0), {"OGDC": 101.5, "HUBC": 50.0})
    assert "Revalued portfolio with current market prices for 2 symbols" in lines
    assert "Could not load price for HUBC during warm start: feed down" in lines
    assert "Warm start: Restored 1 positions, cash: 10 PKR, equity: 110 PKR" in lines
    assert engine._session_start_equity == 110.0
    assert engine._active_signals == {"OGDC": engine.snapshots["OGDC"]}
    assert engine.fills == []


def test_warm_start_without_prices_does_not_revalue(pipeline, cyclomat, lines):
    engine = pipeline
    empty = cyclomat._empty_intraday_frame()
    engine.frames = {"OGDC": empty, "HUBC": empty}
    engine.portfolio = Recorder(get_summary=SimpleNamespace(positions=[], cash=1000.0, equity=1000.0))
    engine._initialize_history(pkt(2026, 12, 17, 10, 0))
    assert not engine.portfolio.named("revalue_and_snapshot")
    assert "Warning: No prices available for warm start. Portfolio not revalued." in lines
    assert "Warm start: No previous positions, cash: 1,000 PKR, equity: 1,000 PKR" in lines
    assert lines[-1] == "Warm start: Signals primed from cumulative intraday data (no trades executed)."
    assert engine._active_signals == {}


def test_warm_start_on_the_stream_road_only_prints(engine, lines):
    engine._using_websocket = True
    engine._initialize_history(pkt(2026, 12, 17, 10, 0))
    assert lines == ["WebSocket mode: Skipping REST-based history initialization. History will come from "
                     "WebSocket aggregator."]


def test_off_hours_scan(engine, cyclomat, clock, lines):
    passes = []
    engine._process_cycle = lambda end, **kw: passes.append((end, kw))
    engine._queued_signals = [SimpleNamespace(symbol="OGDC", side="BUY", target_qty=500, signal_price=123.456),
                              SimpleNamespace(symbol="HUBC", side="SELL", target_qty=10, signal_price=5.0)]
    engine._run_off_hours_scan()
    assert engine._off_hours_scan_done
    assert passes == [(clock.now, {"telemetry": False, "warm_start": False, "log_warm": False,
                                   "fallback_to_recent": True})]
    assert lines[:3] == ["\n" + "=" * 70, "🌙 MARKET CLOSED: Running off-hours strategy scan...", "=" * 70]
    assert "✅ OFF-HOURS SCAN COMPLETE: 2 signal(s) queued for next market open." in lines
    assert "   -> OGDC: BUY 500 @ ~123.46" in lines


def test_off_hours_scan_counts_the_signals_it_handed_over(pipeline, cyclomat, clock, lines):
    engine = pipeline
    client = Backend(orders=[{"symbol": "HUBC", "side": "BUY", "quantity": 7}])  # queued before a restart
    closed(engine, client)
    engine.snapshots = {"OGDC": snap(cyclomat, "OGDC", qty=500), "HUBC": snap(cyclomat, "HUBC")}
    engine._run_off_hours_scan()
    scan = lines[lines.index("🌙 MARKET CLOSED: Running off-hours strategy scan..."):]
    assert scan[2:] == ["[b1] ✓ Order queued to backend: OGDC BUY x 500",
                        "[b1] ✓ Order already queued at backend: HUBC BUY x 7",
                        "=" * 70,
                        "✅ OFF-HOURS SCAN COMPLETE: 2 signal(s) queued for next market open.",
                        "   -> OGDC: BUY 500 @ ~100.00",
                        "   -> HUBC: BUY 7 @ ~100.00",
                        "=" * 70 + "\n"]
    lines.clear()
    engine._off_hours_scan_done = False
    engine.snapshots = {}
    engine._run_off_hours_scan()
    assert lines[-1] == "✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n"


def test_failed_off_hours_scan_is_reported(engine, clock, lines):
    def fail(end, **kw):
        raise RuntimeError("no data")

    engine._process_cycle = fail
    engine._run_off_hours_scan()
    assert engine._off_hours_scan_done
    assert lines[3] == "Off-hours scan failed: no data"
    assert lines[4].startswith("Traceback (most recent call last)")
