"""The local market replay: routes, tokens, streams, control and determinism."""

import json
import math
import os
import signal
import socket
import subprocess
import sys
import time
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
import requests
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

from support.market_replay import REPLAY_TOKEN, FakeClock, market_replay, running_replay  # noqa: F401
from tools.market_replay import LISTINGS, TICK_STEP_S, TIMEFRAMES, MarketReplay, SyntheticSession

ROOT = Path(__file__).resolve().parents[2]
AUTH = {"X-Talvex-Token": REPLAY_TOKEN}
SYMBOLS = [lst.symbol for lst in LISTINGS]
# Wednesday 2025-12-17 10:00:00 PKT: a 15-minute boundary inside the session.
WED_10_PKT = datetime(2025, 12, 17, 5, 0, tzinfo=timezone.utc).timestamp()


def get(replay, path, **kw):
    return requests.get(replay.url + path, timeout=5, **kw)


def post(replay, path, body, **kw):
    return requests.post(replay.url + path, json=body, timeout=5, **kw)


def wait_for(replay, key, count):
    deadline = time.monotonic() + 5
    while replay.state()[key] < count:
        assert time.monotonic() < deadline, f"{key} never reached {count}"
        time.sleep(0.01)


def market_socket(replay, token=REPLAY_TOKEN):
    ws = connect(f"{replay.ws_url}/ws/market?token={token}", open_timeout=5)
    wait_for(replay, "market_connections", 1)
    return ws


def recv_json(ws, kind, timeout=5.0):
    """The next message of type ``kind`` (pings and ticks of other kinds skipped)."""
    deadline = time.monotonic() + timeout
    while True:
        frame = ws.recv(timeout=max(0.01, deadline - time.monotonic()))
        message = json.loads(frame)
        if message.get("type") == kind or message.get("event") == kind:
            return message


@pytest.fixture
def clocked():
    """A replay on a fake wall clock starting Wednesday 10:00 PKT, speed 60."""
    clock = FakeClock(WED_10_PKT)
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, clock=clock) as replay:
        replay.fake_clock = clock
        yield replay


# ------------------------------------------------------------------ the session


def walk(session, steps):
    return [session.step() for _ in range(steps)]


def test_session_is_deterministic_for_a_seed():
    anchor = int(WED_10_PKT)
    a, b = SyntheticSession(7, anchor), SyntheticSession(7, anchor)
    assert walk(a, 200) == walk(b, 200)
    assert a.klines("OGDC", "15m", 100) == b.klines("OGDC", "15m", 100)
    assert a.stats() == b.stats()
    # Another seed walks elsewhere; another anchor only moves the timestamps.
    other = SyntheticSession(8, anchor)
    assert [t["OGDC"]["price"] for t in walk(other, 50)] != [t["OGDC"]["price"] for t in walk(SyntheticSession(7, anchor), 50)]
    later = SyntheticSession(7, anchor + 86400 * 3)
    prices = lambda s: [{k: v["price"] for k, v in t.items()} for t in walk(s, 50)]  # noqa: E731
    assert prices(later) == prices(SyntheticSession(7, anchor))
    shifted = SyntheticSession(7, anchor + 900).klines("PPL", "15m", 100)
    base = SyntheticSession(7, anchor).klines("PPL", "15m", 100)
    assert [r["close"] for r in shifted] == [r["close"] for r in base]
    assert [r["timestamp"] - 900_000 for r in shifted] == [r["timestamp"] for r in base]


@pytest.mark.parametrize("tf", list(TIMEFRAMES))
def test_history_has_enough_sound_bars_for_every_symbol(tf):
    session = SyntheticSession(7, int(WED_10_PKT))
    walk(session, 10)
    for listing in LISTINGS:
        rows = session.klines(listing.symbol, tf, 100)
        assert len(rows) == 100
        stamps = [r["timestamp"] for r in rows]
        assert stamps == sorted(set(stamps))
        for r in rows:
            assert r["low"] <= min(r["open"], r["close"]) <= max(r["open"], r["close"]) <= r["high"]
            assert r["volume"] >= 0
            assert 0.5 * listing.ref_price < r["close"] < 1.5 * listing.ref_price
        if tf == "1d":
            days = [datetime.fromtimestamp(s / 1000, timezone.utc) for s in stamps]
            assert all(d.weekday() < 5 and d.hour == 0 for d in days)
        else:
            assert all(s % (TIMEFRAMES[tf] * 1000) == 0 for s in stamps)
        # The latest bar is the live one and ends at the last trade.
        assert rows[-1]["close"] == session.last_price(listing.symbol)


def test_prices_stay_on_the_rupee_grid_and_near_their_levels():
    session = SyntheticSession(3, int(WED_10_PKT))
    for ticks in walk(session, 1440):  # a full six-hour session
        for sym, t in ticks.items():
            assert t["price"] == round(t["price"], 2) and t["bid"] < t["price"] < t["ask"]
            assert t["low"] <= t["price"] <= t["high"]
    for listing in LISTINGS:
        assert abs(math.log(session.last_price(listing.symbol) / listing.ref_price)) < 0.15


