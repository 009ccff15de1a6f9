"""Engine batch summaries, bias arbitration, position sizing and signal snapshots."""

from datetime import timedelta
from types import SimpleNamespace

import pandas as pd
import pytest
from support.engine_kit import Recorder, pkt

START, END = pkt(2025, 12, 17, 9, 0), pkt(2025, 12, 17, 9, 15)


def frame(*rows):
    return pd.DataFrame({"ts": pd.to_datetime([pkt(2025, 12, 17, 9, i) for i in range(len(rows))], utc=True),
                         "price": [float(p) for p, _ in rows], "volume": [float(v) for _, v in rows]})


@pytest.fixture
def engine(bare_engine, cyclomat):
    def make(**attrs):
        base = dict(_last_vwap={}, _cycle_delta=timedelta(minutes=15), _session_start=None,
                    _local_tz=None, _paper_logger=None)
        base.update(attrs)
        return bare_engine(**base)

    return make


BASE_KEYS = ["symbol", "window_start", "window_end", "status", "bias", "delta_pct", "total_volume", "trades",
             "vwap", "strategy_signal", "execution_side", "executed_qty", "execution_price", "note", "last_price"]


def test_batch_summary_vwap_drift_and_bias(engine):
    eng = engine()
    s = eng._summarize_batch("OGDC", frame((100, 10), (102, 30)), START, END)
    assert list(s) == BASE_KEYS + ["first_price"]
    assert s == {"symbol": "OGDC", "window_start": START.isoformat(), "window_end": END.isoformat(),
                 "status": "ok", "bias": "BUY", "delta_pct": 2.0, "total_volume": 40.0, "trades": 2,
                 "vwap": 101.5, "strategy_signal": "HOLD", "execution_side": "HOLD", "executed_qty": 0,
                 "execution_price": None, "note": "", "last_price": 102.0, "first_price": 100.0}
    assert eng._last_vwap == {"OGDC": 101.5}
    # the next summary drifts against the previous VWAP
    down = eng._summarize_batch("OGDC", frame((101.4, 1)), START, END)
    assert down["delta_pct"] == pytest.approx(-0.0985222) and down["bias"] == "NEUTRAL"
    eng._last_vwap["OGDC"] = 101.5
    up = eng._summarize_batch("OGDC", frame((101.6, 1)), START, END)
    assert up["delta_pct"] == pytest.approx(0.0985222) and up["bias"] == "NEUTRAL"


@pytest.mark.parametrize("rows, prev, expected", [
    ([(100, 0), (99, 0)], None, dict(vwap=99.0, total_volume=0.0, delta_pct=-1.0, bias="SELL")),
    ([(100, 5), (110, 5)], 0.0, dict(vwap=105.0, delta_pct=10.0, bias="BUY")),  # a stored 0.0 counts as absent
    ([(0, 5), (10, 5)], None, dict(delta_pct=0.0, bias="NEUTRAL")),
    ([(100, 1), (100.1, 0)], None, dict(delta_pct=pytest.approx(0.1), bias="NEUTRAL")),  # threshold: neutral
])
def test_batch_summary_edges(engine, rows, prev, expected):
    eng = engine(_last_vwap={} if prev is None else {"OGDC": prev})
    s = eng._summarize_batch("OGDC", frame(*rows), START, END)
    for key, value in expected.items():
        assert s[key] == value, key


def test_batch_summary_at_exact_threshold_is_neutral(engine, cyclomat):
    eng = engine(config=cyclomat.EngineConfig(bias_threshold_pct=2.0))
    assert eng._summarize_batch("OGDC", frame((100, 1), (102, 1)), START, END)["bias"] == "NEUTRAL"
    eng = engine(config=cyclomat.EngineConfig(bias_threshold_pct=2.0))
    assert eng._summarize_batch("OGDC", frame((100, 1), (98, 1)), START, END)["bias"] == "NEUTRAL"


