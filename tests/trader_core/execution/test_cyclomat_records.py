"""Engine module load: exported names, EngineConfig, SignalSnapshot, the TradingEngine class shape and the
two module functions."""

import dataclasses
import inspect
import logging
from datetime import datetime
from pathlib import Path

import pandas as pd
import pytest

ENGINE_CONFIG_DEFAULTS = [
    ("cycle_minutes", 15), ("lookback_days", 2), ("position_notional", 100000.0), ("capital_allocation", None),
    ("min_lot", 1), ("initial_cash", None), ("log_dir", Path("logs")), ("backend_url", None),
    ("backend_endpoint", "/live/metrics"), ("api_token", None), ("account_id", None), ("use_jwt_auth", False),
    ("require_token", False), ("bias_threshold_pct", 0.1), ("use_cache", False), ("verbose_warm_start", False),
    ("record_warm_start_trades", True), ("fast_sleep_seconds", None), ("slippage_bps", 0.0),
    ("commission_per_share", 0.0), ("commission_pct_notional", 0.0015), ("warm_start", False),
    ("reset_account", False), ("user_id", "default"), ("allow_short", False), ("detailed_logs", False),
    ("verbose", False), ("metrics_path", None), ("trades_path", None), ("price_log_threshold_pct", 0.25),
    ("unrealized_log_threshold", 250.0), ("reset_session_metrics_on_warm_start", True), ("local_mode", False),
    ("revaluation_interval", 30), ("allow_immediate_execution", True),
]


def test_exported_names_logger_and_reexport(cyclomat):
    from talvex.trader_core.portfolio.metrics import TradeMetrics

    assert cyclomat.__all__ == ["TradingEngine", "EngineConfig", "TradeMetrics", "SignalSnapshot"]
    assert cyclomat.TradeMetrics is TradeMetrics
    assert cyclomat.logger is logging.getLogger("talvex.trader_core.execution.cyclomat")
    import talvex.trader_core as core

    assert core.TradingEngine is cyclomat.TradingEngine and core.EngineConfig is cyclomat.EngineConfig


def test_engine_config_defaults_and_record_behaviour(cyclomat):
    cfg = cyclomat.EngineConfig()
    assert [(f.name, getattr(cfg, f.name)) for f in dataclasses.fields(cfg)] == ENGINE_CONFIG_DEFAULTS
    assert not cfg.log_dir.is_absolute()
    assert cyclomat.EngineConfig(20) == cyclomat.EngineConfig(cycle_minutes=20) != cfg
    assert "cycle_minutes=15" in repr(cfg)
    cfg.detailed_logs = True  # mutable
    assert dataclasses.replace(cfg, user_id="u").user_id == "u"
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cyclomat.EngineConfig(nope=1)
    # nothing is validated
    assert cyclomat.EngineConfig(cycle_minutes="x", backend_endpoint=None).cycle_minutes == "x"


def test_engine_config_repr_hides_the_token(cyclomat):
    cfg = cyclomat.EngineConfig(api_token="tok-5c2e9a7d41b3f680", user_id="u1")
    assert cfg.api_token == "tok-5c2e9a7d41b3f680"
    shown = repr(cfg)
    assert "5c2e9a" not in shown and "api_token='***'" in shown
    assert shown == repr(dataclasses.replace(cfg, api_token="***")) and shown.startswith("EngineConfig(cycle_minutes=15, ")
    assert "api_token=None" in repr(cyclomat.EngineConfig())
    assert "user_id='u\\ud800'" in repr(cyclomat.EngineConfig(user_id="u\ud800"))


def test_signal_snapshot_fields(cyclomat):
    t = datetime(2026, 3, 2, 10, 0)
    snap = cyclomat.SignalSnapshot("OGDC", None, "HOLD", "NEUTRAL", t, 100.0, 99.5, 0)
    assert [f.name for f in dataclasses.fields(snap)] == [
        "symbol", "side", "strategy_signal", "bias", "generated_at", "signal_price", "vwap", "target_qty", "note",
        "delta_pct", "executed_at", "batch_label"]
    assert (snap.note, snap.delta_pct, snap.executed_at, snap.batch_label) == ("", 0.0, None, None)
    snap.signal_id = 7
    snap.executed_at = t
    assert snap.signal_id == 7 and snap.executed_at == t
    same = cyclomat.SignalSnapshot(symbol="OGDC", side=None, strategy_signal="HOLD", bias="NEUTRAL",
                                   generated_at=t, signal_price=100.0, vwap=99.5, target_qty=0, executed_at=t)
    assert same == snap  # field-wise (the extra attribute is not a field)
    with pytest.raises(TypeError, match="target_qty"):
        cyclomat.SignalSnapshot("OGDC", "BUY", "BUY", "BUY", t, 1.0, 1.0)


def test_trading_engine_class_shape(cyclomat):
    cls = cyclomat.TradingEngine
    assert cls.__bases__ == (object,)
    assert inspect.getdoc(cls) == (
        "Paper trading loop that simulates live trading using 15-minute data batches.\n\n"
        "BACKEND-ONLY: This engine is for backend internal use only.\n"
        "SDK client code should use Talvex client instead.")
    assert (cls.__module__, cls.__qualname__) == ("talvex.trader_core.execution.cyclomat", "TradingEngine")
    members = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    part_a = ["__init__", "_check_color_support", "_build_positions_snapshot", "_refresh_session_baseline",
              "_reset_metrics_snapshot", "_validate_data_source", "_floor_to_cycle", "_format_local_time",
              "_get_symbol_session_start", "_record_symbol_first_trade", "_to_utc_timestamp",
              "_log_daily_first_trades", "_current_trade_count", "_determine_strategy_name", "_build_telemetry",
              "_build_backend_log_hook", "_log_system_event", "_restore_positions_from_account",
              "get_today_first_price", "get_today_first_trade_time", "_sync_initial_portfolio"]
    assert [m for m in members if m in part_a] == part_a  # the class's own order
    params = inspect.signature(cls.__init__).parameters
    assert list(params) == ["self", "symbols", "strategy", "portfolio", "data_service", "config", "bot_id",
                            "telemetry", "in_process_push", "trading_mode"]
    assert all(p.kind is p.KEYWORD_ONLY for p in list(params.values())[3:])
    assert params["bot_id"].default == "default"
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given"):
        cls(["OGDC"], object(), None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'strategy'"):
        cls(["OGDC"])


def test_module_functions(cyclomat):
    frame = cyclomat._empty_intraday_frame()
    assert list(frame.columns) == ["ts", "price", "volume"] and frame.empty
    assert [str(t) for t in frame.dtypes] == ["datetime64[ns]", "float64", "float64"]
    assert cyclomat._empty_intraday_frame() is not frame
    s = pd.Series([1, 2])
    assert cyclomat._as_series(s) is s and cyclomat._as_series(value=[1]) == [1]
    with pytest.raises(TypeError):
        cyclomat._as_series()
    with pytest.raises(TypeError):
        cyclomat._as_series(1, 2)
