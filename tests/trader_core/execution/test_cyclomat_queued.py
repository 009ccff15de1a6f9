"""Engine waiting signals (persistent through SignalQueue) and the backend's queued orders."""

from datetime import timedelta
from types import SimpleNamespace

import pandas as pd
import pytest
import requests
from support.engine_kit import Recorder, pkt
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from talvex.trader_core.execution import cuestack
from talvex.trader_core.execution.cuestack import SignalQueue
from talvex.trader_core.portfolio.service import PortfolioService

NOW = pkt(2025, 12, 17, 9, 30)



@pytest.fixture
def lines(lines, monkeypatch):
    monkeypatch.setattr(cuestack, "log_line", lambda text: None)
    return lines


@pytest.fixture
def engine(bare_engine, cyclomat, lines, tmp_path):
    def make(cash=1_000_000.0, store=True, **attrs):
        base = dict(portfolio=PortfolioService(initial_cash=cash), service=object(), _using_websocket=False,
                    _last_seen_price={}, _paper_logger=Recorder(), _queued_signals=[],
                    config=cyclomat.EngineConfig(commission_pct_notional=0.0), _strategy_name="stub")
        if store:
            base["cuestack"] = SignalQueue(db_path=tmp_path / "signals.db", bot_id="b1", user_id="u1")
        base.update(attrs)
        eng = bare_engine(**base)
        return eng

    return make


def snap(cyclomat, symbol="OGDC", side="BUY", qty=10, generated=NOW - timedelta(hours=1), **kw):
    return cyclomat.SignalSnapshot(symbol=symbol, side=side, strategy_signal="HOLD", bias=side or "NEUTRAL",
                                   generated_at=generated, signal_price=50.0, vwap=49.0, target_qty=qty,
                                   batch_label="09:15 PKT", **kw)


def test_signals_survive_a_restart(engine, cyclomat, lines):
    first = engine()
    a, b = snap(cyclomat), snap(cyclomat, "HBL", "SELL", note="n", delta_pct=1.5)
    first._save_signal_to_queue(a)
    first._save_signal_to_queue(b)
    assert a.signal_id.startswith("b1_OGDC_") and b.signal_id.startswith("b1_HBL_")
    assert first._queued_signals == []

    second = engine()  # a new engine on the same store
    second._load_queued_signals_from_storage()
    loaded = second._queued_signals
    assert [(s.symbol, s.side, s.note, s.delta_pct, s.batch_label, s.signal_id) for s in loaded] == [
        ("OGDC", "BUY", "", 0.0, "09:15 PKT", a.signal_id), ("HBL", "SELL", "n", 1.5, "09:15 PKT", b.signal_id)]
    assert loaded[0] == a and loaded[0].executed_at is None
    assert lines[-2:] == ["Loading 2 queued signal(s) from persistent storage...",
                          "✅ Loaded 2 queued signal(s) from storage"]
    # a second load does not queue the same signals twice
    second._load_queued_signals_from_storage()
    assert len(second._queued_signals) == 2 and lines[-1] == "✅ Loaded 0 queued signal(s) from storage"

    second._last_seen_price.update(OGDC=50.0, HBL=20.0)
    second._process_queued_signals(NOW)
    assert second._queued_signals == []
    assert second.cuestack.get_queued_signals() == []
    executed = second.cuestack.get_queued_signals(status="executed")
    assert {r["signal_id"] for r in executed} == {a.signal_id, b.signal_id}


def test_store_failures_are_printed(engine, cyclomat, lines):
    eng = engine(store=False)
    s = snap(cyclomat)
    eng._save_signal_to_queue(s)
    assert not hasattr(s, "signal_id")
    assert lines[-1].startswith("⚠️ Failed to save signal to persistent storage: ")
    eng._load_queued_signals_from_storage()
    assert lines[-1].startswith("⚠️ Failed to load queued signals from storage: ")
    eng.cuestack = Recorder(get_queued_signals=[])
    n = len(lines)
    eng._load_queued_signals_from_storage()
    assert len(lines) == n


def test_load_stops_at_a_bad_row(engine, cyclomat, lines):
    row = dict(signal_id="id1", symbol="OGDC", side="BUY", strategy_signal="BUY", bias="BUY", generated_at=NOW,
               signal_price=1.0, vwap=1.0, target_qty=1, note="", delta_pct=0.0)
    bad = {k: v for k, v in row.items() if k != "note"}
    eng = engine(cuestack=Recorder(get_queued_signals=[row, dict(bad, signal_id="id2")]))
    eng._load_queued_signals_from_storage()
    assert [s.signal_id for s in eng._queued_signals] == ["id1"] and eng._queued_signals[0].batch_label is None
    assert lines[-1] == "⚠️ Failed to load queued signals from storage: 'note'"


