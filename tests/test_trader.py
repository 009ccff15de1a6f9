"""Trader facade: construction, strategy resolution, paper run, backtest and live handle.

The engine, the stream provider, the dashboard and the backtest engine are replaced by
recording stand-ins: what is checked here is what the facade itself decides and passes on.
"""

import asyncio
import hashlib
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import talvex.auth
import talvex.dashboard.runtime
import talvex.trader as trader_mod
from talvex.data.sourcegate import TradingMode
from talvex.strategy import Strategy
from talvex.trader import LiveTraderHandle, Trader
from talvex.trader_core.strategies.base import BaseStrategy


# ---------------------------------------------------------------- stand-ins


class UserStrategy(Strategy):
    def __init__(self, symbols=None, fail_start=False, fail_end=False):
        super().__init__(symbols=symbols)
        self.calls = []
        self.fail_start, self.fail_end = fail_start, fail_end

    def on_start(self):
        self.calls.append("start")
        if self.fail_start:
            raise RuntimeError("start failed")

    def on_end(self):
        self.calls.append("end")
        if self.fail_end:
            raise RuntimeError("end failed")

    def on_data(self, data):
        pass


class EngineOnly(BaseStrategy):
    def generate_signal(self, symbol, frame):
        return "HOLD"


class FakeProvider:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


class FakeEngine:
    instances = []
    run_effect = None  # an exception to raise from run_forever
    stop_effect = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.portfolio = object()
        self.metrics_history = []
        self.stops = 0
        self.run_calls = []
        FakeEngine.instances.append(self)

    async def run_forever(self, max_cycles=None):
        self.run_calls.append(max_cycles)
        self.metrics_history.append({"cycle": 1})
        if FakeEngine.run_effect is not None:
            raise FakeEngine.run_effect

    def stop(self):
        self.stops += 1
        if FakeEngine.stop_effect is not None:
            raise FakeEngine.stop_effect


class FakeDashboard:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.events = []
        FakeDashboard.made.append(self)

    def mark_owned(self, flag):
        self.events.append(("owned", flag))

    def start(self, auto_open):
        self.events.append(("start", auto_open))

    def publish(self, payload):
        pass

    def close(self):
        self.events.append(("close",))
        if getattr(self, "close_effect", None):
            raise self.close_effect


@pytest.fixture
def env(monkeypatch, tmp_path):
    """Fakes in place of the engine, provider and dashboard; settings without a backend."""
    FakeEngine.instances = []
    FakeEngine.run_effect = FakeEngine.stop_effect = None
    FakeDashboard.made = []
    monkeypatch.setattr(trader_mod, "TradingEngine", FakeEngine)
    monkeypatch.setattr(trader_mod, "WebSocketStreamProvider", FakeProvider)
    monkeypatch.setattr(talvex.dashboard.runtime, "DashboardHandle", FakeDashboard)
    settings = types.SimpleNamespace(alignment_minutes=15, backend_url=None)
    monkeypatch.setattr(trader_mod, "settings", settings)
    token_calls = []

    def require_token(api_token=None, backend_url=None):
        token_calls.append((api_token, backend_url))
        return "validated-" + (api_token or "")

    monkeypatch.setattr(talvex.auth, "require_token", require_token)
    monkeypatch.delenv("TALVEX_ALLOW_FAST_CYCLE", raising=False)
    monkeypatch.delenv("TALVEX_ACCOUNT_SALT", raising=False)
    monkeypatch.chdir(tmp_path)
    return types.SimpleNamespace(settings=settings, token_calls=token_calls)


def config_of(engine):
    return engine.kwargs["config"]


# ---------------------------------------------------------------- construction


def test_construction_keeps_symbols_and_settings(env):
    t = Trader(EngineOnly(), ["ogdc", "Hubc ", "OGDC"], cycle_minutes=30.9, initial_cash=5, bot_id="b1", note="x")
    assert t.symbols == ["OGDC", "HUBC ", "OGDC"]
    assert t.bot_id == "b1"
    assert t._config == {"cycle_minutes": 30, "initial_cash": 5.0, "position_notional": 100000.0, "note": "x"}
    assert t._adapter is None and t._strategy_instance is None and t._engine is None
    assert t._backtest_engine is None and t._dashboard_handle is None
    assert t.get_metrics() is None
    t.stop()  # nothing to stop