# ------------------------------------------------------------- the market stream


def test_ticks_carry_compressed_time_and_bars_close_every_15_wall_seconds(clocked):
    with market_socket(clocked) as ws:
        bar_starts, closes, seen = {}, [], []
        for advance in range(4):
            clocked.fake_clock.advance(15.0)  # 15 wall seconds = 900 virtual seconds at speed 60
            for _ in range(60):
                message = recv_json(ws, "market_ticks")
                assert list(message["ticks"]) == SYMBOLS
                tick = message["ticks"]["OGDC"]
                seen.append(tick["timestamp_ms"])
                interval = tick["timestamp_ms"] // 900_000
                if bar_starts.get("OGDC") not in (None, interval):
                    closes.append(advance)
                bar_starts["OGDC"] = interval
        # One tick per 15 virtual seconds, and one 15-minute bar closed per 15 wall seconds.
        assert [b - a for a, b in zip(seen, seen[1:])] == [TICK_STEP_S * 1000] * (len(seen) - 1)
        assert seen[0] == int(WED_10_PKT * 1000) + 15_000
        assert closes == [0, 1, 2, 3]
        # A ping every 30 wall seconds, but no pulse or heartbeat at this speed.
        clocked.fake_clock.advance(30.0)
        kinds = set()
        while "ping" not in kinds:
            kinds.add(json.loads(ws.recv(timeout=5))["type"])
        assert kinds <= {"market_ticks", "ping"}


def test_stream_and_rest_agree_and_replays_repeat(clocked):
    with market_socket(clocked) as ws:
        clocked.fake_clock.advance(15)
        price = envelope(clocked, "/ticks/REG/OGDC")["price"]  # the answer runs the due steps
        first = [recv_json(ws, "market_ticks") for _ in range(60)]
        assert first[-1]["ticks"]["OGDC"]["price"] == price
    # Another replay with the same seed and start sends the same frames.
    clock = FakeClock(WED_10_PKT)
    with running_replay(seed=7, token=None, clock=clock) as again, market_socket(again) as ws:
        clock.advance(15)
        assert [recv_json(ws, "market_ticks") for _ in range(60)] == first


def test_real_time_sends_heartbeats_and_start_time_sets_the_session():
    clock = FakeClock(WED_10_PKT + 7)
    with running_replay(speed=1, token=None, clock=clock, start_time=WED_10_PKT - 3600) as replay:
        with market_socket(replay) as ws:
            clock.advance(30)
            tick = recv_json(ws, "market_ticks")["ticks"]["MCB"]
            assert tick["timestamp_ms"] == int(WED_10_PKT - 3600) * 1000 + 15_000  # virtual, from start_time
            hb = recv_json(ws, "hb")
            assert set(hb) == {"type", "prices", "bid", "ask"} and set(hb["prices"]) == set(SYMBOLS)
            # No trading while closed; trading resumes from the same prices.
            replay.set_market("closed")
            before = replay.state()
            clock.advance(60)
            after = replay.state()
            assert after["prices"] == before["prices"] and after["steps"] == before["steps"] + 4
            replay.set_market("open")
            clock.advance(15)
            assert replay.state()["steps"] == after["steps"] + 1


def test_market_socket_control_messages(clocked):
    market_replay = clocked
    with market_socket(market_replay) as ws:
        clocked.fake_clock.advance(1.0)
        entry = recv_json(ws, "market_ticks")["ticks"]["LUCK"]
        assert set(entry) >= {"symbol", "price", "last", "bid", "ask", "volume", "high", "low", "timestamp_ms"}
        assert market_replay.send_ping() == 1
        ping = recv_json(ws, "ping")
        ws.send(json.dumps({"type": "pong", "timestamp": ping["timestamp"]}))
        market_replay.send_pulse("hb")
        hb = recv_json(ws, "hb")
        assert set(hb["prices"]) == set(SYMBOLS) and set(hb["bid"]) == set(SYMBOLS) == set(hb["ask"])
        assert all(hb["bid"][s] < hb["prices"][s] < hb["ask"][s] for s in SYMBOLS)
        market_replay.send_pulse()
        assert recv_json(ws, "market_prices")["prices"] == market_replay.state()["prices"]
        market_replay.send_error("feed paused")
        assert recv_json(ws, "error") == {"type": "error", "message": "feed paused"}
        market_replay.send_malformed("{oops")
        while (frame := ws.recv(timeout=5)) != "{oops":
            json.loads(frame)
        assert json.loads(market_replay.received[0]) == {"type": "pong", "timestamp": ping["timestamp"]}
        with pytest.raises(ValueError, match="market_prices or hb"):
            market_replay.send_pulse("kline")
        assert market_replay.drop_market() == 1
        with pytest.raises(ConnectionClosed):
            while True:
                ws.recv(timeout=5)
        assert ws.close_code == 1001


