"""Backend clients against a loopback HTTP server scripted with the backend's routes."""

import json
from datetime import datetime, timezone

import httpx
import pytest

from support.http_server import http_server  # noqa: F401  (fixture)
from talvex.client import BackendUnavailableError, Talvex, TalvexAPIError
from talvex.telemetry import TelemetryClient

TOKEN = "tok-SECRET-123"


def client(server, cls=Talvex, **kw):
    kw.setdefault("bot_id", "b1")
    return cls(api_token=TOKEN, backend_url=server.url + "/", **kw)


def assert_token_only_in_headers(server):
    for req in server.requests:
        assert req.headers["X-Talvex-Token"] == TOKEN
        assert TOKEN not in req.path and TOKEN.encode() not in req.body


def test_update_portfolio_and_create_order(http_server):
    http_server.script("/portfolio/update", method="POST", body={"ok": True})
    http_server.script("/orders", method="POST", body={"id": "o1", "status": "queued"})
    c = client(http_server)
    ts = datetime(2026, 3, 2, 5, 0, tzinfo=timezone.utc)
    assert c.update_portfolio(equity=1.5, cash=1.0, positions=[{"symbol": "OGDC", "qty": 1}], positions_value=0.5,
                              timestamp=ts, status="ok", recent_trades=None, initial_cash=1e6) == {"ok": True}
    assert c.create_order(symbol="ogdc", side="buy", quantity=10, order_type="MARKET")["id"] == "o1"
    update, order = http_server.requests
    assert (update.method, update.path) == ("POST", "/portfolio/update")
    assert update.json == {"equity": 1.5, "cash": 1.0, "positions": [{"symbol": "OGDC", "qty": 1}],
                           "positions_value": 0.5, "timestamp": "2026-03-02T05:00:00+00:00", "status": "ok",
                           "recent_trades": [], "initial_cash": 1e6, "bot_id": "b1"}
    assert order.json == {"symbol": "OGDC", "side": "BUY", "quantity": 10, "order_type": "MARKET", "bot_id": "b1"}
    assert update.headers["x-trading-mode"] == "paper" and "authorization" not in update.headers
    assert_token_only_in_headers(http_server)


def test_executions_and_valuation_queries(http_server):
    rows = [{"id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 12.5,
             "executed_at": "2026-03-02T05:00:00+00:00"}]
    http_server.script("/orders/executions", body=rows)
    http_server.script("/portfolio/valuation", body={"equity": 5.0, "cash": 5.0, "positions": []})
    c = client(http_server, use_jwt_auth=True)
    assert c.get_order_executions(since="2026-03-02T04:00:00+00:00", limit=100) == rows
    assert c.get_order_executions(since=None, limit=100) == rows
    assert c.get_portfolio_valuation(mode="PAPER", bot_id="b2", refresh=True)["equity"] == 5.0
    first, second, valuation = http_server.requests
    assert first.path == "/orders/executions?limit=100&offset=0&since=2026-03-02T04%3A00%3A00%2B00%3A00&bot_id=b1"
    assert second.path == "/orders/executions?limit=100&offset=0&bot_id=b1"
    assert valuation.path == "/portfolio/valuation?mode=PAPER&refresh=true&bot_id=b2"
    assert valuation.headers["Authorization"] == f"Bearer {TOKEN}"
    assert_token_only_in_headers(http_server)


def test_reader_serves_the_callers_own_requests(http_server):
    http_server.script("/orders", body=[{"id": "q1"}])
    c = client(http_server)
    resp = c._reader.get(c.base_url + "/orders", params={"status": "queued", "bot_id": "b1", "limit": 50},
                         headers={"X-Talvex-Token": c.api_token, "x-trading-mode": "paper"})
    resp.raise_for_status()
    assert resp.json() == [{"id": "q1"}] and c.base_url == http_server.url
    assert_token_only_in_headers(http_server)
    c.close()
    assert c._reader.get(c.base_url + "/orders").json() == [{"id": "q1"}]  # reopened after close


@pytest.mark.parametrize("status, body, match", [
    (401, {"detail": "invalid token"}, r"HTTP 401 \(invalid token\)"),
    (500, "boom", r"HTTP 500 \(boom\)"),
    (400, {"detail": f"bad token {TOKEN}"}, r"bad token \*\*\*"),
    (200, "not json", "not JSON"),
])
def test_error_answers_raise_without_the_token(http_server, status, body, match):
    http_server.script("/portfolio/valuation", status=status, body=body)
    with pytest.raises(TalvexAPIError, match=match) as info:
        client(http_server).get_portfolio_valuation(mode="PAPER", bot_id="b1", refresh=True)
    assert TOKEN not in str(info.value)


