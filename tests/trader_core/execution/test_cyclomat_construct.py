"""Engine construction: refusals, the mode check, account restore into the ledger, baselines, run state,
telemetry, paper logger and CSV writer, the strategy name and the colour decision."""

import io
import json
import math
import os
import sys

import pytest
from support.engine_kit import Recorder, Strategy
from support.http_server import http_server  # noqa: F401  (fixture)
from talvex.trader_core.execution.mockledger import PaperAccountManager
from talvex.trader_core.portfolio.service import PortfolioService

ATTRIBUTE_ORDER = [
    "_trading_mode", "symbols", "strategy", "_strategy_name", "config", "service", "bot_id", "_using_websocket",
    "_bourseoracle", "account_manager", "portfolio", "_initial_capital", "_initial_equity", "_session_start_equity",
    "_trade_count_baseline", "_joined_mid_session", "_metrics_baseline", "is_running", "_cycle_delta",
    "_sleep_seconds", "_intraday_cache", "_session_data", "metrics_history", "_last_seen_ts", "_last_vwap",
    "_session_start", "_warm_start_complete", "_warm_start_cycles", "_supports_color", "_session_end",
    "_last_cycle_close", "_local_tz", "_symbol_first_trade_time", "_symbol_open_price_today", "_today_date",
    "_off_hours_scan_done", "strategy_evaluations", "strategy_errors", "first_strategy_error",
    "last_strategy_error", "_strategy_error_traces", "_backend_client", "daybook", "_telemetry", "_backend_log_hook",
    "_paper_logger",
    "_price_log_threshold_pct", "_unrealized_log_threshold", "_last_seen_price", "_last_logged_price",
    "_last_logged_unrealized", "_last_logged_qty", "_active_signals", "_queued_signals", "_revaluation_task",
    "_revaluation_stop_event", "_account_update_task", "_account_update_stop_event", "csv_writer",
]


@pytest.fixture
def built(cyclomat, monkeypatch):
    """Records the keywords every PortfolioService is built with (the real ledger is built)."""
    calls = []

    def service(**kwargs):
        calls.append(kwargs)
        return PortfolioService(**kwargs)

    monkeypatch.setattr(cyclomat, "PortfolioService", service)
    return calls


@pytest.fixture
def provider(cyclomat):
    class Provider(cyclomat.WebSocketStreamProvider):
        def __init__(self):
            pass

    return Provider()


def save_account(cash, positions=None, user_id="default", bot_id="b1", initial_capital=None):
    PaperAccountManager(user_id=user_id, bot_id=bot_id).save_account(cash, positions or {}, cash,
                                                                      initial_capital=initial_capital)


def test_fresh_engine_state(make_engine, cyclomat, workdir, built, capsys):
    engine = make_engine(symbols=[" ogdc ", "Hbl", "OGDC"], cfg={"initial_cash": 0})
    assert list(vars(engine)) == ATTRIBUTE_ORDER
    assert engine.symbols == ["OGDC", "HBL", "OGDC"]
    assert built == [{"initial_cash": 1000000.0, "allow_short": False, "db_url": "sqlite:///user_data/portfolios/b1.db"}]
    assert (workdir / "user_data" / "portfolios" / "b1.db").exists()
    assert (workdir / "user_data" / "accounts").is_dir()
    assert engine.account_manager.default_cash == 1000000.0
    assert engine._initial_equity == engine._session_start_equity == 1000000.0
    assert engine._metrics_baseline == {"equity": 1e6, "cash": 1e6, "unrealized_pnl": 0.0, "realized_pnl": 0.0}
    assert (engine._initial_capital, engine.is_running, engine._sleep_seconds, engine._today_date) == (
        None, False, None, None)
    assert engine._cycle_delta.total_seconds() == 900 and engine._using_websocket is False
    assert engine._strategy_name == "stub" and engine._price_log_threshold_pct == 0.25
    assert engine._unrealized_log_threshold == 250.0 and engine.metrics_history == [] == engine._queued_signals
    assert (engine.strategy_evaluations, engine.strategy_errors, engine.first_strategy_error,
            engine.last_strategy_error) == (0, 0, None, None)
    assert isinstance(engine._bourseoracle, __import__("talvex.utils.bourseoracle").utils.bourseoracle.MarketHoursService)
    assert isinstance(engine._telemetry, cyclomat.CompositeTelemetry) and engine._backend_client is None
    assert engine._backend_log_hook is None and engine._paper_logger.log_root == workdir / "logs" / "streams"
    assert engine.csv_writer.metrics_path == workdir / "logs" / "default-b1-metrics.csv"
    assert engine.csv_writer.trades_path.exists()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[INFO] Reset paper account for default/b1: cash=1,000,000"
    assert not any("WebSocket" in line for line in out)