def test_drop_market_abort_cuts_the_connection(market_replay):
    with market_socket(market_replay) as ws:
        recv_json(ws, "market_ticks")
        market_replay.drop_market(abort=True)
        with pytest.raises(ConnectionClosed):
            while True:
                ws.recv(timeout=5)
        assert ws.close_code is None or ws.close_code == 1006


def test_refuse_market_accepts_then_closes_new_sockets(market_replay):
    with market_socket(market_replay) as kept:
        assert market_replay.refuse_market() is True
        # a socket already open keeps streaming; a new one is closed with the code given
        recv_json(kept, "market_ticks")
        with connect(f"{market_replay.ws_url}/ws/market?token={REPLAY_TOKEN}", open_timeout=5) as ws:
            with pytest.raises(ConnectionClosed):
                ws.recv(timeout=5)
            assert ws.close_code == 1008
        assert post(market_replay, "/_control/refuse", {"on": False}, headers=AUTH).json()["refusing"] is False
        with pytest.raises(ValueError, match="close code"):
            market_replay.refuse_market(code=99)
    with market_socket(market_replay) as ws:
        recv_json(ws, "market_ticks")


@pytest.mark.parametrize("path", ["/ws/market", "/ws/account_updates/me"])
def test_socket_handshake_needs_the_token(market_replay, path):
    for query in ("?token=wrong", "?account_id=a1", ""):
        with pytest.raises(InvalidStatus) as ei:
            connect(market_replay.ws_url + path + query, open_timeout=5)
        assert ei.value.response.status_code == 403
    with connect(f"{market_replay.ws_url}{path}?token={REPLAY_TOKEN}&account_id=a1", open_timeout=5):
        pass


def test_without_a_token_everything_is_accepted():
    with running_replay(token=None) as replay:
        with connect(replay.ws_url + "/ws/market", open_timeout=5) as ws:
            recv_json(ws, "market_ticks")
        assert get(replay, "/market/status").status_code == 200
        assert get(replay, "/orders", headers={"X-Talvex-Token": "anything"}).status_code == 200


def test_account_updates_go_to_the_account_asked_for(market_replay):
    base = f"{market_replay.ws_url}/ws/account_updates/me?token={REPLAY_TOKEN}&account_id="
    with connect(base + "a1", open_timeout=5) as one, connect(base + "a2", open_timeout=5) as two:
        wait_for(market_replay, "account_connections", 2)
        assert market_replay.push_account_update(1050000, "a1") == 1
        assert json.loads(one.recv(timeout=5)) == {"event": "ACCOUNT_UPDATE", "account_id": "a1", "new_cash": 1050000}
        r = post(market_replay, "/_control/account_update", {"new_cash": 2500.5}, headers=AUTH)
        assert r.json() == {"sent": 2}
        assert json.loads(one.recv(timeout=5))["new_cash"] == json.loads(two.recv(timeout=5))["new_cash"] == 2500.5
        with pytest.raises(ValueError, match="finite number"):
            market_replay.push_account_update(float("nan"))


# ------------------------------------------------------------------ backend REST


BACKEND_GETS = ["/market/status", "/orders", "/orders/executions", "/bots/b1/state", "/portfolio/valuation",
                "/_control/state"]
BACKEND_POSTS = ["/orders", "/portfolio/update", "/telemetry/events", "/telemetry/cycles", "/telemetry/intraday",
                 "/_control/market"]


@pytest.mark.parametrize("method,path", [("GET", p) for p in BACKEND_GETS] + [("POST", p) for p in BACKEND_POSTS])
@pytest.mark.parametrize("headers", [{}, {"X-Talvex-Token": "wrong"}, {"X-Talvex-Token": ""}])
def test_backend_routes_need_the_token(market_replay, method, path, headers):
    r = requests.request(method, market_replay.url + path, json={}, headers=headers, timeout=5)
    assert r.status_code == 401 and r.json() == {"detail": "invalid token"}


def test_market_status_through_bourseoracle(clocked):
    from talvex.utils.bourseoracle import MarketHoursService

    svc = MarketHoursService(backend_url=clocked.url, api_token=REPLAY_TOKEN)
    status = svc.get_status()
    assert not svc.is_using_fallback()
    assert (status.is_open, status.can_trade, status.can_paper_trade, status.status) == (True, True, True, "OPN")
    assert status.session_start.isoformat() == "2025-12-17T09:30:00+05:00"
    assert status.session_end.isoformat() == "2025-12-17T15:30:00+05:00"
    assert status.next_market_open.isoformat() == "2025-12-18T09:30:00+05:00"
    clocked.set_market("closed")
    status = svc.get_status(force_refresh=True)
    assert (status.is_open, status.can_trade, status.status, status.status_text) == (False, False, "CLS", "Market Closed")
    # By the timetable: Wednesday 10:00 is open, Saturday is a weekend.
    clocked.set_market("timetable")
    assert svc.get_status(force_refresh=True).is_open is True
    clocked.fake_clock.advance(3 * 86400)
    status = svc.get_status(force_refresh=True)
    assert (status.is_open, status.is_weekend, status.session_start) == (False, True, None)
    assert not svc.is_using_fallback()
    # A wrong token is refused, and the client falls back to its own answer.
    other = MarketHoursService(backend_url=clocked.url, api_token="wrong")
    assert other.get_status().status_text == "Local Calculation" and other.is_using_fallback()


