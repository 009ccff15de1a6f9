"""Paper-account restore into the ledger, the first portfolio sync and the first-trade getters."""

import pandas as pd
import pytest
from support.engine_kit import Recorder, pkt
from talvex.trader_core.portfolio.service import PortfolioService


@pytest.fixture
def ledger(tmp_path):
    svc = PortfolioService(initial_cash=10000.0, db_url=f"sqlite:///{tmp_path / 'ledger.db'}")
    yield svc
    svc.close()


def positions_of(svc):
    return {p["symbol"]: (p["qty"], p["avg_cost"]) for p in svc.get_summary().positions}


def test_restore_into_a_fresh_ledger_and_again(bare_engine, ledger, capsys):
    engine = bare_engine(portfolio=ledger)
    engine._restore_positions_from_account({"OGDC": {"qty": 100, "avg_cost": 95.5}, "HBL": {"qty": 0},
                                            "PSO": {"qty": 7.9, "avg_cost": "12"}})
    assert capsys.readouterr().out == ("Restored position: OGDC x 100 @ 95.50\n"
                                       "Restored position: PSO x 7 @ 12.00\n"
                                       "Restored 3 positions from account state\n")
    assert positions_of(ledger) == {"OGDC": (100, 95.5), "PSO": (7, 12.0)}
    assert ledger.get_summary().cash == 10000.0  # cash untouched

    engine._restore_positions_from_account({"OGDC": {"qty": 50, "avg_cost": 90}})
    assert capsys.readouterr().out == ("Updated position: OGDC x 50 @ 90.00\n"
                                       "Restored 1 positions from account state\n")
    assert positions_of(ledger)["OGDC"] == (50, 90.0)

    engine._restore_positions_from_account({})
    assert capsys.readouterr().out == ""


class Positions(dict):
    pass


def test_restore_refusals_commit_nothing(bare_engine, ledger, capsys):
    engine = bare_engine(portfolio=ledger)
    for bad in (None, [], Positions(A={"qty": 1})):
        with pytest.raises(TypeError, match="'positions'"):
            engine._restore_positions_from_account(bad)
    with pytest.raises(AttributeError):
        engine._restore_positions_from_account({"OGDC": {"qty": 5, "avg_cost": 1.0}, "HBL": 3})
    with pytest.raises(ValueError):
        engine._restore_positions_from_account({"OGDC": {"qty": 5}, "HBL": {"qty": "many"}})
    assert positions_of(ledger) == {}


def test_first_price_and_time_getters(bare_engine):
    t = pkt(2026, 3, 2, 9, 31)
    engine = bare_engine(_symbol_open_price_today={"OGDC": 101, "BAD": "x"}, _symbol_first_trade_time={"OGDC": t})
    assert engine.get_today_first_price("OGDC") == 101.0 and type(engine.get_today_first_price("OGDC")) is float
    assert engine.get_today_first_price("HBL") is None
    assert engine.get_today_first_trade_time("OGDC") is t and engine.get_today_first_trade_time("ogdc") is None
    with pytest.raises(TypeError):
        engine.get_today_first_price("BAD")
    for getter in (engine.get_today_first_price, engine.get_today_first_trade_time):
        with pytest.raises(TypeError, match="'symbol'"):
            getter(None)


@pytest.fixture
def sync_engine(bare_engine, ledger, cyclomat, monkeypatch):
    monkeypatch.setattr(cyclomat, "now_tz", lambda: pkt(2026, 3, 2, 10, 0))

    def make(positions, **attrs):
        engine = bare_engine(portfolio=ledger, _telemetry=Recorder(), _intraday_cache={}, _last_seen_price={})
        if positions:
            engine._restore_positions_from_account(positions)
        engine.__dict__.update(attrs)
        return engine

    return make


