"""Engine state helpers: positions snapshot, session and metrics baselines, trade count, data-source rule."""

import logging
from types import SimpleNamespace

import pytest
from support.engine_kit import Recorder


def summary(**kw):
    base = dict(cash=1000.0, equity=1500.0, unrealized_pnl=25.0, realized_pnl=-5.0, positions=[])
    base.update(kw)
    return SimpleNamespace(**base)


@pytest.mark.parametrize("positions, prices, expected", [
    ([], None, ([], 0.0, 0.0)),
    ([{"symbol": "A", "qty": 0, "avg_cost": 1.0}, {"symbol": "B", "qty": -5, "avg_cost": 2.0}, {"symbol": "C"}],
     {"A": 9.0}, ([], 0.0, 0.0)),
    ([{"symbol": "OGDC", "qty": 10, "avg_cost": 100.0}], {"OGDC": 105.0},
     ([{"symbol": "OGDC", "qty": 10, "avg_cost": 100.0, "current_price": 105.0, "market_value": 1050.0,
        "unrealized_pnl": 50.0}], 1050.0, 50.0)),
    # no price: valued at the average cost; an empty price map is no prices
    ([{"symbol": "HBL", "qty": 3, "avg_cost": 20}], {}, (
        [{"symbol": "HBL", "qty": 3, "avg_cost": 20.0, "current_price": 20.0, "market_value": 60.0,
          "unrealized_pnl": 0.0}], 60.0, 0.0)),
    ([{"symbol": "X", "qty": 2}, {"symbol": "Y", "qty": 1.5, "avg_cost": "4"}], {"X": 3, "Y": 5.0}, (
        [{"symbol": "X", "qty": 2, "avg_cost": 0.0, "current_price": 3.0, "market_value": 6.0, "unrealized_pnl": 6.0},
         {"symbol": "Y", "qty": 1.5, "avg_cost": 4.0, "current_price": 5.0, "market_value": 7.5,
          "unrealized_pnl": 1.5}], 13.5, 7.5)),
])
def test_positions_snapshot(bare_engine, positions, prices, expected):
    result = bare_engine()._build_positions_snapshot(positions, prices)
    assert result == expected
    rows, total, unrealized = result
    assert type(total) is float and type(unrealized) is float
    assert [type(r["qty"]) for r in rows] == [type(p["qty"]) for p in positions if p.get("qty", 0) > 0]
    assert [list(r) for r in rows] == [["symbol", "qty", "avg_cost", "current_price", "market_value",
                                        "unrealized_pnl"]] * len(rows)


class Positions(list):
    pass


class Prices(dict):
    pass


def test_positions_snapshot_errors(bare_engine):
    engine = bare_engine()
    for bad in (None, (), Positions()):
        with pytest.raises(TypeError, match="'summary_positions'"):
            engine._build_positions_snapshot(bad)
    with pytest.raises(TypeError, match="'prices'"):
        engine._build_positions_snapshot([], Prices())
    with pytest.raises(KeyError):
        engine._build_positions_snapshot([{"qty": 1}])
    with pytest.raises(ValueError):
        engine._build_positions_snapshot([{"symbol": "A", "qty": 1, "avg_cost": 1.0}], {"A": "n/a"})
    with pytest.raises(TypeError):
        engine._build_positions_snapshot([{"symbol": "A", "qty": "1"}])


@pytest.mark.parametrize("reset", [True, False])
def test_session_baseline(bare_engine, cyclomat, reset):
    ledger = Recorder(get_summary=summary(equity=2000, cash=1200, unrealized_pnl=3, realized_pnl=4))
    paper = Recorder()
    old = {"equity": 1.0}
    engine = bare_engine(portfolio=ledger, _paper_logger=paper, _session_start_equity=0.0, _metrics_baseline=old,
                         config=cyclomat.EngineConfig(reset_session_metrics_on_warm_start=reset))
    assert engine._refresh_session_baseline() is None
    assert engine._session_start_equity == 2000.0 and type(engine._session_start_equity) is float
    if reset:
        assert engine._metrics_baseline == {"equity": 2000.0, "cash": 1200.0, "unrealized_pnl": 3.0,
                                            "realized_pnl": 4.0}
        assert paper.calls == [("log_system", (), {"event": "session_metrics_reset",
                                                   "message": "Session metrics reset at warm start",
                                                   "level": "info", "context": None})]
    else:
        assert engine._metrics_baseline is old and paper.calls == []


def test_metrics_snapshot_is_a_new_dict(bare_engine):
    engine = bare_engine()
    s = summary()
    engine._reset_metrics_snapshot(s)
    first = engine._metrics_baseline
    engine._reset_metrics_snapshot(s)
    assert first == engine._metrics_baseline and first is not engine._metrics_baseline
    assert list(first) == ["equity", "cash", "unrealized_pnl", "realized_pnl"]


def test_current_trade_count(bare_engine):
    ledger = Recorder(get_trades=lambda limit: [{}] * 3)
    assert bare_engine(portfolio=ledger)._current_trade_count() == 3
    assert ledger.calls == [("get_trades", (), {"limit": 10000})]
    assert bare_engine(portfolio=Recorder(get_trades=RuntimeError("db gone")))._current_trade_count() == 0


@pytest.fixture
def provider_cls(cyclomat):
    class Provider(cyclomat.WebSocketStreamProvider):
        def __init__(self, **attrs):
            self.__dict__.update(attrs)

    return Provider


def test_data_source_rule_in_live_mode(bare_engine, cyclomat, provider_cls, capsys, caplog):
    mode = cyclomat.sourcegate.TradingMode
    ok_line = "✅ Data source validation passed: WebSocket-only mode confirmed\n"

    engine = bare_engine(_using_websocket=True, _trading_mode=mode.LIVE, service=provider_cls(mode=mode.WARM_START))
    with caplog.at_level(logging.WARNING, logger="talvex.trader_core.execution.cyclomat"):
        assert engine._validate_data_source() is None
    assert [r.getMessage() for r in caplog.records] == [
        "WebSocketStreamProvider mode is warm_start, but engine is in LIVE mode. This may cause issues."]
    assert capsys.readouterr().out == ok_line
    caplog.clear()

    engine.service = provider_cls()  # no `mode`
    engine._validate_data_source()
    assert capsys.readouterr().out == ok_line and caplog.records == []

    engine.service = object()  # replaced after construction
    with pytest.raises(RuntimeError) as err:
        engine._validate_data_source()
    assert str(err.value) == ("ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider, but got object. "
                              "LIVE mode must use WebSocket-only data source.")

    engine = bare_engine(_using_websocket=False, _trading_mode=mode.LIVE, service=object())
    with pytest.raises(RuntimeError) as err:
        engine._validate_data_source()
    assert str(err.value) == (
        "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but WebSocketStreamProvider is not "
        "being used. LIVE mode cannot use REST-based data sources.")


@pytest.mark.parametrize("mode_name, streaming", [("WARM_START", True), ("BACKTEST", False), (None, False),
                                                  (None, True), ("live-text", False)])
def test_data_source_rule_other_modes_pass_silently(bare_engine, cyclomat, provider_cls, capsys, mode_name,
                                                    streaming):
    mode = {"WARM_START": cyclomat.sourcegate.TradingMode.WARM_START,
            "BACKTEST": cyclomat.sourcegate.TradingMode.BACKTEST, None: None, "live-text": "live"}[mode_name]
    engine = bare_engine(_using_websocket=streaming, _trading_mode=mode,
                         service=provider_cls() if streaming else object())
    assert engine._validate_data_source() is None
    assert capsys.readouterr().out == ""