def test_orders_queue_while_closed_and_execute_at_the_open(clocked):
    clocked.set_market("closed")
    r = post(clocked, "/orders", {"symbol": "ogdc", "side": "BUY", "quantity": 100, "order_type": "MARKET",
                                  "bot_id": "b1"}, headers=AUTH)
    assert r.status_code == 200
    order = r.json()
    assert order["status"] == "queued" and order["id"]
    assert {k: order[k] for k in ("symbol", "side", "quantity", "order_type", "bot_id")} == {
        "symbol": "OGDC", "side": "BUY", "quantity": 100, "order_type": "MARKET", "bot_id": "b1"}
    assert order["submission_time"] == "2025-12-18T09:30:00+05:00"  # the next opening
    clocked.queue_order("PPL", "SELL", 50, bot_id="b2")
    queued = get(clocked, "/orders?status=QUEUED&bot_id=b1&limit=1000", headers=AUTH).json()["orders"]
    assert [(o["symbol"], o["side"], o["quantity"]) for o in queued] == [("OGDC", "BUY", 100)]
    assert len(get(clocked, "/orders", headers=AUTH).json()["orders"]) == 2
    clocked.fake_clock.advance(60)
    assert get(clocked, "/orders/executions", headers=AUTH).json() == []  # closed: nothing filled

    clocked.set_market("open")
    before = (datetime.fromtimestamp(clocked.fake_clock(), timezone.utc) - timedelta(seconds=1)).isoformat()
    executions = get(clocked, "/orders/executions", params={"since": before}, headers=AUTH).json()
    assert [(e["symbol"], e["side"], e["quantity"]) for e in executions] == [("OGDC", "BUY", 100), ("PPL", "SELL", 50)]
    price = clocked.state()["prices"]["OGDC"]
    assert set(executions[0]) == {"id", "order_id", "symbol", "side", "quantity", "price", "executed_at"}
    assert executions[0]["order_id"] == order["id"]
    assert executions[0]["price"] == price
    assert datetime.fromisoformat(executions[0]["executed_at"]).utcoffset() == timedelta(0)
    assert get(clocked, "/orders?status=QUEUED", headers=AUTH).json()["orders"] == []
    # since is exclusive; limit, offset and bot_id select.
    assert get(clocked, "/orders/executions", params={"since": executions[0]["executed_at"]}, headers=AUTH).json() == []
    page = get(clocked, "/orders/executions", params={"limit": 1, "offset": 1}, headers=AUTH).json()
    assert [e["symbol"] for e in page] == ["PPL"]
    assert [e["symbol"] for e in get(clocked, "/orders/executions?bot_id=b1", headers=AUTH).json()] == ["OGDC"]
    # The fill reaches the bot's state and valuation.
    state = get(clocked, "/bots/b1/state", headers=AUTH).json()
    assert state["cash"] == pytest.approx(1_000_000 - 100 * price)
    assert [(p["symbol"], p["quantity"]) for p in state["positions"]] == [("OGDC", 100)]


def test_orders_fill_in_parts_and_pages_come_back_short_on_request(clocked):
    clocked.set_market("closed")
    order = clocked.queue_order("OGDC", "SELL", 1000, bot_id="b1")
    part = clocked.fill_order(order["id"], 400)  # a backend's own partial fill, market closed or not
    assert part["order"]["status"] == "PARTIALLY_FILLED" and part["execution"]["quantity"] == 400
    clocked.set_market("open")
    clocked.fake_clock.advance(60)
    (listed,) = get(clocked, "/orders?bot_id=b1", headers=AUTH).json()["orders"]
    assert listed["status"] == "PARTIALLY_FILLED"  # the open fills queued orders only
    with pytest.raises(ValueError, match="between 0 and the 600 left"):
        clocked.fill_order(order["id"], 601)
    assert clocked.fill_order(order["id"], 600)["order"]["status"] == "FILLED"
    assert clocked.fill_order(order["id"], 0, "CANCELLED")["execution"] is None
    executions = get(clocked, "/orders/executions", headers=AUTH).json()
    assert [(e["order_id"], e["quantity"]) for e in executions] == [(order["id"], 400), (order["id"], 600)]

    assert post(clocked, "/_control/cut_page", {"rows": 1, "after": 1}, headers=AUTH).json() == {"rows": 1, "after": 1}
    assert len(get(clocked, "/orders/executions", headers=AUTH).json()) == 2
    assert len(get(clocked, "/orders/executions", headers=AUTH).json()) == 1  # the one cut short
    assert len(get(clocked, "/orders/executions", headers=AUTH).json()) == 2