@pytest.mark.parametrize("kwargs, message", [
    ({"symbols": ("OGDC",)}, "Argument 'symbols' has incorrect type (expected list, got tuple)"),
    ({"symbols": None}, "Argument 'symbols' has incorrect type (expected list, got NoneType)"),
    ({"symbols": type("L", (list,), {})()}, "Argument 'symbols' has incorrect type (expected list, got L)"),
    ({"bot_id": 7}, "Argument 'bot_id' has incorrect type (expected str, got int)"),
])
def test_argument_refusals(make_engine, workdir, kwargs, message):
    with pytest.raises(TypeError) as err:
        make_engine(**kwargs)
    assert str(err.value) == message
    assert not (workdir / "user_data").exists()


@pytest.mark.parametrize("bot_id", ["a/b", "", ".", "..", "x\0y"])
def test_bot_ids_that_would_leave_their_directory_are_refused(make_engine, workdir, bot_id):
    with pytest.raises(ValueError, match="bot_id"):
        make_engine(bot_id=bot_id)
    assert not (workdir / "user_data").exists()


@pytest.mark.parametrize("user_id", ["../x", "", ".."])
def test_user_ids_that_would_leave_their_directory_are_refused(make_engine, user_id):
    with pytest.raises(ValueError, match="user_id"):
        make_engine(cfg={"user_id": user_id})


@pytest.mark.parametrize("kwargs, what", [({"cfg": {"user_id": "u\ud800"}}, "user_id"), ({"bot_id": "b\udcff"}, "bot_id")])
def test_ids_with_lone_surrogates_are_refused(make_engine, workdir, kwargs, what):
    with pytest.raises(ValueError) as err:
        make_engine(**kwargs)
    assert type(err.value) is ValueError and str(err.value).startswith(f"Invalid {what} ")
    assert str(err.value).endswith(": ids must not contain lone surrogates") and "std::" not in str(err.value)
    assert not (workdir / "user_data").exists()


def test_missing_data_service(cyclomat, workdir):
    engine = cyclomat.TradingEngine.__new__(cyclomat.TradingEngine)
    mode = cyclomat.sourcegate.TradingMode.LIVE
    with pytest.raises(ValueError) as err:
        engine.__init__(["OGDC"], Strategy(), trading_mode=mode)
    assert str(err.value) == ("data_service is required. For LIVE mode, use WebSocketStreamProvider. For BACKTEST, "
                              "use VelquinService.")
    assert vars(engine) == {"_trading_mode": mode}


def test_live_mode_needs_the_stream_provider(make_engine, cyclomat, workdir, capsys):
    with pytest.raises(RuntimeError) as err:
        make_engine(trading_mode=cyclomat.sourcegate.TradingMode.LIVE)
    assert str(err.value) == (
        "ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider. LIVE mode must use WebSocket-only data "
        "source (psx-terminal). Ensure mode=TradingMode.LIVE and WebSocketStreamProvider is provided.")
    assert not (workdir / "user_data").exists()
    engine = make_engine(trading_mode="live")  # the text is not the mode
    assert engine._trading_mode == "live"
    assert "WebSocket" not in capsys.readouterr().out


