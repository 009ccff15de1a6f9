"""Fixtures of the engine tests (test_cyclomat_*.py).

Engines are built in a temporary working directory (the engine writes
user_data/ relative to it) with a log directory inside it, a plain data
service and a strategy stub. Outside components the engine only calls are
replaced by recorders on the engine module's globals, which the engine looks
up at each use.
"""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from support.engine_kit import Strategy


@pytest.fixture
def cyclomat():
    from talvex.trader_core.execution import cyclomat

    return cyclomat


@pytest.fixture
def lines(cyclomat, monkeypatch):
    """The engine's console lines (its log_line global), in order."""
    out = []
    monkeypatch.setattr(cyclomat, "log_line", out.append)
    return out


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("NO_COLOR", raising=False)
    return tmp_path


_DEFAULT = object()


@pytest.fixture
def make_engine(cyclomat, workdir):
    """make_engine(**overrides) -> TradingEngine; config fields may be given as config=EngineConfig(...)
    or as keyword `cfg={...}`."""

    def make(symbols=_DEFAULT, strategy=None, cfg=None, **kwargs):
        config = kwargs.pop("config", None) or cyclomat.EngineConfig(log_dir=workdir / "logs", **(cfg or {}))
        kwargs.setdefault("data_service", object())
        kwargs.setdefault("bot_id", "b1")
        return cyclomat.TradingEngine(["OGDC"] if symbols is _DEFAULT else symbols, strategy or Strategy(),
                                      config=config, **kwargs)

    return make


@pytest.fixture
def bare_engine(cyclomat):
    """An engine object with only the attributes a helper reads (no construction)."""

    def make(**attrs):
        engine = cyclomat.TradingEngine.__new__(cyclomat.TradingEngine)
        base = dict(config=cyclomat.EngineConfig(), symbols=["OGDC", "HBL"], bot_id="b1", _local_tz=None,
                    _session_start=None, _symbol_first_trade_time={}, _symbol_open_price_today={},
                    _today_date=None)
        base.update(attrs)
        engine.__dict__.update(base)
        return engine

    return make


@pytest.fixture
def session_hours(monkeypatch):
    """The exchange session 09:00-15:30 Asia/Karachi for the clock helpers."""
    import talvex.utils.clockkit as clockkit

    settings = SimpleNamespace(timezone="Asia/Karachi", alignment_minutes=15,
                               bourseclock=SimpleNamespace(open_hour=9, open_minute=0, close_hour=15,
                                                           close_minute=30))
    monkeypatch.setattr(clockkit, "settings", settings)
    return settings