@pytest.mark.parametrize("body,detail", [
    ({"symbol": "ZZZ", "side": "BUY", "quantity": 1}, "unknown symbol"),
    ({"symbol": "OGDC", "side": "HOLD", "quantity": 1}, "BUY or SELL"),
    ({"symbol": "OGDC", "side": "BUY", "quantity": 0}, "positive"),
    ({"symbol": "OGDC", "side": "BUY", "quantity": "10"}, "finite number"),
    ({"symbol": "OGDC", "side": "BUY", "quantity": 1, "order_type": "LIMIT"}, "MARKET"),
])
def test_bad_orders_are_refused(market_replay, body, detail):
    r = post(market_replay, "/orders", body, headers=AUTH)
    assert r.status_code == 422 and detail in r.json()["detail"]
    assert market_replay.state()["orders"] == []


@pytest.mark.parametrize("query", ["since=yesterday", "limit=x", "limit=-1", "offset=1.5"])
def test_bad_execution_queries_are_refused(market_replay, query):
    assert get(market_replay, "/orders/executions?" + query, headers=AUTH).status_code == 422


def test_portfolio_update_sets_bot_state_and_valuation(market_replay):
    update = {
        "equity": 1_010_000.0, "cash": 950_000.0, "positions_value": 60_000.0, "timestamp": "2025-12-17T10:00:00+05:00",
        "status": "ok", "recent_trades": [], "initial_cash": 1_000_000.0, "bot_id": "b7",
        "positions": [{"symbol": "HUBC", "qty": 200, "avg_cost": 150.0, "current_price": 151.0,
                       "market_value": 30200.0, "unrealized_pnl": 200.0}],
    }
    assert post(market_replay, "/portfolio/update", update, headers=AUTH).json() == {"ok": True}
    state = get(market_replay, "/bots/b7/state", headers={**AUTH, "x-trading-mode": "live"}).json()
    assert state["cash"] == 950_000.0 and state["positions"][0]["symbol"] == "HUBC"
    # The valuation answers the state last posted for the bot, whatever the prices did since.
    value = get(market_replay, "/portfolio/valuation?mode=PAPER&bot_id=b7&refresh=true", headers=AUTH).json()
    assert value == {"timestamp": "2025-12-17T10:00:00+05:00", "equity": 1_010_000.0, "cash": 950_000.0,
                     "positions_value": 60_000.0,
                     "positions": [{"symbol": "HUBC", "quantity": 200, "avg_price": 150.0, "market_price": 151.0,
                                    "market_value": 30200.0}]}
    # A later post replaces it; a row without a mark is marked at its average price.
    later = dict(update, equity=990_000.0, cash=960_000.0, positions_value=None, timestamp="2025-12-17T10:05:00+05:00",
                 positions={"ogdc": {"quantity": 100, "avg_price": 300.0}})
    assert post(market_replay, "/portfolio/update", later, headers=AUTH).json() == {"ok": True}
    value = get(market_replay, "/portfolio/valuation?mode=PAPER&bot_id=b7", headers=AUTH).json()
    assert (value["timestamp"], value["equity"], value["cash"], value["positions_value"]) == \
        ("2025-12-17T10:05:00+05:00", 990_000.0, 960_000.0, 30_000.0)
    assert value["positions"] == [{"symbol": "OGDC", "quantity": 100, "avg_price": 300.0, "market_price": 300.0,
                                   "market_value": 30_000.0}]
    # Another bot's valuation is its own.
    other = get(market_replay, "/portfolio/valuation?mode=PAPER&bot_id=b8", headers=AUTH).json()
    assert (other["equity"], other["positions"]) == (1_000_000.0, [])
    # A fill of the replay's own order book values the holdings at the replay's prices again.
    market_replay.queue_order("OGDC", "BUY", 10, bot_id="b7")
    deadline = time.monotonic() + 5
    while not market_replay.state()["executions"]:  # filled at the next tick
        assert time.monotonic() < deadline, "the queued order was never filled"
        time.sleep(0.05)
    value = get(market_replay, "/portfolio/valuation?mode=PAPER&bot_id=b7", headers=AUTH).json()
    row = value["positions"][0]
    assert (row["symbol"], row["quantity"]) == ("OGDC", 110)
    assert row["market_value"] == pytest.approx(110 * row["market_price"])
    assert value["equity"] == pytest.approx(value["cash"] + value["positions_value"])
    # An unknown bot starts with the default cash and nothing held.
    fresh = get(market_replay, "/bots/new-bot/state", headers=AUTH).json()
    assert (fresh["cash"], fresh["equity"], fresh["positions"]) == (1_000_000.0, 1_000_000.0, [])
    assert market_replay.set_bot_state("b7", cash=5.0, positions={})["equity"] == 5.0
    bad = dict(update, cash=float("inf"))
    r = requests.post(market_replay.url + "/portfolio/update", data=json.dumps(bad), headers=AUTH, timeout=5)
    assert r.status_code == 422