def test_stream_provider_lines(make_engine, cyclomat, provider, capsys):
    engine = make_engine(data_service=provider, trading_mode=cyclomat.sourcegate.TradingMode.LIVE)
    assert engine._using_websocket is True
    rule = "=" * 70
    assert capsys.readouterr().out.splitlines()[:7] == [
        rule, "🔌 LIVE MODE: WebSocket-Only Data Source", rule,
        "📡 Live prices: psx-terminal WebSocket (real-time, no delay)",
        "📚 Historical data: velquin library (separate install, optional, for indicators only)",
        "🚫 REST endpoints: DISABLED for live prices", rule]
    make_engine(data_service=provider)
    assert capsys.readouterr().out.splitlines()[0] == "🔌 Using WebSocket streaming for real-time data"


def test_account_with_cash_aligns_the_ledger(make_engine, workdir, built, capsys):
    save_account(50000.0, initial_capital=40000.0)
    engine = make_engine()
    assert built[0]["initial_cash"] == 50000.0
    assert engine.portfolio.get_summary().cash == 50000.0 and engine._initial_capital == 40000.0
    assert capsys.readouterr().out.splitlines()[0:2] == [
        "📂 Restored account state from user_data/accounts/default-b1.json", "   Cash: 50,000 | Positions: 0"]
    engine.portfolio.close()

    # the ledger database kept other cash: one adjustment brings it to the account's cash
    save_account(65000.5)
    engine = make_engine()
    assert engine.portfolio.get_summary().cash == 65000.5
    assert engine.portfolio.initial_cash == 50000.0
    assert engine._initial_equity == 65000.5
    engine.portfolio.close()


def test_cash_difference_within_tolerance_makes_no_adjustment(make_engine, cyclomat, monkeypatch):
    save_account(1000.0)
    adjustments = []

    class Ledger(PortfolioService):
        def get_summary(self, prices=None):
            s = super().get_summary(prices)
            s.cash = 1000.0000005
            return s

        def apply_cash_adjustment(self, delta):
            adjustments.append(delta)

    monkeypatch.setattr(cyclomat, "PortfolioService", Ledger)
    make_engine()
    assert adjustments == []


def test_account_with_positions_keeps_the_ledger_cash(make_engine, built, capsys):
    save_account(3000.0, {"OGDC": {"qty": 10, "avg_cost": 100.0}})
    engine = make_engine()
    summary = engine.portfolio.get_summary()
    assert summary.cash == 3000.0  # the ledger was built with it; no adjustment
    assert [(p["symbol"], p["qty"], p["avg_cost"]) for p in summary.positions] == [("OGDC", 10, 100.0)]
    assert engine._initial_equity == 3000.0 + 1000.0
    out = capsys.readouterr().out
    assert "   Cash: 3,000 | Positions: 1\n" in out and "Restored position: OGDC x 10 @ 100.00\n" in out


def test_unreadable_account_starts_fresh(make_engine, workdir, built, monkeypatch, capsys):
    save_account(3000.0, {"OGDC": {"qty": 10, "avg_cost": 100.0}})
    monkeypatch.setattr(PaperAccountManager, "load_account", lambda self: (_ for _ in ()).throw(OSError("bad disk")))
    engine = make_engine()
    assert capsys.readouterr().out.splitlines()[0] == "[WARN] Failed to load account state, starting fresh: bad disk"
    assert built[0]["initial_cash"] == 1000000.0 and engine.portfolio.get_summary().positions == []


# ---------------------------------------------------------------- restart: the ledger is the record


