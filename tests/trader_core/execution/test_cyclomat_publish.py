"""Cycle and snapshot publishing: trade dictionaries, today's trades, the "ok" report with the backend
portfolio update, and the snapshot report."""

from datetime import date, datetime, timezone
from types import SimpleNamespace

import pytest
from support.engine_kit import PKT, Recorder, pkt
from talvex.trader_core.portfolio.service import PortfolioService

TRADE_KEYS = ["id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized", "commission",
              "slippage_bps", "source", "strategy_name", "execution_type"]


def test_serialize_trade(bare_engine):
    engine = bare_engine(_strategy_name="momo")
    ledger = PortfolioService(initial_cash=10000.0)
    record = ledger.record_trade(ts=pkt(2026, 3, 2, 10, 0), symbol="OGDC", side="BUY", quantity=10, price=100.0,
                                 fees=1.5, slippage_bps=5)
    trade = engine._serialize_trade(record)
    assert list(trade) == TRADE_KEYS
    assert trade["id"] == record.id and trade["timestamp"] == record.ts.isoformat()
    assert (trade["symbol"], trade["side"], trade["quantity"]) == ("OGDC", "BUY", 10)
    assert (trade["commission"], trade["slippage_bps"]) == (1.5, 5.0) and type(trade["slippage_bps"]) is float
    assert (trade["source"], trade["strategy_name"], trade["execution_type"]) == ("b1", "momo", "average_cost")

    bare = SimpleNamespace(id=1, ts="2026-03-02", symbol="X", side="SELL", quantity=1, price=2, cost=2,
                           pnl_realized=0)
    trade = engine._serialize_trade(bare)
    assert trade["timestamp"] is None and (trade["commission"], trade["slippage_bps"]) == (0.0, 0.0)
    assert type(trade["price"]) is float
    with pytest.raises(AttributeError):
        engine._serialize_trade(SimpleNamespace(id=1))
    bare.price = "n/a"
    with pytest.raises(ValueError):
        engine._serialize_trade(bare)


def ledger_trades(*trades):
    return Recorder(get_trades=lambda limit: list(trades))


def test_recent_trades_are_todays_oldest_first(bare_engine):
    trades = [
        {"ts": "2026-03-02T06:00:00Z", "symbol": "B", "side": "SELL", "quantity": 2, "price": 10, "pnl_realized": 1},
        {"ts": "2026-03-02T04:30:00+00:00", "symbol": "A", "side": "BUY", "quantity": 5, "price": "9.5"},
        {"ts": "2026-03-01T10:00:00+00:00", "symbol": "OLD"},
        {"ts": datetime(2026, 3, 2, 5, 0, tzinfo=timezone.utc), "symbol": "C"},
        {"symbol": "NOTS"},
        {"ts": "2026-03-01T20:00:00Z", "symbol": "LATE"},  # 01:00 on the 2nd in Karachi
    ]
    engine = bare_engine(portfolio=ledger_trades(*trades), _today_date=date(2026, 3, 2), _local_tz=PKT)
    recent = engine._get_recent_trades()
    assert [t["symbol"] for t in recent] == ["LATE", "A", "C", "B", "NOTS"]
    assert recent[1] == {"timestamp": "2026-03-02T04:30:00+00:00", "symbol": "A", "side": "BUY", "quantity": 5,
                         "price": 9.5, "pnl_realized": 0.0}
    assert recent[3]["timestamp"] == "2026-03-02T06:00:00Z"  # the text keeps its Z
    assert recent[2]["timestamp"] == "2026-03-02T05:00:00+00:00"
    assert recent[4] == {"timestamp": "", "symbol": "NOTS", "side": "", "quantity": 0, "price": 0.0,
                         "pnl_realized": 0.0}
    assert engine.portfolio.calls[0][2] == {"limit": 10000}
    assert all("_sort_key" not in t for t in recent)