def test_telemetry_routes_record_what_is_posted(market_replay):
    bodies = {
        "/telemetry/events": {"message": "started", "level": "info", "context": {"bot": "b1"}, "stream": "system"},
        "/telemetry/cycles": {"timestamp": "2025-12-17T10:00:00+05:00", "equity": 1.0, "status": "ok"},
        "/telemetry/intraday": {"symbol": "OGDC", "points": [{"ts": "2025-12-17T05:00:00+00:00", "price": 1.0}]},
    }
    for path, body in bodies.items():
        assert post(market_replay, path, body, headers=AUTH).json() == {"ok": True}
    assert market_replay.telemetry == {
        "events": [bodies["/telemetry/events"]],
        "cycles": [bodies["/telemetry/cycles"]],
        "intraday": [bodies["/telemetry/intraday"]],
    }
    assert post(market_replay, "/telemetry/events", [1, 2], headers=AUTH).status_code == 422


def test_malformed_requests(market_replay):
    url = market_replay.url
    assert requests.post(url + "/orders", data=b"{nope", headers=AUTH, timeout=5).status_code == 400
    assert requests.delete(url + "/orders", headers=AUTH, timeout=5).status_code == 405
    assert get(market_replay, "/nowhere", headers=AUTH).status_code == 404
    for head, status in [
        (b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"411"),
        (b"Content-Length: 99999999\r\n\r\n", b"413"),
        (b"X-Talvex-Token: " + REPLAY_TOKEN.encode() + b"\r\nContent-Length: 2\r\n\r\n{}", b"401"),  # sent twice
    ]:
        with socket.create_connection((market_replay.host, market_replay.port), timeout=5) as sock:
            sock.sendall(b"POST /orders HTTP/1.1\r\nHost: x\r\nX-Talvex-Token: " + REPLAY_TOKEN.encode() + b"\r\n" + head)
            assert sock.recv(100).startswith(b"HTTP/1.1 " + status)


def test_injected_failures(market_replay):
    assert market_replay.fail_next(500) == 1
    r = get(market_replay, "/symbols")
    assert r.status_code == 500 and r.json()["success"] is False
    assert get(market_replay, "/symbols").status_code == 200
    market_replay.fail_next(429, count=2, path="/market")
    assert get(market_replay, "/symbols").status_code == 200  # another path: untouched
    for _ in range(2):
        r = get(market_replay, "/market/status", headers=AUTH)
        assert r.status_code == 429 and r.headers["Retry-After"] == "1" and r.json() == {"detail": "injected failure"}
    assert get(market_replay, "/market/status", headers=AUTH).status_code == 200
    # The same through the control route; control calls are never failed.
    assert post(market_replay, "/_control/fail_next", {"status": 503}, headers=AUTH).json() == {"pending": 1}
    assert get(market_replay, "/_control/state", headers=AUTH).json()["pending_failures"] == 1
    assert get(market_replay, "/orders", headers=AUTH).status_code == 503
    assert post(market_replay, "/_control/fail_next", {"status": 200}, headers=AUTH).status_code == 422
    with pytest.raises(ValueError, match="HTTP error status"):
        market_replay.fail_next(302)


def test_control_routes(market_replay):
    r = post(market_replay, "/_control/market", {"state": "closed"}, headers=AUTH)
    assert r.json() == {"market": "closed", "is_open": False}
    assert get(market_replay, "/market/status", headers=AUTH).json()["is_open"] is False
    assert post(market_replay, "/_control/market", {"state": "shut"}, headers=AUTH).status_code == 422
    order = post(market_replay, "/_control/orders", {"symbol": "MCB", "side": "SELL", "quantity": 5}, headers=AUTH)
    assert order.json()["status"] == "QUEUED"
    state = get(market_replay, "/_control/state", headers=AUTH).json()
    assert state["market"] == "closed" and [o["symbol"] for o in state["orders"]] == ["MCB"]
    assert post(market_replay, "/_control/bot_state", {"bot_id": "b1", "cash": 10.0}, headers=AUTH).json()["cash"] == 10.0
    for action in ("ping", "pulse", "error", "malformed", "drop"):
        assert post(market_replay, "/_control/" + action, {}, headers=AUTH).status_code == 200
    assert post(market_replay, "/_control/nothing", {}, headers=AUTH).status_code == 404
    for action, body in [("market", {"sate": "open"}), ("bot_state", {"cash": 1.0}), ("ping", {"now": 1})]:
        assert post(market_replay, "/_control/" + action, body, headers=AUTH).status_code == 422
    with pytest.raises(ValueError, match="bot_id"):
        market_replay.set_bot_state("", cash=1.0)


# ------------------------------------------------------------------ PSX Terminal


def envelope(replay, path):
    r = get(replay, path)  # public: no token
    assert r.status_code == 200, path
    body = r.json()
    assert body["success"] is True
    return body["data"]