def trading_ledger(cash=100_000.0):
    """The bot's ledger after a run that booked trades: cash 100,000 - 2,010 + 1,090, OGDC 10 @ 100.5."""
    os.makedirs("user_data/portfolios", exist_ok=True)
    ledger = PortfolioService(initial_cash=cash, db_url="sqlite:///user_data/portfolios/b1.db")
    ledger.record_trade(symbol="OGDC", side="BUY", quantity=20, price=100.0, fees=10.0)
    ledger.record_trade(symbol="OGDC", side="SELL", quantity=10, price=110.0, fees=10.0)
    books = ledger.get_summary()
    ledger.close()
    return books


def saved_books():
    saved = PaperAccountManager(user_id="default", bot_id="b1").load_account()
    return saved.cash, saved.positions, saved.initial_capital


@pytest.mark.parametrize("account, capital", [
    (None, 100_000.0),  # killed before any save: the ledger's first cash is the initial capital
    ((1_000_000.0, {}), 100_000.0),  # the file of a fresh start
    ((100_000.0, {"OGDC": {"qty": 20, "avg_cost": 100.5}}, 95_000.0), 95_000.0),  # one fill behind
    ((99_080.0, {"OGDC": {"qty": 10, "avg_cost": 100.5}, "PPL": {"qty": 5, "avg_cost": 50.0}}), 100_000.0),
    ((99_080.0, {"OGDC": {"qty": 10, "avg_cost": 100.25}}), 100_000.0),
])
def test_a_ledger_with_trades_wins_over_an_account_file_behind_it(make_engine, workdir, built, capsys, account,
                                                                  capital):
    books = trading_ledger()
    if account is not None:
        cash, positions, *given = account
        save_account(cash, positions, initial_capital=given[0] if given else None)
    capsys.readouterr()
    engine = make_engine(cfg={"initial_cash": 250_000.0})
    after = engine.portfolio.get_summary()
    assert (after.cash, after.positions) == (books.cash, books.positions)  # no reset, no overwrite
    assert len(engine.portfolio.get_trades()) == 2
    assert saved_books() == (99_080.0, {"OGDC": {"qty": 10, "avg_cost": 100.5}}, capital)
    assert engine._initial_capital == capital and engine._initial_equity == books.equity
    out = capsys.readouterr().out
    assert ("📂 Restored books from ledger user_data/portfolios/b1.db | Cash: 99,080 | Positions: 1 "
            "(the account file was behind the ledger)\n") in out
    for stale in ("[INFO] Reset paper account", "📂 Restored account state", "Restored position", "Updated position"):
        assert stale not in out


def test_an_account_file_that_agrees_with_the_ledger_restores_as_before(make_engine, workdir, built, capsys):
    trading_ledger()
    save_account(99_080.0, {"OGDC": {"qty": 10, "avg_cost": 100.5}}, initial_capital=90_000.0)
    capsys.readouterr()
    engine = make_engine()
    assert engine.portfolio.get_summary().cash == 99_080.0 and engine._initial_capital == 90_000.0
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == ["📂 Restored account state from user_data/accounts/default-b1.json",
                       "   Cash: 99,080 | Positions: 1", "Updated position: OGDC x 10 @ 100.50",
                       "Restored 1 positions from account state"]
    assert not any("Restored books" in line for line in out)