def test_empty_summaries(engine):
    eng = engine(_last_vwap={"OGDC": 5.0})
    empty = eng._summarize_batch("OGDC", frame(), START, END)
    assert list(empty) == BASE_KEYS and empty["status"] == "no_trades" and empty["note"] == ""
    assert eng._last_vwap == {"OGDC": 5.0}
    none = eng._summarize_empty_batch("OGDC", START, END)
    assert list(none) == BASE_KEYS
    assert (none["status"], none["note"], none["vwap"], none["window_end"]) == (
        "no_data", "no trades in window", None, END.isoformat())
    with pytest.raises(KeyError):
        eng._summarize_batch("OGDC", pd.DataFrame({"price": [1.0]}), START, END)


def test_batch_summary_reads_object_and_integer_columns(engine):
    df = pd.DataFrame({"price": pd.Series([100, 102], dtype=object), "volume": [10, 30]})
    s = engine()._summarize_batch("OGDC", df, START, END)
    assert (s["vwap"], s["total_volume"], s["first_price"]) == (101.5, 40.0, 100.0)
    assert type(s["total_volume"]) is float


@pytest.mark.parametrize("bias, volume, signal, side, note", [
    ("NEUTRAL", 10, "BUY", "BUY", "strategy-driven trade"),
    ("NEUTRAL", 10, "SELL", "SELL", "strategy-driven trade"),
    ("NEUTRAL", 10, "HOLD", None, "neutral bias"),
    (None, 10, "buy", None, "neutral bias"),
    ("BUY", 10, "HOLD", "BUY", "bias-driven trade"),
    ("BUY", 10, "SELL", "BUY", "bias overrode strategy (SELL)"),
    ("SELL", 10, "SELL", "SELL", "bias aligned with strategy"),
    ("SELL", 10, "buy", "SELL", "bias overrode strategy (buy)"),
    ("BUY", 0.0, "BUY", None, "zero volume"),
    ("BUY", None, "BUY", None, "zero volume"),
])
def test_decide_execution(engine, bias, volume, signal, side, note):
    summary = {}
    if bias is not None:
        summary["bias"] = bias
    if volume is not None:
        summary["total_volume"] = volume
    assert engine()._decide_execution(summary, signal) == side
    assert summary["note"] == note


def test_decide_execution_refuses_non_text(engine):
    with pytest.raises(TypeError, match="'signal'"):
        engine()._decide_execution({"total_volume": 1}, None)


@pytest.mark.parametrize("cfg, price, equity, qty", [
    ({}, 101.5, None, 985),
    ({"min_lot": 100}, 101.5, None, 900),
    ({"min_lot": 1000}, 101.5, None, 1000),
    ({"min_lot": 10, "position_notional": 0.0}, 101.5, None, 10),
    ({"min_lot": 0}, 101.5, None, 985),
    ({"min_lot": -5}, 101.5, None, 985),
    ({"capital_allocation": 0.5}, 250.0, 1_000_000, 2000),
    ({"position_notional": 1.0}, 0.0, None, 1_000_000),  # price raised to 1e-6
    ({"position_notional": -500.0}, 10.0, None, 1),
])
def test_position_size(engine, cyclomat, cfg, price, equity, qty):
    portfolio = Recorder(get_summary=SimpleNamespace(equity=equity))
    eng = engine(config=cyclomat.EngineConfig(**cfg), portfolio=portfolio)
    result = eng._position_size_for(price)
    assert result == qty and type(result) is int
    assert len(portfolio.calls) == (1 if equity is not None else 0)


def test_position_size_errors(engine, cyclomat):
    with pytest.raises(TypeError):
        engine()._position_size_for("100")
    with pytest.raises((ValueError, OverflowError)):
        engine(config=cyclomat.EngineConfig(position_notional=float("nan")))._position_size_for(10.0)