def test_wrong_answer_shapes_are_errors(http_server):
    http_server.script("/orders/executions", body={"not": "a list"})
    http_server.script("/portfolio/valuation", body=[1, 2])
    c = client(http_server)
    with pytest.raises(TalvexAPIError):
        c.get_order_executions(since=None, limit=100)
    with pytest.raises(TalvexAPIError):
        c.get_portfolio_valuation(mode="PAPER", bot_id="b1", refresh=True)


def test_unreachable_backend_fails_fast_until_the_retry_time(monkeypatch, http_server):
    from talvex import client as client_module

    url = http_server.url
    http_server.close()  # nothing listens there any more
    clock = [1000.0]
    monkeypatch.setattr(client_module.time, "monotonic", lambda: clock[0])
    c = Talvex(api_token=TOKEN, backend_url=url, bot_id="b1")
    calls = []
    real = c._reader.request
    monkeypatch.setattr(c._reader, "request", lambda *a, **k: calls.append(1) or real(*a, **k))
    with pytest.raises(BackendUnavailableError) as info:
        c.create_order(symbol="OGDC", side="BUY", quantity=1, order_type="MARKET")
    assert TOKEN not in str(info.value)
    with pytest.raises(BackendUnavailableError, match="retrying"):
        c.create_order(symbol="OGDC", side="BUY", quantity=1, order_type="MARKET")
    assert len(calls) == 1
    clock[0] += client_module.RETRY_AFTER_SECONDS + 1
    with pytest.raises(BackendUnavailableError):
        c.create_order(symbol="OGDC", side="BUY", quantity=1, order_type="MARKET")
    assert len(calls) == 2


@pytest.mark.parametrize("kwargs, exc", [
    (dict(backend_url="ftp://x"), ValueError),
    (dict(backend_url="http://user:pw@host"), ValueError),
    (dict(backend_url="http://host?token=abc"), ValueError),
    (dict(backend_url=""), ValueError),
    (dict(backend_url="http://h", api_token="a\nb"), ValueError),
    (dict(backend_url="http://h", api_token=5), TypeError),
    (dict(backend_url="http://h", timeout=0), ValueError),
    (dict(backend_url="http://h", bot_id=3), TypeError),
])
def test_construction_checks(kwargs, exc):
    with pytest.raises(exc) as info:
        Talvex(**kwargs)
    assert "a\nb" not in str(info.value)


def test_repr_never_shows_the_token():
    for cls in (Talvex, TelemetryClient):
        c = cls(api_token=TOKEN, backend_url="http://127.0.0.1:9", bot_id="b1")
        assert TOKEN not in repr(c) and "127.0.0.1:9" in repr(c)
        assert bool(c) is True


def test_order_arguments_are_checked_before_sending(http_server):
    c = client(http_server)
    for kwargs in (dict(symbol="", side="BUY", quantity=1), dict(symbol="A", side="HOLD", quantity=1),
                   dict(symbol="A", side="BUY", quantity=0), dict(symbol="A", side="BUY", quantity=float("nan"))):
        with pytest.raises(ValueError):
            c.create_order(order_type="MARKET", **kwargs)
    assert http_server.requests == []


def test_telemetry_client_events_reports_and_the_shared_operations(http_server):
    for path in ("/telemetry/events", "/telemetry/cycles", "/telemetry/intraday", "/portfolio/update"):
        http_server.script(path, method="POST", body={"ok": True})
    c = TelemetryClient(bot_id="b1", api_token=TOKEN, account_id="acct", backend_url=http_server.url,
                        bot_label="b1", user_id="u1", use_jwt_auth=False)
    assert (c.bot_label, c.base_url, c.api_token, c.account_id, c.user_id) == ("b1", http_server.url, TOKEN, "acct", "u1")
    c.log_event(message="bot_started: up", level="info", context={"at": datetime(2026, 1, 1)}, stream="system")
    c.push_cycle_report({"bot_id": "b1", "status": "ok", "equity": 1.0})
    c.push_intraday("OGDC", [{"ts": "t", "price": 1.0, "volume": 2.0}])
    c.update_portfolio(equity=1.0, cash=1.0, positions=[], positions_value=0.0, timestamp="t", status="ok",
                       recent_trades=[], initial_cash=1.0)
    events, cycles, intraday, update = http_server.requests
    assert events.json == {"message": "bot_started: up", "level": "info", "context": {"at": "2026-01-01T00:00:00"},
                           "stream": "system", "bot_id": "b1"}
    assert cycles.json["status"] == "ok" and intraday.json == {"symbol": "OGDC", "points": [
        {"ts": "t", "price": 1.0, "volume": 2.0}]}
    assert update.path == "/portfolio/update"
    assert_token_only_in_headers(http_server)
    with pytest.raises(TypeError):
        c.log_event(message=None)