def test_recent_trades_limit(bare_engine, cyclomat, monkeypatch):
    trades = [{"ts": f"2026-03-02T0{h}:00:00+05:00", "symbol": f"S{h}"} for h in range(9, 3, -1)]
    monkeypatch.setattr(cyclomat, "now_tz", lambda: pkt(2026, 3, 2, 12, 0))
    engine = bare_engine(portfolio=ledger_trades(*trades), _today_date=None)
    assert [t["symbol"] for t in engine._get_recent_trades(limit=2)] == ["S8", "S9"]
    assert engine.portfolio.calls[-1][2] == {"limit": 2}
    assert len(engine._get_recent_trades(3.7)) == 3 and engine.portfolio.calls[-1][2] == {"limit": 3}
    assert len(engine._get_recent_trades(0)) == 6 and engine.portfolio.calls[-1][2] == {"limit": 10000}
    with pytest.raises(TypeError, match="'limit'"):
        engine._get_recent_trades("5")


def test_recent_trades_failures_give_an_empty_list(bare_engine, capsys):
    assert bare_engine(portfolio=ledger_trades())._get_recent_trades() == []
    engine = bare_engine(portfolio=Recorder(get_trades=RuntimeError("db locked")))
    assert engine._get_recent_trades() == []
    engine = bare_engine(portfolio=ledger_trades({"ts": "", "price": "abc"}))
    assert engine._get_recent_trades() == []
    assert capsys.readouterr().out == ("Could not retrieve recent trades: db locked\n"
                                       "Could not retrieve recent trades: could not convert string to float: 'abc'\n")


def test_current_trade_count_of_a_real_ledger(bare_engine):
    ledger = PortfolioService(initial_cash=10000.0)
    for _ in range(3):
        ledger.record_trade(ts=pkt(2026, 3, 2, 10, 0), symbol="OGDC", side="BUY", quantity=1, price=10.0)
    assert bare_engine(portfolio=ledger)._current_trade_count() == 3


PAYLOAD = {"equity": 1000500, "cash": "900000", "positions_value": 100500.0, "metrics": {"m": 1},
           "positions": [{"symbol": "OGDC"}], "realized_pnl": 0.0}


@pytest.fixture
def publishing(bare_engine):
    def make(client=None):
        return bare_engine(_telemetry=Recorder(), _backend_client=client,
                           portfolio=SimpleNamespace(initial_cash=1e6))
    return make


def test_publish_cycle(publishing, cyclomat, capsys):
    client = Recorder()
    engine = publishing(client)
    ts = pkt(2026, 3, 2, 10, 15)
    trades, batches = [{"id": 1}], [{"symbol": "OGDC"}]
    assert engine._publish_cycle(ts, PAYLOAD, {"OGDC": 101}, trades, batches, total_fees=2,
                                 avg_slippage_bps=1.5) is None
    [(_, (report,), _)] = engine._telemetry.calls
    assert isinstance(report, cyclomat.CycleReport)
    assert (report.bot_id, report.timestamp, report.status) == ("b1", ts, "ok")
    assert (report.equity, report.cash, report.positions_value) == (1000500.0, 900000.0, 100500.0)
    assert report.metrics is PAYLOAD["metrics"] and report.positions is PAYLOAD["positions"]
    assert report.trades is trades and report.batches is batches
    assert report.prices == {"OGDC": 101.0} and type(report.prices["OGDC"]) is float
    assert (report.total_fees, report.avg_slippage_bps, report.recent_trades, report.initial_cash) == (
        2.0, 1.5, [], 1e6)
    [(name, _, kw)] = client.calls
    assert name == "update_portfolio" and kw == {
        "equity": 1000500.0, "cash": 900000.0, "positions": PAYLOAD["positions"], "positions_value": 100500.0,
        "timestamp": ts, "status": "ok", "recent_trades": [], "initial_cash": 1e6}
    assert capsys.readouterr().out == ("[b1] Publishing cycle report: equity=1000500.00, positions=1\n"
                                       "[b1] ✓ Portfolio state sent to backend (equity=1000500.00)\n")
    recent = [{"symbol": "OGDC"}]
    engine._publish_cycle(ts, PAYLOAD, {}, [], [], total_fees=0, avg_slippage_bps=0, recent_trades=recent)
    assert engine._telemetry.calls[-1][1][0].recent_trades is recent and client.calls[-1][2]["recent_trades"] is recent