@pytest.mark.parametrize(
    "args, kwargs, word",
    [
        (("sma_momentum", ("OGDC",)), {}, "symbols"),
        (("sma_momentum", ["OGDC"], 15), {}, "positional"),
        (("sma_momentum", ["OGDC"]), {"cycle_minutes": "15"}, "cycle_minutes"),
        (("sma_momentum", ["OGDC"]), {"initial_cash": "1"}, "initial_cash"),
        (("sma_momentum", ["OGDC"]), {"bot_id": 3}, "bot_id"),
        (("sma_momentum", ["OGDC"]), {"position_notional": None}, "position_notional"),
    ],
)
def test_construction_refuses_wrong_types(env, args, kwargs, word):
    with pytest.raises(TypeError, match=word):
        Trader(*args, **kwargs)


def test_strategy_kinds(env):
    user = UserStrategy(symbols=["OGDC"])
    t = Trader(user, ["OGDC"])
    assert t._strategy_instance is user and t._strategy is t._adapter
    assert t._adapter.user_strategy is user and user.calls == ["start"]

    t = Trader(UserStrategy, ["ogdc"])
    assert t._strategy_instance.symbols == ["OGDC"]

    engine_strategy = EngineOnly()
    assert Trader(engine_strategy, ["OGDC"])._strategy is engine_strategy

    t = Trader("sma_momentum", ["OGDC"])
    assert type(t._strategy).__name__ == "SMAMomentumStrategy" and t._adapter is None

    for bad in (EngineOnly, 3):
        with pytest.raises(ValueError, match=r"^Invalid strategy type: <class '(type|int)'>"):
            Trader(bad, ["OGDC"])


def test_on_start_error_is_swallowed(env):
    user = UserStrategy(fail_start=True)
    t = Trader(user, ["OGDC"])
    assert t._strategy_instance is user and t._adapter is not None and "cycle_minutes" in t._config


@pytest.mark.parametrize(
    "alignment, flag, cycle, ok",
    [
        (15, None, 15, True),
        (15, None, 30, True),
        (15, None, 14, False),
        (15, "TRUE", 1, True),
        (15, "Yes", 1, True),
        (15, "1", 1, True),
        (15, "on", 1, False),
        (15, "2", 1, False),
        (15, " 1", 1, False),
        (0, None, 1, True),
        (0, None, 0, False),
        (15, "1", 0, False),  # even fast cycles last a minute
        (None, None, 14, False),  # no alignment setting: 15
    ],
)
def test_cycle_check(env, monkeypatch, alignment, flag, cycle, ok):
    if alignment is None:
        del env.settings.alignment_minutes
    else:
        env.settings.alignment_minutes = alignment
    if flag is not None:
        monkeypatch.setenv("TALVEX_ALLOW_FAST_CYCLE", flag)
    loaded = []
    monkeypatch.setattr(trader_mod, "load_strategy", lambda *a, **k: loaded.append(a) or EngineOnly())
    if ok:
        Trader("anything", ["OGDC"], cycle_minutes=cycle)
    else:
        with pytest.raises(ValueError, match="cycle_minutes="):
            Trader("anything", ["OGDC"], cycle_minutes=cycle)
        assert loaded == []


def test_cycle_message(env):
    with pytest.raises(ValueError) as err:
        Trader("sma_momentum", ["OGDC"], cycle_minutes=14)
    assert str(err.value) == (
        "cycle_minutes=14 is shorter than the PSX bar interval (15m). Set TALVEX_ALLOW_FAST_CYCLE=1 if you "
        "really need sub-interval testing."
    )


# ---------------------------------------------------------------- paper run


def test_local_run(env):
    user = UserStrategy()
    t = Trader(user, ["ogdc"], bot_id="b1", cycle_minutes=15)
    assert t.run_dryrun(max_cycles=3.7) is None
    (engine,) = FakeEngine.instances
    cfg = config_of(engine)
    assert (cfg.local_mode, cfg.api_token, cfg.require_token, cfg.account_id, cfg.use_jwt_auth) == (
        True, None, False, None, False)
    assert cfg.backend_url is None and cfg.user_id == "local-user" and cfg.cycle_minutes == 15
    assert cfg.log_dir == Path("logs")
    assert env.token_calls == []
    assert engine.run_calls == [3] and engine.stops == 1
    assert engine.kwargs["symbols"] == ["OGDC"] and engine.kwargs["strategy"] is t._adapter
    assert engine.kwargs["in_process_push"] is None and engine.kwargs["trading_mode"] is TradingMode.LIVE
    provider = engine.kwargs["data_service"]
    assert provider.kwargs == {"symbols": ["OGDC"], "interval_minutes": 15, "token": None, "mode": TradingMode.LIVE}
    assert t._adapter.portfolio_service is engine.portfolio
    assert user.calls == ["start", "end"]
    assert t.get_metrics() == {"cycle": 1}