def test_without_booked_trades_or_with_a_given_portfolio_the_account_applies(make_engine, cyclomat, workdir,
                                                                            monkeypatch, capsys):
    # a ledger file without trades: the account's cash is aligned into it as before
    os.makedirs("user_data/portfolios")
    PortfolioService(initial_cash=500.0, db_url="sqlite:///user_data/portfolios/b1.db").close()
    save_account(700.0)
    engine = make_engine()
    assert engine.portfolio.get_summary().cash == 700.0
    engine.portfolio.close()
    for stale in (workdir / "user_data" / "portfolios").glob("b1.db*"):
        stale.unlink()
    # a caller's portfolio is not the bot's ledger: its books take the account's positions
    trading_ledger()
    save_account(700.0, {"HUBC": {"qty": 3, "avg_cost": 9.0}})
    given = PortfolioService(initial_cash=7.0)
    capsys.readouterr()
    make_engine(portfolio=given)
    assert {p["symbol"]: p["qty"] for p in given.get_summary().positions} == {"HUBC": 3}
    assert "Restored position: HUBC x 3 @ 9.00" in capsys.readouterr().out
    assert saved_books()[:2] == (700.0, {"HUBC": {"qty": 3, "avg_cost": 9.0}})

    class Books:
        """A portfolio service that cannot tell its trades."""

        def __init__(self, **kwargs):
            self.ledger = PortfolioService(**kwargs)

        def __getattr__(self, name):
            if name == "get_trades":
                raise AttributeError(name)
            return getattr(self.ledger, name)

    monkeypatch.setattr(cyclomat, "PortfolioService", Books)
    engine = make_engine()
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["📂 Restored account state from user_data/accounts/default-b1.json",
                       "   Cash: 700 | Positions: 1"]
    assert {p["symbol"]: p["qty"] for p in engine.portfolio.get_summary().positions} == {"HUBC": 3, "OGDC": 10}


def test_the_paper_log_is_caught_up_with_the_ledger(make_engine, workdir, capsys):
    trading_ledger()
    log = workdir / "logs" / "streams" / "b1" / "trades.jsonl"
    log.parent.mkdir(parents=True)
    # the buy was logged, the sell's entry was cut short by the kill
    buy = {"timestamp": None, "symbol": "OGDC", "side": "BUY", "quantity": 20, "price": 100.0}
    log.write_text(json.dumps({"stream": "trades", "context": buy}) + "\n" + '{"stream": "trades", "cont')
    capsys.readouterr()
    engine = make_engine()
    entries = [json.loads(line) for line in log.read_text().splitlines()]
    assert [(e["context"]["side"], e["context"]["quantity"], e.get("recovered")) for e in entries] == [
        ("BUY", 20, None), ("SELL", 10, True)]
    sell = entries[1]["context"]
    assert sell["recovered"] is True and sell["price"] == 110.0 and sell["commission"] == 10.0
    assert "📂 Paper log: appended 1 fill(s) the ledger booked after its last entry" in capsys.readouterr().out
    engine.portfolio.close()
    make_engine()  # nothing is appended twice
    assert len(log.read_text().splitlines()) == 2


def test_a_given_portfolio_and_sink(make_engine, cyclomat, workdir, monkeypatch):
    save_account(3000.0, {"OGDC": {"qty": 10, "avg_cost": 100.0}})
    monkeypatch.setattr(cyclomat, "PortfolioService", Recorder(__call__=AssertionError("built")))
    ledger = PortfolioService(initial_cash=7.0)
    sink = Recorder()
    engine = make_engine(portfolio=ledger, telemetry=sink, in_process_push=print,
                         cfg={"backend_url": "http://b", "api_token": "t"})
    assert engine.portfolio is ledger and ledger.get_summary().cash == 7.0
    assert [p["symbol"] for p in ledger.get_summary().positions] == ["OGDC"]
    assert (workdir / "user_data" / "portfolios").is_dir()
    assert engine._telemetry is sink and engine._backend_client is None and engine._backend_log_hook is None
    assert "daybook" not in vars(engine) and not (workdir / "logs" / "b1").exists()
    assert (workdir / "logs" / "default-b1-metrics.csv").exists()  # the log directory is created all the same


def test_in_process_push_and_backend_relay(make_engine, cyclomat, monkeypatch):
    class Client:
        def __init__(self, **kwargs):
            self.events = []

        def log_event(self, **kwargs):
            self.events.append(kwargs)

    monkeypatch.setattr(cyclomat, "TelemetryClient", Client)
    engine = make_engine(cfg={"backend_url": "http://b", "api_token": "t"})
    assert isinstance(engine._backend_client, Client) and engine.daybook.current_session is not None
    assert engine._paper_logger.backend_hook is engine._backend_log_hook
    engine._log_system_event("bot_started", "hello")
    assert engine._backend_client.events and engine._backend_client.events[0]["stream"] == "system"
    engine = make_engine(cfg={"backend_url": "http://b", "api_token": "t"}, in_process_push=print)
    assert engine._backend_client is None and engine._telemetry._sinks[2]._callback is print