def test_first_sync_publishes_one_running_report(sync_engine, cyclomat, ledger, capsys):
    engine = sync_engine({"OGDC": {"qty": 10, "avg_cost": 100.0}, "HBL": {"qty": 5, "avg_cost": 50.0},
                          "PSO": {"qty": 4, "avg_cost": 20.0}, "MCB": {"qty": 2, "avg_cost": 0.0}})
    engine._intraday_cache = {"OGDC": pd.DataFrame({"price": [101.0, 102.0], "close": [103.0, 104.0]}),
                              "HBL": pd.DataFrame({"price": [55.0, 56.0]}),
                              "PSO": cyclomat._empty_intraday_frame()}
    engine._last_seen_price = {"PSO": 21.0, "HBL": 99.0}
    capsys.readouterr()
    assert engine._sync_initial_portfolio() is None

    [(name, (report,), _)] = engine._telemetry.calls
    assert name == "publish" and isinstance(report, cyclomat.CycleReport)
    assert report.prices == {"OGDC": 104.0, "HBL": 56.0, "PSO": 21.0}  # MCB has no positive price at all
    assert (report.bot_id, report.timestamp, report.status) == ("b1", pkt(2026, 3, 2, 10, 0), "running")
    value = 10 * 104.0 + 5 * 56.0 + 4 * 21.0 + 2 * 0.0
    assert report.positions_value == value and report.cash == 10000.0 and report.equity == 10000.0 + value
    assert sorted(r["symbol"] for r in report.positions) == ["HBL", "MCB", "OGDC", "PSO"]
    assert (report.trades, report.batches) == ([], [])
    m = report.metrics
    assert isinstance(m, cyclomat.TradeMetrics) and m.total_return_pct == 0.0 and m.cumulative_pnl == 0.0
    assert (report.total_fees, report.recent_trades, report.initial_cash) == (0.0, [], None)  # not given
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"✅ Synced initial portfolio to backend: 4 position(s), equity Rs. {10000.0 + value:,.2f}"
    assert out[1].startswith("   Positions: ") and "OGDC x 10" in out[1] and out[1].count(" x ") == 4
    # the ledger was revalued at those prices
    assert {p["symbol"]: p["market_price"] for p in ledger.get_summary().positions}["OGDC"] == 104.0


def test_first_sync_falls_back_to_average_cost(sync_engine, capsys):
    engine = sync_engine({"OGDC": {"qty": 10, "avg_cost": 100.0}, "SHORT": {"qty": -3, "avg_cost": 10.0}},
                         _last_seen_price={"OGDC": 0.0})
    capsys.readouterr()
    engine._sync_initial_portfolio()
    [(_, (report,), _)] = engine._telemetry.calls
    assert report.prices == {"OGDC": 100.0, "SHORT": 10.0}
    # the short position has a price but no row; equity counts long positions only
    assert [r["symbol"] for r in report.positions] == ["OGDC"] and report.positions_value == 1000.0
    assert report.equity == report.cash + 1000.0


def test_first_sync_without_any_price(sync_engine, capsys):
    engine = sync_engine({"OGDC": {"qty": 10, "avg_cost": 0.0}})
    capsys.readouterr()
    engine._sync_initial_portfolio()
    assert engine._telemetry.calls == []
    assert capsys.readouterr().out == ("⚠️ No market prices available for initial sync, using avg_cost\n"
                                       "⚠️ No prices available for initial portfolio sync, will sync on first cycle\n")


@pytest.mark.parametrize("telemetry", [None, Recorder(), object()])
def test_first_sync_does_nothing_without_sink_or_positions(sync_engine, capsys, telemetry):
    positions = {} if isinstance(telemetry, Recorder) else {"OGDC": {"qty": 10, "avg_cost": 1.0}}
    engine = sync_engine(positions, _telemetry=telemetry)
    capsys.readouterr()
    engine._sync_initial_portfolio()
    assert capsys.readouterr().out == ""
    assert not getattr(telemetry, "calls", [])


def test_first_sync_failure_is_printed_not_raised(sync_engine, capsys):
    engine = sync_engine({"OGDC": {"qty": 10, "avg_cost": 100.0}},
                         _telemetry=Recorder(publish=ConnectionError("sink down")))
    capsys.readouterr()
    assert engine._sync_initial_portfolio() is None
    captured = capsys.readouterr()
    assert captured.out == "⚠️ Failed to sync initial portfolio: sink down\n"
    assert "Traceback" in captured.err and "ConnectionError: sink down" in captured.err