def test_terminal_routes_answer_in_envelopes(clocked):
    market_replay = clocked
    clocked.fake_clock.advance(60)
    assert envelope(market_replay, "/symbols") == SYMBOLS
    tick = envelope(market_replay, "/ticks/REG/OGDC")
    assert set(tick) >= {"symbol", "price", "change", "changePercent", "volume", "value", "high", "low", "bid",
                         "bidVol", "ask", "askVol", "st", "timestamp"}
    assert tick["st"] == "OPN" and abs(tick["changePercent"]) < 0.2  # a fraction, not percent
    index = envelope(market_replay, "/ticks/IDX/KSE100")
    assert index["symbol"] == "KSE100" and 50_000 < index["price"] < 200_000
    fundamentals = envelope(market_replay, "/fundamentals/HUBC")
    assert fundamentals["price"] == envelope(market_replay, "/ticks/REG/HUBC")["price"]
    company = envelope(market_replay, "/companies/LUCK")
    assert company["financialStats"]["marketCap"]["numeric"] > 0 and company["keyPeople"]
    assert isinstance(company["businessDescription"], str)
    assert all({"amount", "ex_date"} <= set(d) for d in envelope(market_replay, "/dividends/MCB"))
    stats = envelope(market_replay, "/stats/REG")
    assert stats["gainers"] + stats["losers"] + stats["unchanged"] == len(SYMBOLS)
    assert {i["symbol"] for i in stats["topVolume"]} == set(SYMBOLS)
    assert envelope(market_replay, "/stats/FUT")["topGainers"] == []
    sectors = envelope(market_replay, "/stats/sectors")
    assert sectors["Oil & Gas Exploration Companies"]["symbols"] == ["OGDC", "PPL"]
    assert sum(len(s["symbols"]) for s in sectors.values()) == len(SYMBOLS)