def test_required_token(make_engine, workdir):
    with pytest.raises(RuntimeError) as err:
        make_engine(cfg={"require_token": True, "api_token": ""})
    assert str(err.value) == ("Talvex Live Trading requires an API token. Set TALVEX_TOKEN or provide "
                              "EngineConfig.api_token.")
    assert (workdir / "user_data" / "portfolios" / "b1.db").exists() and not (workdir / "logs").exists()
    assert make_engine(cfg={"require_token": True, "api_token": "t", "local_mode": True})


def test_config_adjustments(make_engine, cyclomat, workdir):
    config = cyclomat.EngineConfig(log_dir=str(workdir / "deep" / "er" / "logs"), verbose=True,
                                   price_log_threshold_pct=-1, unrealized_log_threshold=float("nan"),
                                   cycle_minutes=5, fast_sleep_seconds=2.5)
    engine = make_engine(config=config)
    assert engine.config is config and config.detailed_logs is True
    assert (engine._price_log_threshold_pct, engine._unrealized_log_threshold) == (0.0, 0.0)
    assert engine._cycle_delta.total_seconds() == 300 and engine._sleep_seconds == 2.5
    assert engine.csv_writer.metrics_path == workdir / "deep" / "er" / "logs" / "default-b1-metrics.csv"
    quiet = cyclomat.EngineConfig(log_dir=workdir / "logs")
    make_engine(config=quiet)
    assert quiet.detailed_logs is False
    custom = cyclomat.EngineConfig(log_dir=workdir / "logs", metrics_path=str(workdir / "m.csv"),
                                   trades_path=workdir / "t.csv", user_id="u9")
    engine = make_engine(config=custom)
    assert (engine.csv_writer.metrics_path, engine.csv_writer.trades_path) == (workdir / "m.csv", workdir / "t.csv")
    assert engine.account_manager.account_file.name == "u9-b1.json"
    # a missing or false config means the defaults
    assert type(make_engine(config=None).config) is cyclomat.EngineConfig


def test_warm_start_without_backend(make_engine, built, capsys):
    make_engine(cfg={"warm_start": True, "api_token": "t"})
    assert "api_client" not in built[0]
    out = capsys.readouterr().out.splitlines()
    assert out[1:3] == [
        "Warm start enabled: Portfolio will be synced from backend (user_id=default, bot_id=b1).",
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is separate "
        "and user-controlled."]


def test_warm_start_api_session(make_engine, built, http_server):  # noqa: F811
    http_server.script("/bots/b1/state", body={"cash": 1.0})
    engine = make_engine(cfg={"warm_start": True, "api_token": "tok-1", "backend_url": http_server.url})
    kwargs = built[0]
    assert kwargs["bot_id"] == "b1" and engine.portfolio.api_client is kwargs["api_client"]
    session = kwargs["api_client"]
    assert session.headers["X-Talvex-Token"] == "tok-1" and session.headers["x-trading-mode"] == "live"
    assert session.get("/bots/b1/state", timeout=5).json() == {"cash": 1.0}
    engine.config.api_token = "tok-2"  # read from the configuration at each call
    # a caller's own headers are merged in; the token header is never dropped
    session.get("/bots/b1/state", headers={"X-Extra": "1", "X-Talvex-Token": "other"})
    first, second = http_server.requests[-2:]
    assert first.path == "/bots/b1/state" and first.headers["x-talvex-token"] == "tok-1"
    assert second.headers["x-talvex-token"] == "tok-2" and second.headers["x-extra"] == "1"
    assert second.headers["x-trading-mode"] == "live"