def test_processing_shares_one_pair_of_books(engine, cyclomat, lines):
    eng = engine(cash=600.0)
    eng._last_seen_price.update(OGDC=50.0, HBL=50.0)
    eng._queued_signals.extend([snap(cyclomat, qty=10), snap(cyclomat, "HBL", qty=10)])
    eng._process_queued_signals(NOW)
    trades = eng.portfolio.get_trades()
    assert [(t["symbol"], t["quantity"]) for t in trades] == [("HBL", 2), ("OGDC", 10)]
    assert lines == ["Processing 2 queued signal(s) from previous session...",
                     "[OGDC] Queued BUY signal executed successfully.",
                     "[HBL] Queued BUY signal executed successfully.",
                     "Processed 2 queued signal(s)."]
    events = [kw for name, _, kw in eng._paper_logger.calls if name == "log_system"]
    assert events[0] == {"event": "queued_signal_executed", "message": "OGDC queued BUY signal executed",
                         "level": "info", "context": {"symbol": "OGDC", "side": "BUY", "qty": 10}}


def test_processing_leaves_the_cash_of_buys_handed_to_the_backend(engine, cyclomat, lines):
    eng = engine(cash=1_000.0)
    eng.portfolio.record_handoff("HBL", "BUY", 10)  # waits at the backend: its execution will take 500
    eng._last_seen_price.update(OGDC=50.0, HBL=50.0)
    eng._queued_signals.append(snap(cyclomat, qty=20))
    eng._process_queued_signals(NOW)
    assert [(t["symbol"], t["quantity"]) for t in eng.portfolio.get_trades()] == [("OGDC", 10)]


def test_processing_sets_aside_only_what_the_executions_taken_in_leave_of_a_hand_over(engine, cyclomat, lines):
    eng = engine(cash=60_000.0)
    eng.portfolio.record_handoff("HBL", "BUY", 1_000, order_id="o1")
    eng.portfolio.buy("HBL", 400, 50.0, execution_key="id:e1", execution_order="o1")  # 400 executed and booked
    eng._last_seen_price.update(OGDC=50.0, HBL=50.0)
    eng._queued_signals.append(snap(cyclomat, qty=1_000))
    eng._process_queued_signals(NOW)
    # 40,000 left, 30,000 of it for the 600 still to come: 10,000 buys 200
    assert [(t["symbol"], t["quantity"]) for t in eng.portfolio.get_trades()] == [("OGDC", 200), ("HBL", 400)]


def test_processing_drops_a_signal_whose_execution_the_books_refused(engine, cyclomat, lines):
    eng = engine()
    eng.portfolio.refuse_handoff(eng.portfolio.record_handoff("HBL", "BUY", 10))  # in the ledger since a run before
    eng._last_seen_price.update(OGDC=50.0, HBL=50.0)
    eng._queued_signals.extend([snap(cyclomat, "HBL"), snap(cyclomat, "OGDC", side="SELL"), snap(cyclomat)])
    eng._process_queued_signals(NOW)
    assert [(t["symbol"], t["side"]) for t in eng.portfolio.get_trades()] == [("OGDC", "BUY")]
    assert "[HBL] Queued BUY signal not executed: the books refused its execution at the backend." in lines
    assert eng._queued_signals == []  # done, not waiting


def test_processing_prices_ages_and_failures(engine, cyclomat, lines):
    history = {"OGDC": pd.DataFrame({"price": [48.0, 51.0]}), "HBL": pd.DataFrame({"price": []})}

    def load(symbol, *, up_to, use_cache, publish):
        assert (up_to, use_cache, publish) == (NOW, False, False)
        if symbol == "BAD":
            raise RuntimeError("feed down")
        return history[symbol]

    eng = engine(store=False)
    eng._load_symbol_history = load
    old = snap(cyclomat, generated=NOW - timedelta(hours=25))
    day = snap(cyclomat, "OGDC", "SELL", generated=NOW - timedelta(hours=24))
    hold = snap(cyclomat, "OGDC", None)
    hold.signal_id = "h1"
    empty, bad = snap(cyclomat, "HBL"), snap(cyclomat, "BAD")
    eng.cuestack = Recorder(mark_executed=lambda sid, when: (_ for _ in ()).throw(OSError("locked"))
                            if sid == "h1" else None)
    eng._queued_signals.extend([old, empty, day, bad, hold])
    eng._process_queued_signals(NOW)
    assert eng._last_seen_price == {"OGDC": 51.0}
    assert (old.signal_price, old.generated_at) == (51.0, NOW)
    assert eng._queued_signals == [empty, bad]
    assert lines == [
        "Processing 5 queued signal(s) from previous session...",
        "[OGDC] Warning: Signal is 25.0 hours old (generated at 2025-12-16 08:30:00)",
        "[OGDC] Queued BUY signal executed successfully.",
        "[HBL] No data available for queued signal. Skipping.",
        "[OGDC] Queued SELL signal executed successfully.",
        "[BAD] Error loading data for queued signal: feed down. Skipping.",
        "⚠️ Failed to mark queued signal h1 as executed: locked",
        "Processed 3 queued signal(s).",
    ]
    assert eng.cuestack.calls == [("mark_executed", ("h1", NOW), {})]


