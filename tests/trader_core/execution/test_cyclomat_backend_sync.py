"""Backend state sync (GET /bots/<bot_id>/state) against a loopback backend."""

import pytest
from support.http_server import http_server  # noqa: F401  (fixture)
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from talvex.trader_core.portfolio.service import PortfolioService


@pytest.fixture
def syncing(bare_engine, cyclomat, http_server):  # noqa: F811
    def make(answer=None, status=200, base=None, bot_id="b1", cash=100000.0, **cfg):
        if answer is not None or status != 200:
            http_server.script(f"/bots/{bot_id}/state", status=status, body=answer if answer is not None else {})
        config = cyclomat.EngineConfig(backend_url=base or http_server.url, api_token="tok-7", **cfg)
        ledger = PortfolioService(initial_cash=cash)
        return bare_engine(config=config, portfolio=ledger, bot_id=bot_id, _initial_equity=1.0,
                           _session_start_equity=2.0)
    return make


def state_requests(server):
    return [r for r in server.requests if "/state" in r.path]


def test_cash_adjusted_and_baselines_taken(syncing, http_server, capsys):  # noqa: F811
    engine = syncing({"cash": 90000.0, "equity": 95000.5, "positions": [{"symbol": "OGDC", "qty": 5}]})
    assert engine._sync_portfolio_from_backend() is None
    [request] = state_requests(http_server)
    assert request.method == "GET" and request.path == "/bots/b1/state" and request.body == b""
    assert request.headers["x-talvex-token"] == "tok-7" and request.headers["x-trading-mode"] == "live"
    assert engine.portfolio.get_summary().cash == 90000.0
    assert engine.portfolio.get_summary().positions == []  # positions are only counted
    assert (engine._initial_equity, engine._session_start_equity) == (95000.5, 95000.5)
    assert capsys.readouterr().out == (
        "🔄 Syncing portfolio from backend state...\n"
        "💰 Adjusted cash by -10,000 to match backend\n"
        "✅ Synced from backend: Equity=Rs.95,000, Cash=Rs.90,000, 1 position(s)\n")


def test_small_differences_change_no_cash(syncing, capsys):
    engine = syncing({"cash": 100000.005})
    engine._sync_portfolio_from_backend()
    assert engine.portfolio.get_summary().cash == 100000.0
    assert engine._initial_equity == engine._session_start_equity == 100000.005  # equity defaults to the cash
    assert capsys.readouterr().out.splitlines()[1] == ("✅ Synced from backend: Equity=Rs.100,000, Cash=Rs.100,000, "
                                                       "0 position(s)")


def test_path_and_bot_id_in_the_url(syncing, http_server):  # noqa: F811
    http_server.script("/api/bots/b%201%2Fx/state", body={"cash": 100000.0})
    engine = syncing(base=http_server.url + "/api///", bot_id="b 1/x")
    engine._sync_portfolio_from_backend()
    assert [r.path for r in state_requests(http_server)] == ["/api/bots/b%201%2Fx/state"]
    assert engine._initial_equity == 100000.0


@pytest.mark.parametrize("answer", [{}, {"cash": None}, {"cash": float("nan")}, {"cash": True},
                                    {"cash": float("inf"), "equity": 5.0}])
def test_unusable_cash_leaves_the_ledger_alone(syncing, capsys, answer):
    engine = syncing(answer)
    engine.portfolio.apply_cash_adjustment(-2500.0)  # the ledger's cash differs from its initial cash
    engine._sync_portfolio_from_backend()
    summary = engine.portfolio.get_summary()
    assert summary.cash == 97500.0
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("⚠️ Backend state has no usable cash (") and "ledger cash left unchanged" in out[1]
    expected_equity = answer.get("equity", summary.equity)
    assert engine._initial_equity == engine._session_start_equity == expected_equity
    assert out[2] == f"✅ Synced from backend: Equity=Rs.{expected_equity:,.0f}, Cash=Rs.97,500, 0 position(s)"


@pytest.mark.parametrize("status", [401, 404, 500])
def test_refused_answers_change_nothing(syncing, capsys, status):
    engine = syncing(status=status, answer={"detail": "no"})
    engine._sync_portfolio_from_backend()
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("⚠️ Warning: Could not fetch state from backend: ") and str(status) in out[1]
    assert out[-1] == "Continuing with local initial cash"
    assert (engine._initial_equity, engine._session_start_equity) == (1.0, 2.0)


@pytest.mark.parametrize("answer", [[1, 2], {"cash": "plenty"}])
def test_unreadable_answers_are_reported(syncing, capsys, answer):
    engine = syncing(answer)
    engine._sync_portfolio_from_backend()
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("⚠️ Warning: Failed to sync from backend: ")
    assert out[2:] == ["Continuing with local state"]
    assert engine.portfolio.get_summary().cash == 100000.0 and engine._initial_equity == 1.0


def test_unreachable_backend(bare_engine, cyclomat, capsys):
    config = cyclomat.EngineConfig(backend_url="http://127.0.0.1:9", api_token="t")
    engine = bare_engine(config=config, portfolio=PortfolioService(initial_cash=5.0), _initial_equity=1.0)
    engine._sync_portfolio_from_backend()
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("⚠️ Warning: Could not fetch state from backend: ")
    assert out[-1] == "Continuing with local initial cash" and engine._initial_equity == 1.0


@pytest.mark.parametrize("cfg, line", [
    ({"local_mode": True}, "📁 Local mode: Skipping backend sync (using local files only)"),
    ({"api_token": ""}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
    ({"backend_url": None}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
])
def test_nothing_to_sync_with(bare_engine, cyclomat, http_server, capsys, cfg, line):  # noqa: F811
    base = dict(backend_url=http_server.url, api_token="t")
    base.update(cfg)
    engine = bare_engine(config=cyclomat.EngineConfig(**base), _initial_equity=1.0)
    engine._sync_portfolio_from_backend()
    assert capsys.readouterr().out == line + "\n" and http_server.requests == []


def test_state_of_the_local_market_replay(bare_engine, cyclomat, market_replay, capsys):  # noqa: F811
    state = market_replay.set_bot_state("b1", cash=90000.0, positions=[{"symbol": "OGDC", "qty": 10,
                                                                        "avg_cost": 100.0}])
    config = cyclomat.EngineConfig(backend_url=market_replay.url + "/", api_token=REPLAY_TOKEN)
    engine = bare_engine(config=config, portfolio=PortfolioService(initial_cash=100000.0), _initial_equity=1.0,
                         _session_start_equity=1.0)
    engine._sync_portfolio_from_backend()
    assert engine.portfolio.get_summary().cash == 90000.0 and engine.portfolio.get_summary().positions == []
    assert engine._initial_equity == engine._session_start_equity == state["equity"]
    assert capsys.readouterr().out.splitlines()[1:] == [
        "💰 Adjusted cash by -10,000 to match backend",
        f"✅ Synced from backend: Equity=Rs.{state['equity']:,.0f}, Cash=Rs.90,000, 1 position(s)"]

    engine.config.api_token = "wrong-token"  # the replay answers 401
    engine._sync_portfolio_from_backend()
    out = capsys.readouterr().out.splitlines()
    assert "401" in out[1] and out[-1] == "Continuing with local initial cash"
    assert engine.portfolio.get_summary().cash == 90000.0