def test_credential_without_url_uses_settings(env):
    env.settings.backend_url = "http://backend:8000//"
    t = Trader(EngineOnly(), ["OGDC"], bot_id="b1")
    t.run_dryrun(api_key="", api_token="tok")
    cfg = config_of(FakeEngine.instances[0])
    assert env.token_calls == [("tok", "http://backend:8000")]
    assert cfg.api_token == "validated-tok" and cfg.require_token and not cfg.local_mode
    expected = hashlib.sha1(b"b1:validated-tok:").hexdigest()[:16]
    assert cfg.user_id == expected


@pytest.mark.parametrize(
    "base_url, backend_url, used",
    [
        (" http://a/ ", "http://b", "http://a/"),
        ("   ", "http://b", "http://b"),  # a blank URL counts as not given
        (None, " http://b ", "http://b"),
    ],
)
def test_given_url_wins_over_settings(env, base_url, backend_url, used):
    env.settings.backend_url = "http://settings"
    Trader(EngineOnly(), ["OGDC"]).run_dryrun(api_token="t", base_url=base_url, backend_url=backend_url)
    assert env.token_calls == [("t", used)]


def test_credential_without_any_url_is_local(env):
    env.settings.backend_url = ""
    Trader(EngineOnly(), ["OGDC"]).run_dryrun(api_token="t")
    cfg = config_of(FakeEngine.instances[0])
    assert env.token_calls == [] and cfg.local_mode and cfg.backend_url is None


def test_user_id_salt_and_given(env, monkeypatch):
    env.settings.backend_url = "http://b"
    t = Trader(EngineOnly(), ["OGDC"], bot_id="b1")
    first = t._compute_user_id("tok")
    monkeypatch.setenv("TALVEX_ACCOUNT_SALT", "pepper")
    assert t._compute_user_id("tok") == hashlib.sha1(b"b1:tok:pepper").hexdigest()[:16] != first
    with pytest.raises(TypeError):
        t._compute_user_id(None)
    t.run_dryrun(api_token="tok", user_id="me")
    assert config_of(FakeEngine.instances[0]).user_id == "me"


def test_account_scoped_run(env):
    env.settings.backend_url = "http://b"
    t = Trader(EngineOnly(), ["OGDC"], bot_id="b1")
    with pytest.raises(ValueError, match="^api_key is required for account-scoped paper trading.$"):
        t.run_dryrun(account_id="acct-1", base_url="http://b")
    with pytest.raises(ValueError, match="^user_id is required for account-scoped paper trading.$"):
        t.run_dryrun(account_id="acct-1", api_key="k")
    assert FakeEngine.instances == []
    t.run_dryrun(account_id="acct-1", api_key="k", user_id="u")
    cfg = config_of(FakeEngine.instances[0])
    assert env.token_calls == []
    assert (cfg.api_token, cfg.use_jwt_auth, cfg.require_token, cfg.account_id, cfg.user_id) == (
        "k", True, True, "acct-1", "u")


def test_live_account_is_refused_before_anything(env):
    t = Trader(EngineOnly(), ["OGDC"])
    with pytest.raises(ValueError, match=r"^Trader.start_dryrun\(\) supports paper accounts only"):
        t.run_dryrun(account_id="live-brokerage", api_key="k", dashboard=True)
    assert FakeDashboard.made == [] and FakeEngine.instances == [] and env.token_calls == []


def test_account_id_in_local_run(env):
    Trader(EngineOnly(), ["OGDC"]).run_dryrun(account_id="acct-1")
    assert config_of(FakeEngine.instances[0]).account_id is None