def test_processing_on_the_stream_road(engine, cyclomat, lines):
    class Stream:
        def get_latest_price(self, symbol):
            return {"OGDC": 40.0, "HBL": 0}.get(symbol)

    eng = engine(store=False, service=Stream(), _using_websocket=True)
    eng._queued_signals.extend([snap(cyclomat, "HBL"), snap(cyclomat, "PSO"), snap(cyclomat)])
    eng._process_queued_signals(NOW)
    assert [s.symbol for s in eng._queued_signals] == ["HBL", "PSO"]
    assert lines[1:3] == ["[HBL] No WebSocket price available for queued signal. Skipping.",
                          "[PSO] No WebSocket price available for queued signal. Skipping."]
    eng.service = object()
    eng._process_queued_signals(NOW)
    assert lines[-2:] == ["[HBL] WebSocket service does not provide price lookup. Skipping.",
                          "[PSO] WebSocket service does not provide price lookup. Skipping."]


def test_processing_errors(engine, cyclomat, lines):
    eng = engine(store=False)
    eng._process_queued_signals(NOW)
    assert lines == []
    eng._last_seen_price["OGDC"] = 50.0
    s = snap(cyclomat)
    eng._queued_signals.append(s)
    eng._execute_signal = lambda *a: (_ for _ in ()).throw(RuntimeError("ledger"))
    eng._process_queued_signals(NOW)
    assert eng._queued_signals == [s] and lines[-1] == "Error processing queued signal for OGDC: ledger. Continuing..."
    eng.portfolio = Recorder(get_summary=RuntimeError("db"))
    with pytest.raises(RuntimeError):
        eng._process_queued_signals(NOW)


def test_backend_queued_orders_are_printed(bare_engine, cyclomat, lines, market_replay):  # noqa: F811
    market_replay.set_market("closed")
    auth = {"X-Talvex-Token": REPLAY_TOKEN}
    r = requests.post(market_replay.url + "/orders", json={"symbol": "OGDC", "side": "BUY", "quantity": 100,
                                                           "order_type": "MARKET", "bot_id": "b1"}, headers=auth,
                      timeout=5)
    assert r.status_code == 200
    orders = requests.get(market_replay.url + "/orders", params={"status": "QUEUED", "bot_id": "b1", "limit": 50},
                          headers=auth, timeout=5).json()["orders"]
    eng = bare_engine()
    assert eng._process_backend_queued_orders(orders, NOW) is None
    assert lines == ["ℹ️ Found 1 queued order(s) from backend:",
                     f"  - BUY 100 OGDC (scheduled for {orders[0]['submission_time']})",
                     "✓ Backend will auto-execute these orders when market opens",
                     "✓ SDK will sync executions and create positions afterward"]


def test_backend_queued_orders_edges(bare_engine, lines):
    eng = bare_engine()
    eng._process_backend_queued_orders([], NOW)
    assert lines == []
    eng._process_backend_queued_orders([{}, {"quantity": 2.5}], NOW)
    assert lines[1:3] == ["  - UNKNOWN 0 UNKNOWN (scheduled for unknown)",
                          "  - UNKNOWN 2.5 UNKNOWN (scheduled for unknown)"]
    lines.clear()
    for bad in [(), None, {"a": 1}]:
        with pytest.raises(TypeError):
            eng._process_backend_queued_orders(bad, NOW)
    assert lines == []
    with pytest.raises(AttributeError):
        eng._process_backend_queued_orders([{"side": "BUY"}, 5], NOW)
    assert lines[1] == "  - BUY 0 UNKNOWN (scheduled for unknown)"