class Strategy:
    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def generate_signal(self, symbol, df):
        self.calls.append((symbol, df))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def test_snapshot_built_from_strategy_and_bias(engine, cyclomat):
    strategy = Strategy("HOLD")
    eng = engine(strategy=strategy, _local_tz=pkt(2025, 1, 1).tzinfo)
    df = frame((100, 10), (102, 30))
    snapshot, summary = eng._build_signal_snapshot("OGDC", df, END)
    assert strategy.calls[0][1] is df and len(strategy.calls) == 1
    assert snapshot == cyclomat.SignalSnapshot(
        symbol="OGDC", side="BUY", strategy_signal="HOLD", bias="BUY", generated_at=END, signal_price=102.0,
        vwap=101.5, target_qty=980, note="bias-driven trade", delta_pct=2.0, batch_label="09:15 PKT")
    assert summary["window_start"] == (END - timedelta(minutes=15)).isoformat()
    assert (summary["strategy_signal"], summary["execution_side"], summary["target_qty"],
            summary["signal_price"]) == ("HOLD", "BUY", 980, 102.0)


def test_snapshot_uses_session_start_and_neutral_hold(engine):
    eng = engine(strategy=Strategy("HOLD"), _session_start=START)
    snapshot, summary = eng._build_signal_snapshot("OGDC", frame((100, 1), (100, 1)), END)
    assert snapshot is None
    assert (summary["window_start"], summary["note"], summary["execution_side"]) == (
        START.isoformat(), "neutral bias", "HOLD")


def test_snapshot_of_empty_frame_and_strategy_errors(engine, cyclomat, monkeypatch):
    strategy = Strategy("BUY")
    paper = Recorder()
    eng = engine(strategy=strategy, _session_start=START, _paper_logger=paper)
    snapshot, summary = eng._build_signal_snapshot("OGDC", frame(), END)
    assert snapshot is None and strategy.calls == []
    assert summary["status"] == "no_data" and summary["window_start"] == (END - timedelta(minutes=15)).isoformat()

    strategy.answer = RuntimeError("boom")
    lines = []
    monkeypatch.setattr(cyclomat, "log_line", lines.append)
    snapshot, summary = eng._build_signal_snapshot("OGDC", frame((100, 1)), END)
    assert snapshot is None and lines == ["Strategy error for OGDC: boom"]
    assert (summary["note"], summary["execution_side"], summary["strategy_signal"]) == (
        "strategy_error", "HOLD", "HOLD")
    assert paper.calls == [("log_system", (), {"event": "strategy_error", "message": "Strategy error for OGDC: boom",
                                               "level": "error", "context": {"symbol": "OGDC"}})]
    # the run's tally: the empty frame asked the strategy nothing
    assert (eng.strategy_evaluations, eng.strategy_errors, eng.first_strategy_error) == (
        1, 1, "Strategy error for OGDC: boom")

    strategy.answer = 1
    with pytest.raises(TypeError):
        eng._build_signal_snapshot("OGDC", frame((100, 1)), END)
    strategy.answer = "SELL"
    eng._build_signal_snapshot("HBL", frame((100, 1)), END)
    assert (eng.strategy_evaluations, eng.strategy_errors, eng.first_strategy_error) == (
        3, 1, "Strategy error for OGDC: boom")


def test_snapshot_vwap_falls_back_to_signal_price(engine, cyclomat):
    eng = engine(strategy=Strategy("SELL"))
    eng._summarize_batch = lambda *a: {"bias": "NEUTRAL", "total_volume": 5.0, "vwap": 0}
    snapshot, _ = eng._build_signal_snapshot("OGDC", frame((100, 1), (90, 1)), END)
    assert (snapshot.side, snapshot.vwap, snapshot.signal_price, snapshot.delta_pct, snapshot.note) == (
        "SELL", 90.0, 90.0, 0.0, "strategy-driven trade")


def test_signals_equal(cyclomat):
    eq = cyclomat.TradingEngine._signals_equal
    a = cyclomat.SignalSnapshot(symbol="A", side="BUY", strategy_signal="BUY", bias="BUY", generated_at=END,
                                signal_price=1.0, vwap=1.0, target_qty=10, note="x")
    from dataclasses import replace
    assert eq(a, replace(a, signal_price=2.0, vwap=3.0, note="y", bias="SELL", batch_label="z"))
    assert not eq(a, replace(a, target_qty=11))
    assert not eq(a, replace(a, side="SELL"))
    assert not eq(a, replace(a, strategy_signal="HOLD"))