def test_overrides_and_data_service(env):
    t = Trader(EngineOnly(), ["OGDC"], initial_cash=2_000_000)
    service = FakeProvider()
    t.run_dryrun(mode=TradingMode.BACKTEST, data_service=service, cycle_minutes=5, initial_cash=1.0,
                 detailed_logs=True)
    engine = FakeEngine.instances[0]
    cfg = config_of(engine)
    assert engine.kwargs["data_service"] is service
    assert cfg.cycle_minutes == 5 and cfg.initial_cash == 2_000_000.0 and cfg.detailed_logs is True

    t.run_dryrun(cycle_minutes=20)
    assert FakeEngine.instances[1].kwargs["data_service"].kwargs["interval_minutes"] == 20


def test_unknown_override_fails_before_the_engine(env):
    t = Trader(EngineOnly(), ["OGDC"])
    with pytest.raises(TypeError, match="no_such_field"):
        t.run_dryrun(no_such_field=1, dashboard=True, dashboard_auto_open=False)
    assert FakeEngine.instances == []
    # the dashboard this run opened was closed again
    assert FakeDashboard.made[0].events == [("owned", True), ("start", False), ("close",)]


def test_data_service_by_mode(env):
    t = Trader(EngineOnly(), ["OGDC"])
    with pytest.raises(ValueError, match="^LIVE mode requires WebSocketStreamProvider, but got object. Ensure"):
        t.run_dryrun(data_service=object())
    t.run_dryrun(mode=TradingMode.WARM_START)
    assert FakeEngine.instances[-1].kwargs["data_service"].kwargs["mode"] is TradingMode.WARM_START
    t.run_dryrun(mode=TradingMode.BACKTEST)
    assert FakeEngine.instances[-1].kwargs["data_service"] is None
    t.run_dryrun(mode="live")
    assert FakeEngine.instances[-1].kwargs["data_service"] is None


def test_real_engine_refuses_backtest_mode_without_service(env, monkeypatch):
    from talvex.trader_core import TradingEngine

    monkeypatch.setattr(trader_mod, "TradingEngine", TradingEngine)
    t = Trader(EngineOnly(), ["OGDC"])
    with pytest.raises(ValueError, match="^data_service is required"):
        t.run_dryrun(mode=TradingMode.BACKTEST)
    assert t._engine is None


def test_log_dir(env):
    t = Trader(EngineOnly(), ["OGDC"])
    t.run_dryrun(log_dir="", dashboard=True, dashboard_auto_open=False)
    assert config_of(FakeEngine.instances[-1]).log_dir == Path("logs")
    assert FakeDashboard.made[0].kwargs["log_dir"] == Path("logs")
    t.run_dryrun(log_dir="runs")
    assert config_of(FakeEngine.instances[-1]).log_dir == Path("runs")


def test_dashboard_lifecycle(env):
    t = Trader(EngineOnly(), ["OGDC"], bot_id="b1")
    t.run_dryrun()
    assert FakeDashboard.made == []
    t.run_dryrun(dashboard=True, dashboard_port=9000.5)
    (dash,) = FakeDashboard.made
    assert dash.kwargs == {"bot_id": "b1", "symbols": ["OGDC"], "host": "127.0.0.1", "port": 9000,
                           "log_level": "warning", "log_dir": Path("logs")}
    assert dash.events == [("owned", True), ("start", True), ("close",)]
    assert FakeEngine.instances[-1].kwargs["in_process_push"] == dash.publish
    dash.events.clear()
    t.run_dryrun()  # the handle is kept, started again, not owned, not closed
    assert dash.events == [("owned", False), ("start", False)]
    assert t._dashboard_handle is dash


@pytest.mark.parametrize("effect", [KeyboardInterrupt(), asyncio.CancelledError()])
def test_interrupt_ends_run_cleanly(env, effect):
    user = UserStrategy()
    t = Trader(user, ["OGDC"])
    FakeEngine.run_effect = effect
    assert t.run_dryrun(dashboard=True, dashboard_auto_open=False) is None
    assert FakeEngine.instances[0].stops == 1 and user.calls == ["start", "end"]
    assert FakeDashboard.made[0].events[-1] == ("close",)


def test_run_error_wins_over_closing_errors(env):
    user = UserStrategy(fail_end=True)
    t = Trader(user, ["OGDC"])
    FakeEngine.run_effect = RuntimeError("run broke")
    FakeEngine.stop_effect = OSError("stop broke")
    with pytest.raises(RuntimeError, match="run broke"):
        t.run_dryrun(dashboard=True, dashboard_auto_open=False)
    assert user.calls == ["start", "end"] and FakeDashboard.made[0].events[-1] == ("close",)

    FakeEngine.run_effect = None
    with pytest.raises(OSError, match="stop broke"):
        t.run_dryrun()


