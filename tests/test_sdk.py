"""Template entry points of talvex.sdk, with the Trader facade replaced by a recording stand-in."""

from pathlib import Path

import pytest

import talvex.sdk as sdk

TEMPLATES = ("bollinger_snapback, dual_sma_momentum, macd_crossover, rsi_momentum, sma_momentum, "
             "vwap_reversion")


class FakeTrader:
    made = []

    def __init__(self, strategy, symbols, **kwargs):
        self.strategy, self.symbols, self.kwargs = strategy, symbols, kwargs
        self.calls = []
        FakeTrader.made.append(self)

    def run_backtest(self, **kwargs):
        self.calls.append(("backtest", kwargs))
        return {"ok": True}

    def run_dryrun(self, **kwargs):
        self.calls.append(("dryrun", kwargs))
        return "ignored"


@pytest.fixture
def fake(monkeypatch):
    FakeTrader.made = []
    monkeypatch.setattr(sdk, "Trader", FakeTrader)
    return FakeTrader


def test_normalise_symbols():
    assert sdk._normalise_symbols([" ogdc ", "", None, "   ", "hbl", "OGDC"]) == ["OGDC", "HBL", "OGDC"]
    assert sdk._normalise_symbols(("a",)) == ["A"]
    with pytest.raises(ValueError, match="^At least one symbol must be provided.$"):
        sdk._normalise_symbols(["", "  ", None])
    for bad in ("OGDC", 5, ["OGDC", 3]):
        with pytest.raises(TypeError):
            sdk._normalise_symbols(bad)


def test_resolve_strategy():
    assert sdk._resolve_strategy("  SMA_Momentum ", {"ma_period": 10}).ma_period == 10
    assert sdk._resolve_strategy("rsi_momentum", None).period == 14
    with pytest.raises(ValueError) as err:
        sdk._resolve_strategy("Nope", None)
    assert str(err.value) == f"Strategy 'Nope' is not registered. Available templates: {TEMPLATES}"
    with pytest.raises(ValueError, match="^Invalid configuration for 'sma_momentum': ") as err:
        sdk._resolve_strategy("sma_momentum", {"bogus": 1})
    assert isinstance(err.value.__cause__, TypeError)


def test_resolve_date_range():
    assert sdk._resolve_date_range(("2024-01-01", "2024-02-01"), "x", "y") == ("2024-01-01", "2024-02-01")
    assert sdk._resolve_date_range(None, "2024-01-01", None) == ("2024-01-01", None)
    for start in (None, ""):
        with pytest.raises(ValueError, match="^Start date is required when date_range is not provided.$"):
            sdk._resolve_date_range(None, start, "2024-01-02")


def test_run_backtest(fake):
    result = sdk.run_backtest(" SMA_momentum", symbols=["ogdc"], date_range=("2024-01-01", None), start="x",
                              api_token="t", capital_allocation_pct=25, initial_cash=5, max_positions=3.0)
    assert result == {"ok": True}
    (trader,) = fake.made
    assert trader.symbols == ["OGDC"]
    assert trader.kwargs == {"initial_cash": 5.0, "position_notional": 100000.0, "bot_id": "backtest- SMA_momentum"}
    ((kind, kw),) = trader.calls
    assert kind == "backtest"
    assert kw == {"start": "2024-01-01", "end": "2024-01-01", "api_token": "t", "backend_url": None,
                  "base_url": None, "progress_callback": None, "interval": "1d", "min_lot": 1, "slippage_bps": 0.0,
                  "commission_per_share": 0.0, "commission_pct_notional": 0.0, "allow_short": False,
                  "capital_allocation": 0.25, "max_leverage": None, "max_position_pct": None, "max_positions": 3,
                  "risk_per_trade_pct": None, "min_volume_threshold": None, "skip_illiquid_days": False}


@pytest.mark.parametrize("pct, fraction", [(25, 0.25), (-5, 0.0), (None, None)])
def test_capital_allocation(fake, pct, fraction):
    sdk.run_backtest("sma_momentum", symbols=["A"], start="2024-01-01", capital_allocation_pct=pct)
    assert fake.made[0].calls[0][1]["capital_allocation"] == fraction


def test_run_backtest_order_of_refusals(fake):
    with pytest.raises(ValueError, match="At least one symbol"):
        sdk.run_backtest("nope", symbols=[""], start="2024-01-01")
    with pytest.raises(ValueError, match="Start date is required"):
        sdk.run_backtest("sma_momentum", symbols=["A"])
    assert fake.made == []
    with pytest.raises(TypeError):
        sdk.run_backtest("sma_momentum", ["A"], start="2024-01-01")  # symbols by name only
    with pytest.raises(TypeError, match="min_lot"):
        sdk.run_backtest("sma_momentum", symbols=["A"], start="2024-01-01", min_lot="1")
    # Argument kinds are checked on entry, before the symbols, the template or the dates.
    for name, value in [("config", [1]), ("date_range", "2024-01-01"), ("start", 20240101), ("end", 5)]:
        with pytest.raises(TypeError, match=name):
            sdk.run_backtest("nope", symbols=[""], **{name: value})
    for name, value in [("config", [1]), ("log_dir", 5), ("metrics_path", 5), ("trades_path", 5)]:
        with pytest.raises(TypeError, match=name):
            sdk.start_dryrun("nope", symbols=[""], **{name: value})
    assert fake.made == []


def test_start_dryrun(fake):
    assert sdk.start_dryrun("sma_momentum", symbols=["ogdc", "hbl"], config={"ma_period": 5}, api_token="t",
                            max_cycles=2, metrics_path="m.csv", dashboard=True) is None
    (trader,) = fake.made
    assert trader.strategy.ma_period == 5 and trader.symbols == ["OGDC", "HBL"]
    assert trader.kwargs == {"cycle_minutes": 15, "initial_cash": 1000000.0, "position_notional": 100000.0,
                             "bot_id": "paper-sma_momentum"}
    ((kind, kw),) = trader.calls
    assert kind == "dryrun"
    assert kw == {"api_token": "t", "api_key": None, "account_id": None, "user_id": None, "backend_url": None,
                  "base_url": None, "warm_start": True, "max_cycles": 2, "log_dir": Path("logs"),
                  "metrics_path": "m.csv", "trades_path": None, "detailed_logs": False, "dashboard": True,
                  "dashboard_host": "127.0.0.1", "dashboard_port": 8787, "dashboard_auto_open": True,
                  "dashboard_log_level": "warning"}


def test_start_dryrun_log_dir_and_real_cycle_check(monkeypatch, fake):
    sdk.start_dryrun("sma_momentum", symbols=["A"], log_dir="")
    assert fake.made[0].calls[0][1]["log_dir"] == Path("logs")
    sdk.start_dryrun("sma_momentum", symbols=["A"], log_dir="runs")
    assert fake.made[1].calls[0][1]["log_dir"] == "runs"
    monkeypatch.undo()
    monkeypatch.delenv("TALVEX_ALLOW_FAST_CYCLE", raising=False)
    with pytest.raises(ValueError, match="cycle_minutes=5"):
        sdk.start_dryrun("sma_momentum", symbols=["A"], cycle_minutes=5)