def test_warm_start_api_session_failure_is_reported(make_engine, cyclomat, built, monkeypatch, capsys):
    monkeypatch.setattr(cyclomat, "requests", Recorder(Session=RuntimeError("no http")))
    make_engine(cfg={"warm_start": True, "api_token": "t", "backend_url": "http://b"})
    assert "api_client" not in built[0]
    assert "Warning: Could not create API client for portfolio sync: no http\n" in capsys.readouterr().out


class Named:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("strategy, expected", [
    (Named("momo"), "momo"), (Named(""), ""), (Named(5), "Named"), (object(), "object"), ("sma", "str"),
])
def test_strategy_name(make_engine, strategy, expected):
    assert make_engine(strategy=strategy)._strategy_name == expected
    assert make_engine(strategy=strategy)._determine_strategy_name(strategy) == expected


class Out(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        if isinstance(self.tty, Exception):
            raise self.tty
        return self.tty


@pytest.mark.parametrize("env, stdout, expected", [
    ({}, Out(True), True),
    ({"NO_COLOR": ""}, Out(True), True),
    ({"NO_COLOR": "1"}, Out(True), False),
    ({"TERM": "dumb"}, Out(True), False),
    ({"TERM": "DUMB"}, Out(True), True),
    ({}, Out(False), False),
    ({}, Out(ValueError("closed")), False),
    ({}, object(), False),
    ({}, None, False),
])
def test_colour_support(make_engine, monkeypatch, env, stdout, expected):
    engine = make_engine()
    monkeypatch.delenv("TERM", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    monkeypatch.setattr(sys, "stdout", stdout)
    result = engine._check_color_support()
    monkeypatch.undo()
    assert result is expected


def test_colour_decided_once_at_construction(make_engine, monkeypatch):
    monkeypatch.setenv("NO_COLOR", "1")
    engine = make_engine()
    assert engine._supports_color is False
    monkeypatch.delenv("NO_COLOR")
    assert engine._supports_color is False


def test_paper_log_lines_reach_the_backend(make_engine, http_server, capsys):  # noqa: F811
    http_server.script("/telemetry/events", method="POST", body={"ok": True})
    engine = make_engine(cfg={"backend_url": http_server.url, "api_token": "tok-9", "account_id": "acc"})
    assert type(engine._backend_client).__name__ == "TelemetryClient"
    assert type(engine._telemetry._sinks[2]).__name__ == "BackendRelayTelemetry"
    engine._log_system_event("bot_started", "hello", symbol="OGDC")
    [request] = [r for r in http_server.requests if r.path == "/telemetry/events"]
    assert request.headers["x-talvex-token"] == "tok-9"
    assert request.json["stream"] == "system" and request.json["context"]["symbol"] == "OGDC"
    assert "tok-9" not in capsys.readouterr().out


def test_built_engine_publishes_through_its_own_chain(make_engine, cyclomat, workdir, capsys):
    """Restore, first sync and a snapshot reach the session files through the real sinks."""
    save_account(5000.0, {"OGDC": {"qty": 10, "avg_cost": 100.0}})
    received = []
    engine = make_engine(in_process_push=received.append)
    engine._last_seen_price["OGDC"] = 110.0
    engine._sync_initial_portfolio()
    engine._publish_snapshot(cyclomat.now_tz(), "no_prices")
    assert [(p["type"], p["status"]) for p in received] == [("cycle_report", "running"),
                                                            ("cycle_report", "no_prices"), ("run", "running")]
    assert received[0]["prices"] == {"OGDC": 110.0} and received[0]["equity"] == 5000.0 + 1100.0
    session_dir = workdir / "logs" / "b1" / engine.daybook.current_session.session_id
    assert len((session_dir / "equity_history.jsonl").read_text().splitlines()) == 2
    assert "✅ Synced initial portfolio to backend: 1 position(s), equity Rs. 6,100.00" in capsys.readouterr().out