@pytest.mark.parametrize("name, value", [("api_token", 1), ("dashboard_host", None), ("max_cycles", "3"),
                                         ("revaluation_interval", None)])
def test_run_argument_types(env, name, value):
    with pytest.raises(TypeError, match=name):
        Trader(EngineOnly(), ["OGDC"]).run_dryrun(**{name: value})


def test_start_dryrun_is_a_coroutine_and_stop_ends_it(env):
    t = Trader(EngineOnly(), ["OGDC"])

    async def main():
        coro = t.start_dryrun(max_cycles=1)
        assert asyncio.iscoroutine(coro)
        await coro

    asyncio.run(main())
    assert FakeEngine.instances[0].stops == 1


def test_one_run_of_a_bot_at_a_time(env, tmp_path, monkeypatch):
    """A second run of a bot while the first runs is refused before its engine exists; another bot
    runs beside it, and the lock goes with the run that held it."""
    release = None

    class Waiting(FakeEngine):
        async def run_forever(self, max_cycles=None):
            await release.wait()

    monkeypatch.setattr(trader_mod, "TradingEngine", Waiting)
    first, second, other = (Trader(EngineOnly(), ["OGDC"], bot_id=b) for b in ("b1", "b1", "b2"))

    async def started(task, engines):
        while len(FakeEngine.instances) < engines:
            assert not task.done(), task.exception()
            await asyncio.sleep(0)

    async def main():
        nonlocal release
        release = asyncio.Event()
        running = asyncio.ensure_future(first.start_dryrun())
        await started(running, 1)
        with pytest.raises(RuntimeError) as refused:
            await second.start_dryrun()
        beside = asyncio.ensure_future(other.start_dryrun())
        await started(beside, 2)
        release.set()
        await asyncio.gather(running, beside)
        return str(refused.value)

    message = asyncio.run(main())
    assert message == (f"Bot 'b1' is already running in this directory (process {os.getpid()} holds "
                       "user_data/locks/b1.lock); stop that run before starting the bot again")
    assert len(FakeEngine.instances) == 2 and second._engine is None
    assert (tmp_path / "user_data" / "locks" / "b1.lock").read_text() == f"{os.getpid()}\n"
    second.run_dryrun()  # the first run has ended: its lock is gone
    assert len(FakeEngine.instances) == 3
    with pytest.raises(ValueError, match="Invalid bot_id '../b'"):
        Trader(EngineOnly(), ["OGDC"], bot_id="../b").run_dryrun()