def test_terminal_klines(clocked):
    clocked.fake_clock.advance(30)
    bars = envelope(clocked, "/klines/OGDC/1m?limit=100&start=0")
    assert len(bars) == 100 and set(bars[0]) >= {"timestamp", "open", "high", "low", "close", "volume"}
    assert bars[-1]["close"] == envelope(clocked, "/ticks/REG/OGDC")["price"]
    assert len(envelope(clocked, "/klines/OGDC/1d")) == 100
    latest = envelope(clocked, "/klines/OGDC/1d?limit=1")
    assert len(latest) == 1 and latest[0]["timestamp"] == int(WED_10_PKT // 86400 * 86400 * 1000)
    start = int(WED_10_PKT * 1000) - 3_600_000
    window = envelope(clocked, f"/klines/PPL/15m?limit=100&start={start}&end={int(WED_10_PKT * 1000)}")
    assert [b["timestamp"] for b in window] == [start + i * 900_000 for i in range(5)]


@pytest.mark.parametrize("path,status", [
    ("/ticks/REG/NOPE", 404), ("/ticks/BNB/P01GIS", 404), ("/ticks/IDX/KSE999", 404), ("/fundamentals/X", 404),
    ("/klines/OGDC/2m", 400), ("/klines/OGDC/1d?limit=abc", 400), ("/stats/XYZ", 404), ("/companies/NOPE", 404),
])
def test_terminal_errors(market_replay, path, status):
    r = get(market_replay, path)
    assert r.status_code == status and r.json()["success"] is False


def test_velquin_fallback_synthesises_from_the_replay(clocked, monkeypatch, tmp_path):
    market_replay = clocked
    clocked.fake_clock.advance(60)
    import talvex.data.velquinbridge as vb

    monkeypatch.setenv("TALVEX_CACHE_DB", str(tmp_path / "cache.db"))
    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", market_replay.url)

    def market_watch_down():
        raise RuntimeError("feed down")

    monkeypatch.setattr(vb, "lib_get_market_watch", market_watch_down)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        svc = vb.VelquinService()
    [row] = svc.get_market_watch("ogdc")
    fundamentals = envelope(market_replay, "/fundamentals/OGDC")
    assert row["symbol"] == "OGDC" and row["price"] == row["current"] == fundamentals["price"]
    assert row["change_percent"] == fundamentals["changePercent"]
    assert row["volume"] == envelope(market_replay, "/klines/OGDC/1d?limit=1")[0]["volume"]


# ------------------------------------------------------------------ command line


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_command_prints_its_url_and_stops_on_signal(sig):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tools.market_replay", "--port", "0", "--speed", "60", "--seed", "7"],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        assert requests.get(url + "/symbols", timeout=5).json()["data"] == SYMBOLS
        with connect(url.replace("http", "ws") + "/ws/market", open_timeout=5) as ws:
            recv_json(ws, "market_ticks")
            proc.send_signal(sig)
            assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.stderr.read() == ""




def test_start_after_continues_an_earlier_clock():
    """Every tick comes after the given time, or at the wall time when that is later."""
    clock = FakeClock(WED_10_PKT)
    later = WED_10_PKT + 3 * 3600 + 7  # an earlier compressed session ran ahead of the wall clock
    with running_replay(speed=60, token=None, clock=clock, start_after=later) as replay:
        with market_socket(replay) as ws:
            clock.advance(1.0)
            stamps = [recv_json(ws, "market_ticks")["ticks"]["OGDC"]["timestamp_ms"] for _ in range(4)]
    first = (int(later) - int(later) % TICK_STEP_S + 2 * TICK_STEP_S) * 1000
    assert stamps == [first + k * TICK_STEP_S * 1000 for k in range(4)]
    with running_replay(speed=60, token=None, clock=FakeClock(WED_10_PKT), start_after=WED_10_PKT - 86400) as replay:
        assert replay.session.anchor_s == WED_10_PKT  # already past: the wall time, as without it
    with pytest.raises(ValueError, match="exclude each other"):
        MarketReplay(start_time=WED_10_PKT, start_after=WED_10_PKT)


def test_ids_are_unique_across_replays():
    """A replay started after another (--start-after, for a bot that continues) never reuses an id."""
    ids = []
    for after in (None, WED_10_PKT):
        with running_replay(speed=60, token=None, clock=FakeClock(WED_10_PKT), start_after=after) as replay:
            replay.set_market("closed")
            replay.queue_order("OGDC", "BUY", 10, bot_id="b1")
            replay.set_market("open")
            state = replay.state()
            ids += [o["id"] for o in state["orders"]] + [e["id"] for e in state["executions"]]
    assert len(ids) == 4 and len(set(ids)) == 4
    assert all(i.startswith(("ord-", "exe-")) for i in ids)


@pytest.mark.parametrize("argv,status,line", [
    (["--port", "99999"], 2, "argument --port: not a port number from 0 to 65535: '99999'"),
    (["--port", "-1"], 2, "argument --port: not a port number from 0 to 65535: '-1'"),
    (["--port", "http"], 2, "argument --port: not a port number from 0 to 65535: 'http'"),
    (["--speed", "0"], 2, "argument --speed: not a number above 0 and below 10,000,000: '0'"),
    (["--speed", "nan"], 2, "argument --speed: not a number above 0 and below 10,000,000: 'nan'"),
    (["--speed", "1e308"], 2, "argument --speed: not a number above 0 and below 10,000,000: '1e308'"),
    (["--speed", "fast"], 2, "argument --speed: not a number above 0 and below 10,000,000: 'fast'"),
    (["--host", ""], 2, "argument --host: must not be empty"),
    (["--host", "192.0.2.1"], 1, "error: cannot listen on '192.0.2.1' port 0: "),  # not this machine's
    (["--host", "ü" * 70], 1, "error: cannot listen on "),
    (["--token", ""], 2, "argument --token: must not be empty"),
    (["--start-after", "yesterday"], 2, "argument --start-after: not an ISO 8601 time: 'yesterday'"),
    (["--start-after", "1960-01-01T00:00:00"], 2, "argument --start-after: before 1970: "),
])
def test_command_refuses_bad_options_in_one_line(argv, status, line):
    proc = subprocess.run([sys.executable, "-m", "tools.market_replay", *argv], cwd=ROOT,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == status and proc.stdout == ""
    assert "Traceback" not in proc.stderr
    errors = [text for text in proc.stderr.splitlines() if "error" in text]
    assert len(errors) == 1 and line in errors[0], proc.stderr


def test_main_job_continues_the_replay_clock_after_the_bots_last_fill(tmp_path):
    """scripts/main.sh over a bot whose last fill an earlier compressed run stamped ahead of the wall clock."""
    from talvex.trader_core.portfolio.service import LedgerReader, PortfolioService

    run = tmp_path / "run"
    ledger = run / "user_data" / "portfolios" / "main-paper.db"
    ledger.parent.mkdir(parents=True)
    ahead = datetime.now(timezone.utc).replace(second=0, microsecond=0) + timedelta(hours=2)
    books = PortfolioService(db_url=f"sqlite:///{ledger}", bot_id="main-paper")
    books.record_trade(ts=ahead, symbol="OGDC", side="BUY", quantity=100, price=230.0)
    books.close()
    env = {**os.environ, "TALVEX_MAIN_DIR": str(run), "TALVEX_MAIN_CYCLES": "6",
           "TALVEX_VENV": str(Path(sys.executable).parent.parent)}
    for name in ("TALVEX_BACKEND_URL", "TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "main.sh")], capture_output=True, text=True,
                          timeout=240, env=env)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    first = done.stdout.splitlines()[0]
    assert first.endswith(f"clock continuing after the bot's last fill at {ahead.isoformat()})"), first
    bars = [datetime.strptime(line.split(" @ ")[1][:19], "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
            for line in done.stdout.splitlines() if line.startswith("📊 Bar closed: ")]
    assert bars and min(bars) > ahead
    stamps = [datetime.fromisoformat(t["ts"]) for t in reversed(LedgerReader(ledger).trades(None))]
    assert len(stamps) > 1 and stamps == sorted(stamps) and min(stamps[1:]) > ahead