def test_publish_cycle_backend_failure_is_printed(publishing, capsys):
    engine = publishing(Recorder(update_portfolio=ConnectionError("refused")))
    engine._publish_cycle(pkt(2026, 3, 2, 10, 15), PAYLOAD, {}, [], [], total_fees=0, avg_slippage_bps=0)
    assert len(engine._telemetry.calls) == 1
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[b1] ⚠ Warning: Failed to send portfolio update to backend: refused")
    engine = publishing(None)
    engine._publish_cycle(pkt(2026, 3, 2, 10, 15), PAYLOAD, {}, [], [], total_fees=0, avg_slippage_bps=0)
    assert capsys.readouterr().out == "[b1] Publishing cycle report: equity=1000500.00, positions=1\n"


def test_publish_cycle_refusals(publishing):
    engine = publishing(Recorder())
    ts = pkt(2026, 3, 2, 10, 15)
    ok = dict(total_fees=0, avg_slippage_bps=0)
    for args, name in [((ts, [], {}, [], []), "payload"), ((ts, PAYLOAD, None, [], []), "prices"),
                       ((ts, PAYLOAD, {}, (), []), "trades"), ((ts, PAYLOAD, {}, [], {}), "batches")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            engine._publish_cycle(*args, **ok)
    with pytest.raises(TypeError, match="'recent_trades'"):
        engine._publish_cycle(ts, PAYLOAD, {}, [], [], recent_trades=(), **ok)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'avg_slippage_bps'"):
        engine._publish_cycle(ts, PAYLOAD, {}, [], [], total_fees=0)
    with pytest.raises(TypeError, match="takes 6 positional arguments but 7 were given"):
        engine._publish_cycle(ts, PAYLOAD, {}, [], [], 0, **ok)
    without_metrics = {k: v for k, v in PAYLOAD.items() if k != "metrics"}
    with pytest.raises(KeyError):
        engine._publish_cycle(ts, without_metrics, {}, [], [], **ok)
    assert engine._telemetry.calls == [] and engine._backend_client.calls == []


def test_publish_snapshot(bare_engine, cyclomat, capsys):
    summary = SimpleNamespace(equity=900.0, cash=1000.0, realized_pnl=-60, unrealized_pnl=-40.5,
                              positions=[{"symbol": "OGDC"}])
    trades = [{"ts": "2026-03-02T05:00:00+00:00", "symbol": "OGDC"}]
    client = Recorder()
    engine = bare_engine(portfolio=Recorder(get_summary=summary, get_trades=lambda limit: trades),
                         _telemetry=Recorder(), _backend_client=client, _today_date=date(2026, 3, 2), _local_tz=PKT)
    ts = pkt(2026, 3, 2, 10, 15)
    assert engine._publish_snapshot(ts, "no_prices") is None
    [(_, (report,), _)] = engine._telemetry.calls
    assert (report.status, report.timestamp, report.equity, report.cash) == ("no_prices", ts, 900.0, 1000.0)
    assert report.positions_value == 0.0 and report.positions is summary.positions
    assert (report.trades, report.prices, report.batches, report.total_fees) == ([], {}, [], 0.0)
    assert [t["symbol"] for t in report.recent_trades] == ["OGDC"] and report.initial_cash is None
    m = report.metrics
    assert m.cumulative_pnl == -100.5 and m.sharpe_ratio == 0.0 and m.win_loss_ratio_available is False
    assert client.calls == [] and capsys.readouterr().out == ""
    with pytest.raises(TypeError, match="'status'"):
        engine._publish_snapshot(ts, None)