def test_run_dryrun_inside_running_loop(tmp_path):
    # nest_asyncio patches asyncio for the whole process: run it in one of its own.
    script = textwrap.dedent("""
        import asyncio
        import talvex.trader as trader_mod
        from talvex.trader_core.strategies.base import BaseStrategy

        class Engine:
            runs = []
            def __init__(self, **kwargs):
                self.metrics_history = []
            async def run_forever(self, max_cycles=None):
                await asyncio.sleep(0)
                Engine.runs.append((max_cycles, asyncio.get_running_loop()))
            def stop(self):
                pass

        trader_mod.TradingEngine = Engine
        trader_mod.WebSocketStreamProvider = lambda **kw: object()
        trader = trader_mod.Trader(BaseStrategy(), ["OGDC"])

        async def main():
            trader.run_dryrun(max_cycles=2)
            return asyncio.get_running_loop()

        loop = asyncio.run(main())
        assert [(n, l is loop) for n, l in Engine.runs] == [(2, True)], Engine.runs
        print("ran once inside the loop")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env={**os.environ, "TALVEX_BACKEND_URL": ""})
    assert done.returncode == 0, done.stderr
    assert "ran once inside the loop" in done.stdout


def test_run_dryrun_inside_loop_without_nest_asyncio(env, monkeypatch):
    monkeypatch.setitem(sys.modules, "nest_asyncio", None)
    t = Trader(EngineOnly(), ["OGDC"])

    async def main():
        t.run_dryrun()

    with pytest.raises(RuntimeError) as err:
        asyncio.run(main())
    assert str(err.value) == ("Cannot run paper trading inside an existing event loop.\n"
                              "Install 'nest-asyncio' or call 'await trader.start_dryrun(...)'.")

    async def wrong_kind():
        t.run_dryrun(dashboard_port="8787")

    with pytest.raises(TypeError, match="dashboard_port"):
        asyncio.run(wrong_kind())


# ---------------------------------------------------------------- backtest


class FakeBacktestEngine:
    made = []
    result = {"total_return": 0.1}

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.portfolio = "portfolio"
        FakeBacktestEngine.made.append(self)

    def execute_immediate(self, **kwargs):
        return {}

    def run(self, start=None, end=None, progress_callback=None):
        self.run_args = (start, end, progress_callback)
        return FakeBacktestEngine.result


@pytest.fixture
def backtest(env, monkeypatch):
    FakeBacktestEngine.made = []
    FakeBacktestEngine.result = {"total_return": 0.1}
    monkeypatch.setattr(trader_mod, "BacktestEngine", FakeBacktestEngine)
    monkeypatch.setattr(trader_mod, "BacktestConfig", lambda **kw: kw)
    return env


def test_backtest_csv(backtest, tmp_path):
    csv = tmp_path / "h.csv"
    csv.write_text("ts,close\n")
    user = UserStrategy()
    t = Trader(user, ["OGDC"], initial_cash=5.0, position_notional=7.0)
    assert t.run_backtest("2024-01-01", csv_path=str(csv), csv_column_mapping={}, initial_cash=1.0, extra=2) == {
        "total_return": 0.1}
    (engine,) = FakeBacktestEngine.made
    assert engine.kwargs["config"] == {"position_notional": 7.0, "extra": 2, "initial_cash": 5.0,
                                       "csv_path": csv, "csv_delimiter": ",", "csv_encoding": "utf-8"}
    assert engine.run_args == ("2024-01-01", "2024-01-01", None)
    assert backtest.token_calls == []
    assert t._adapter.portfolio_service == "portfolio" and user._engine is engine
    assert user.calls == ["start", "end"] and t._backtest_engine is engine and t.get_metrics() is None


def test_backtest_csv_must_be_a_file(backtest, tmp_path):
    t = Trader(EngineOnly(), ["OGDC"])
    for path in (tmp_path / "missing.csv", tmp_path):
        with pytest.raises(ValueError, match="^CSV file not found: "):
            t.run_backtest("2024-01-01", csv_path=path)
    assert FakeBacktestEngine.made == []


def test_backtest_backend(backtest):
    backtest.settings.backend_url = "http://s/"
    t = Trader(EngineOnly(), ["OGDC"])
    t.run_backtest(end="2024-02-01", api_token="tok", base_url="  ", backend_url="http://b/")
    assert backtest.token_calls == [("tok", "http://b/")]
    assert FakeBacktestEngine.made[0].run_args == (None, None, None)
    t.run_backtest("2024-01-01", "2024-01-31", api_token="tok")
    assert backtest.token_calls[-1] == ("tok", "http://s")
    assert FakeBacktestEngine.made[-1].run_args[:2] == ("2024-01-01", "2024-01-31")
    # start goes on as given: "" stays "", and without a start there is no end
    t.run_backtest("", "2024-01-31", api_token="tok")
    assert FakeBacktestEngine.made[-1].run_args[:2] == ("", None)
    t.run_backtest("2024-01-01", "", api_token="tok")
    assert FakeBacktestEngine.made[-1].run_args[:2] == ("2024-01-01", "2024-01-01")


def test_backtest_backend_without_url(backtest):
    with pytest.raises(ValueError, match="base_url.*TALVEX_BACKEND_URL"):
        Trader(EngineOnly(), ["OGDC"]).run_backtest("2024-01-01", api_token="tok")
    assert FakeBacktestEngine.made == []


def test_backtest_result_kind_and_wiring(backtest, monkeypatch, tmp_path):
    csv = tmp_path / "h.csv"
    csv.write_text("x")
    FakeBacktestEngine.result = [1]
    with pytest.raises(TypeError):
        Trader(EngineOnly(), ["OGDC"]).run_backtest("2024-01-01", csv_path=csv)

    class NoPortfolio(FakeBacktestEngine):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            del self.portfolio

    FakeBacktestEngine.result = None
    monkeypatch.setattr(trader_mod, "BacktestEngine", NoPortfolio)
    user = UserStrategy()
    t = Trader(user, ["OGDC"])
    assert t.run_backtest("2024-01-01", csv_path=csv) is None
    assert t._adapter.portfolio_service is None


# ---------------------------------------------------------------- live handle


def test_connect_and_run_live(env, monkeypatch):
    env.settings.backend_url = "http://settings/"
    runs = []
    monkeypatch.setattr(Trader, "run_dryrun", lambda self, **kw: runs.append((self, kw)))
    handle = Trader.connect(user_id="u", bot_id="bot", bot_api_key="tvx_live_secret", symbols=["ogdc"],
                            cycle_minutes=30)
    assert isinstance(handle, LiveTraderHandle) and handle._symbols == ["OGDC"]
    assert "tvx_live_secret" not in repr(handle)
    user = UserStrategy()
    handle.run_live(user, note=1)
    handle.run_live(user)
    (t, kw), _ = runs
    assert t.symbols == ["OGDC"] and t.bot_id == "bot" and t._config["cycle_minutes"] == 30 and t._config["note"] == 1
    assert kw == {"api_token": "tvx_live_secret", "backend_url": "http://settings/", "warm_start": True,
                  "mode": TradingMode.LIVE, "revaluation_interval": 30}
    assert user.calls == ["start", "start"]
    with pytest.raises(TypeError):
        handle.run_live(user, symbols=["X"])


def test_connect_checks(env):
    with pytest.raises(TypeError, match="bot_api_key"):
        Trader.connect(user_id="u", bot_id="b", symbols=["A"])
    with pytest.raises(TypeError):
        Trader.connect("u", "b", "k", ["A"])
    handle = Trader.connect(user_id="u", bot_id="b", bot_api_key="k", symbols=["A"], cycle_minutes=1)
    with pytest.raises(ValueError, match="cycle_minutes=1"):
        handle.run_live("sma_momentum")


# ---------------------------------------------------------------- end to end against the local market replay


@pytest.fixture
def replay_run(monkeypatch, tmp_path):
    """The local market replay from 11:00 exchange time today at 600x, market open; the engine's clock
    follows the replay's virtual clock and the settings point at it."""
    from datetime import datetime
    from zoneinfo import ZoneInfo

    import talvex.config
    from support.market_replay import REPLAY_TOKEN, running_replay
    from talvex.trader_core.execution import cyclomat

    pkt = ZoneInfo("Asia/Karachi")
    start = datetime.now(pkt).replace(hour=11, minute=0, second=0, microsecond=0).timestamp()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TALVEX_ALLOW_FAST_CYCLE", "1")
    with running_replay(speed=600, seed=7, token=REPLAY_TOKEN, market="open", start_time=start) as server:
        monkeypatch.setattr(cyclomat, "now_tz", lambda: datetime.fromtimestamp(server.virtual_time(), pkt))
        monkeypatch.setattr(talvex.config.settings, "backend_url", server.url)
        monkeypatch.setattr(talvex.config.settings, "backend_ws_url", server.ws_url)
        yield types.SimpleNamespace(server=server, token=REPLAY_TOKEN, logs=tmp_path / "logs", root=tmp_path)


def saved_account(root, bot_id):
    import json

    (path,) = (root / "user_data" / "accounts").rglob(f"*{bot_id}*.json")
    return json.loads(path.read_text())


def test_e2e_template_trades_on_batch_cycles(replay_run, capsys):
    from talvex.data.quotedesk import PSXTerminalService

    t = Trader("sma_momentum", ["OGDC", "HUBC"], cycle_minutes=15, bot_id="e2e-template")
    t.run_dryrun(api_token=replay_run.token, max_cycles=6, log_dir=str(replay_run.logs), mode=TradingMode.WARM_START,
                 data_service=PSXTerminalService(base_url=replay_run.server.url), fast_sleep_seconds=0.0)
    out = capsys.readouterr().out
    assert "Reached max_cycles (6). Stopping." in out
    trades = t._engine.portfolio.get_trades(limit=100)
    assert trades, "the template traded"
    assert t.get_metrics() is t._engine.metrics_history[-1] and len(t._engine.metrics_history) == 6
    assert not t._engine.is_running
    assert saved_account(replay_run.root, "e2e-template")["cash"] == pytest.approx(
        t._engine.portfolio.get_summary().cash)
    (trades_csv,) = replay_run.logs.glob("*e2e-template-trades.csv")
    assert len(trades_csv.read_text().splitlines()) == len(trades) + 1
    assert (replay_run.logs / "e2e-template" / "sessions.jsonl").exists()
    assert replay_run.token not in out


class SmaFollower(Strategy):
    """Buys a symbol when its close crosses above the 3-bar mean, sells it when it falls below."""

    def on_start(self):
        self.holding = set()
        self.ended = False

    def on_data(self, data):
        for symbol, frame in data.items():
            if len(frame) < 4:
                continue
            close = frame["close"]
            above = close.iloc[-1] > close.iloc[-4:-1].mean()
            if above and symbol not in self.holding:
                self.buy(symbol, 100)
                self.holding.add(symbol)
            elif not above and symbol in self.holding:
                self.sell(symbol, 100)
                self.holding.discard(symbol)

    def on_end(self):
        self.ended = True


def test_e2e_user_strategy_trades_on_bar_closes(replay_run, capsys):
    user = SmaFollower(symbols=["OGDC", "HUBC"])
    t = Trader(user, ["OGDC", "HUBC"], cycle_minutes=1, bot_id="e2e-user")
    t.run_dryrun(api_token=replay_run.token, max_cycles=30, log_dir=str(replay_run.logs))
    out = capsys.readouterr().out
    assert "Reached max_cycles (30). Stopping." in out
    assert t._engine.portfolio.get_trades(limit=100), "the user strategy traded"
    assert user.ended and not t._engine.is_running
    assert (replay_run.logs / "e2e-user" / "sessions.jsonl").exists()
    assert saved_account(replay_run.root, "e2e-user")


def test_e2e_strategy_file_loaded_by_path_trades_on_bar_closes(replay_run, capsys):
    # a user strategy in its own file: loaded by path, wrapped by the adapter, driven at bar closes
    path = replay_run.root / "follower.py"
    path.write_text(
        "from talvex.strategy import Strategy\n\n"
        "class Follower(Strategy):\n"
        "    def __init__(self, **kwargs):\n"
        "        super().__init__(**kwargs)\n"
        "        self.bars_seen = 0\n"
        "        self.holding = set()\n\n"
        "    def on_data(self, data):\n"
        "        for symbol, frame in data.items():\n"
        "            self.bars_seen += 1\n"
        "            if len(frame) >= 2 and symbol not in self.holding:\n"
        "                self.buy(symbol, 10)\n"
        "                self.holding.add(symbol)\n"
        "            elif len(frame) >= 4 and symbol in self.holding:\n"
        "                self.sell(symbol, 10)\n"
        "                self.holding.discard(symbol)\n")
    t = Trader(str(path), ["OGDC"], cycle_minutes=1, bot_id="e2e-file")
    t.run_dryrun(api_token=replay_run.token, max_cycles=8, log_dir=str(replay_run.logs))
    out = capsys.readouterr().out
    assert "Reached max_cycles (8). Stopping." in out
    user = t._engine.strategy.user_strategy
    assert type(user).__name__ == "Follower" and user.bars_seen >= 8
    sides = [trade["side"] for trade in t._engine.portfolio.get_trades(limit=100)]
    assert "BUY" in sides and "SELL" in sides
    assert "✅ [strategy_bar_close] BUY 10 OGDC" in out


def test_e2e_dashboard_answers_during_the_run(replay_run):
    import json
    import socket
    import urllib.request

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    user = SmaFollower(symbols=["OGDC"])
    t = Trader(user, ["OGDC"], cycle_minutes=1, bot_id="e2e-dash")
    seen = {}

    async def watch():
        while t._engine is None or not t._engine.is_running:
            await asyncio.sleep(0.02)

        def fetch():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/state", timeout=5) as reply:
                return reply.status, json.loads(reply.read())

        seen["status"], seen["state"] = await asyncio.to_thread(fetch)

    async def main():
        watcher = asyncio.ensure_future(watch())
        await t.start_dryrun(api_token=replay_run.token, max_cycles=10, log_dir=str(replay_run.logs), dashboard=True,
                             dashboard_port=port, dashboard_auto_open=False)
        await watcher

    asyncio.run(asyncio.wait_for(main(), 60))
    assert seen["status"] == 200 and seen["state"]
    assert t._dashboard_handle is not None and not t._dashboard_handle.running