# -- against the local market replay ---------------------------------------------------------------------------

from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: E402,F401  (fixture)


def test_round_trip_of_an_order_through_the_replay(market_replay):
    from talvex.trader_core.portfolio.service import PortfolioService

    c = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, account_id=None, user_id="u1", backend_url=market_replay.url,
               timeout=5.0, use_jwt_auth=False)
    market_replay.set_market("closed")
    order = c.create_order(symbol="OGDC", side="BUY", quantity=10, order_type="MARKET")
    assert order["status"] == "queued" and order["symbol"] == "OGDC"
    assert c.get_order_executions(since=None, limit=100) == []
    market_replay.set_market("open")  # the backend fills queued orders at the open
    [execution] = c.get_order_executions(since=None, limit=100)
    assert (execution["symbol"], execution["side"], execution["quantity"]) == ("OGDC", "BUY", 10)
    assert c.get_order_executions(since=execution["executed_at"], limit=100) == []

    # the engine replays executions into its ledger and reports the books back
    ledger = PortfolioService(initial_cash=1_000_000.0)
    ledger.buy(execution["symbol"], float(execution["quantity"]), float(execution["price"]))
    s = ledger.get_summary()
    assert c.update_portfolio(equity=s.equity, cash=s.cash, positions=s.positions, positions_value=s.equity - s.cash,
                              timestamp=datetime.now(timezone.utc), status="ok", recent_trades=[],
                              initial_cash=ledger.initial_cash) == {"ok": True}
    valuation = c.get_portfolio_valuation(mode="PAPER", bot_id="b1", refresh=True)
    assert valuation["cash"] == pytest.approx(s.cash, abs=0.01)
    assert [p["symbol"] for p in valuation["positions"]] == ["OGDC"]
    resp = c._reader.get(c.base_url + "/orders", params={"status": "FILLED", "bot_id": "b1", "limit": 10},
                         headers={"X-Talvex-Token": c.api_token, "x-trading-mode": "paper"})
    resp.raise_for_status()
    assert resp.json()["count"] == 1


def test_telemetry_reaches_the_replay(market_replay):
    from talvex.trader_core.execution.telemetry import BackendRelayTelemetry, CycleReport

    c = TelemetryClient(bot_id="b1", api_token=REPLAY_TOKEN, account_id=None, backend_url=market_replay.url,
                        bot_label="b1", user_id="u1", use_jwt_auth=False)
    c.log_event(message="bot_started: up", level="info", context={"symbols": ["OGDC"]}, stream="system")
    relay = BackendRelayTelemetry(c)
    relay.publish(CycleReport(bot_id="b1", timestamp=datetime.now(timezone.utc), status="running", equity=1.0,
                              cash=1.0, positions_value=0.0, metrics={}, positions=[], trades=[], prices={},
                              batches=[]))
    relay.publish_intraday("OGDC", [{"ts": "2026-03-02T05:00:00+00:00", "price": 100.0, "volume": 5.0}])
    relay.close()
    assert market_replay.telemetry["events"][0]["message"] == "bot_started: up"
    assert market_replay.telemetry["cycles"][0]["status"] == "running"
    assert market_replay.telemetry["intraday"][0]["symbol"] == "OGDC"


def test_a_wrong_token_is_refused_by_the_replay(market_replay):
    c = Talvex(bot_id="b1", api_token="not-the-token", backend_url=market_replay.url)
    with pytest.raises(TalvexAPIError, match="HTTP 401") as info:
        c.get_portfolio_valuation(mode="PAPER", bot_id="b1", refresh=True)
    assert info.value.status_code == 401 and "not-the-token" not in str(info.value)
