"""Dashboard runtime: live state from published reports, JSON route, event stream, restore."""

import asyncio
import http.client
import json
import logging
import socket
import threading
import urllib.request
import webbrowser
from datetime import datetime, timedelta, timezone

import pytest

from talvex.dashboard.runtime import DashboardHandle
from talvex.trader_core.execution.telemetry import CallbackTelemetry, CycleReport, FileTelemetry
from talvex.trader_core.portfolio.service import LedgerReader, PortfolioService

POSITION = {"symbol": "OGDC", "qty": 1000, "avg_cost": 100.0, "market_price": 101.5, "market_value": 101500.0,
            "unrealized_pnl": 1500.0}
TRADE = {"id": 1, "timestamp": "2024-01-02T10:00:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": 1000,
         "price": 100.0, "cost": 100000.0, "pnl_realized": 0.0, "commission": 150.0, "slippage_bps": 0.0,
         "source": "demo", "strategy_name": "SMA", "execution_type": "average_cost"}


def report(equity=1_001_350.0, ts=datetime(2024, 1, 2, 10, 15, tzinfo=timezone.utc), **extra):
    fields = dict(bot_id="demo", timestamp=ts, status="ok", equity=equity, cash=899_850.0,
                  positions_value=equity - 899_850.0, metrics={"total_return_pct": 0.135, "cumulative_pnl": 1350.0},
                  positions=[POSITION], trades=[TRADE], prices={"OGDC": 101.5}, batches=[], total_fees=150.0,
                  avg_slippage_bps=0.0, recent_trades=[], initial_cash=1_000_000.0)
    fields.update(extra)
    return CycleReport(**fields)


def revaluation(equity, ts="2024-01-02T10:16:00+05:00"):
    return {"timestamp": ts, "type": "revaluation", "bot_id": "demo", "equity": equity, "cash": 899_850.0,
            "positions_value": equity - 899_850.0, "positions": [dict(POSITION, market_price=102.0)],
            "equity_curve": [], "metrics": {"total_return_pct": 0.2, "session_return_pct": 0.2,
                                            "cumulative_return_pct": 0.2, "unrealized_pnl": 2000.0,
                                            "realized_pnl": 0.0, "exposure_pct": 10.2}}


@pytest.fixture
def handle(tmp_path):
    h = DashboardHandle(bot_id="demo", symbols=["ogdc"], host="127.0.0.1", port=0, log_dir=tmp_path,
                        ledger_path=tmp_path / "no-ledger.db")
    h.start(auto_open=False)
    yield h
    h.close()


def get_json(h, path="/api/state", headers=None):
    req = urllib.request.Request(h.url.rstrip("/") + path, headers=headers or {})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.load(r)


def test_reports_from_the_loop_and_revaluations_from_a_thread_reach_the_json_route(handle):
    sink = CallbackTelemetry(handle.publish)

    async def cycle():
        sink.publish(report())
        sink.publish_intraday("OGDC", [{"ts": "2024-01-02T10:14:00+05:00", "price": 101.4, "volume": 500}])

    asyncio.run(cycle())
    worker = threading.Thread(target=handle.publish, args=(revaluation(1_002_000.0),))
    worker.start()
    worker.join()

    state = get_json(handle)
    assert state["bot"] == {"id": "demo", "symbols": ["OGDC"]}
    assert state["status"] == "running" and state["last_cycle"]["status"] == "ok"
    assert state["equity"] == 1_002_000.0 and state["cash"] == 899_850.0
    assert state["initial_cash"] == 1_000_000.0
    assert state["pnl"] == 2000.0 and state["return_pct"] == pytest.approx(0.2)
    assert state["positions"][0]["market_price"] == 102.0 and state["prices"]["OGDC"] == 102.0
    assert [t["symbol"] for t in state["trades"]] == ["OGDC"]
    assert [p["equity"] for p in state["equity_history"]] == [1_001_350.0, 1_002_000.0]
    # One zone for every stamp: the report's UTC time and the revaluation's "+05:00" alike.
    assert [p["timestamp"] for p in state["equity_history"]] == ["2024-01-02T10:15:00+00:00",
                                                                  "2024-01-02T05:16:00+00:00"]
    assert state["last_cycle"]["total_fees"] == 150.0
    assert state["intraday"]["OGDC"][0]["price"] == 101.4
    assert state == {**handle.state(), "server_time": state["server_time"]}


def test_many_threads_publishing_at_once_lose_nothing(handle):
    def push(n):
        for i in range(50):
            handle.publish(revaluation(1_000_000.0 + n * 1000 + i, ts=f"2024-01-02T10:{n:02d}:{i:02d}+05:00"))

    threads = [threading.Thread(target=push, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    state = handle.state()
    assert state["version"] == 400 and len(state["equity_history"]) == 400


def test_event_stream_sends_the_state_and_every_change(handle):
    conn = http.client.HTTPConnection("127.0.0.1", handle.port, timeout=5)
    conn.request("GET", "/api/events")
    resp = conn.getresponse()
    assert resp.status == 200 and resp.getheader("Content-Type").startswith("text/event-stream")

    def next_event():
        lines = []
        while True:
            line = resp.fp.readline().decode()
            if line == "\n" and lines:
                return lines
            if line.startswith(("id:", "event:", "data:")):
                lines.append(line.strip())

    first = next_event()
    assert first[1] == "event: state" and json.loads(first[2][5:])["status"] == "waiting"
    handle.publish(report().to_dict() | {"type": "cycle_report"})
    second = next_event()
    assert json.loads(second[2][5:])["equity"] == 1_001_350.0
    conn.close()


def test_page_and_assets_are_served_from_the_package_with_safe_headers(handle):
    for path, kind in [("/", "text/html"), ("/static/app.js", "text/javascript"), ("/static/style.css", "text/css")]:
        with urllib.request.urlopen(handle.url.rstrip("/") + path, timeout=5) as r:
            body = r.read()
            assert r.headers["Content-Type"].startswith(kind) and body
            assert "default-src 'none'" in r.headers["Content-Security-Policy"]
            assert b"http://" not in body and b"https://" not in body  # nothing from a CDN
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(handle.url + "nothing", timeout=5)
    assert err.value.code == 404


def test_loopback_dashboard_refuses_requests_for_other_host_names(handle):
    with pytest.raises(urllib.error.HTTPError) as err:
        get_json(handle, headers={"Host": f"attacker.example:{handle.port}"})
    assert err.value.code == 403
    assert get_json(handle, headers={"Host": f"localhost:{handle.port}"})["bot"]["id"] == "demo"


def test_credentials_never_reach_the_page(handle):
    handle.publish({"type": "cycle_report", "equity": 5.0, "api_token": "tok-123",
                    "positions": [{"symbol": "OGDC", "qty": 1, "X-Talvex-Token": "tok-123"}],
                    "metrics": {"password": "tok-123"}})
    text = json.dumps(get_json(handle))
    assert "tok-123" not in text and "api_token" not in text


def test_bad_records_become_the_last_error_and_never_raise_into_the_engine(handle):
    handle.publish({"type": "intraday", "symbol": None, "points": "x"})
    handle.publish({"type": "something_else", "equity": 9.0})
    state = handle.state()
    assert "intraday" in state["last_error"]["message"] and state["equity"] is None
    with pytest.raises(TypeError):
        handle.publish(["not", "a", "record"])
    logging.getLogger("talvex.trader_core.execution").error("Strategy error for OGDC: boom")
    assert handle.state()["last_error"]["message"] == "Strategy error for OGDC: boom"
    handle.publish({"type": "error", "message": "backend unreachable"})
    assert handle.state()["last_error"]["message"] == "backend unreachable"


def test_start_close_restart_and_ownership(tmp_path, monkeypatch):
    opened = []

    class Browser(webbrowser.BaseBrowser):
        def open(self, url, new=0, autoraise=True):
            opened.append(url)
            return True

    monkeypatch.setattr(webbrowser, "get", lambda *a: Browser("fake"))
    h = DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=tmp_path / "no-ledger.db")
    assert not h.running
    url = h.start(auto_open=True)
    assert h.start(auto_open=False) == url  # already up: nothing new
    h.mark_owned(1)
    assert h.owned is True
    h.publish(revaluation(7.0))
    h.close()
    h.close()
    assert not h.running
    with pytest.raises(OSError):
        urllib.request.urlopen(url + "api/state", timeout=2)
    h.start(auto_open=False)
    try:
        assert get_json(h)["equity"] == 7.0  # the state outlives a restart
    finally:
        h.close()
    for _ in range(50):
        if opened:
            break
        threading.Event().wait(0.05)
    assert opened == [url]


def test_no_browser_on_the_machine_is_not_an_error(tmp_path, monkeypatch):
    def no_browser(*a):
        raise webbrowser.Error("could not locate runnable browser")

    monkeypatch.setattr(webbrowser, "get", no_browser)
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path) as h:
        h.start(auto_open=True)
        assert h.running


def test_a_taken_port_is_reported(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        h = DashboardHandle(bot_id="demo", port=s.getsockname()[1], log_dir=tmp_path)
        with pytest.raises(OSError, match="Dashboard cannot listen on 127.0.0.1"):
            h.start(auto_open=False)
        assert not h.running


@pytest.mark.parametrize("kwargs,error", [
    ({"bot_id": 5}, TypeError),
    ({"bot_id": "../other"}, ValueError),
    ({"symbols": "OGDC"}, TypeError),
    ({"symbols": [1]}, TypeError),
    ({"host": ""}, TypeError),
    ({"port": "8787"}, TypeError),
    ({"port": 70000}, ValueError),
    ({"log_level": "loud"}, ValueError),
    ({"log_dir": None}, TypeError),
    ({"ledger_path": 3}, TypeError),
])
def test_arguments_are_checked(kwargs, error):
    with pytest.raises(error):
        DashboardHandle(**{"bot_id": "demo", **kwargs})


def test_defaults_serve_loopback_on_8787():
    h = DashboardHandle(bot_id="demo")
    assert (h.host, h.port, h.url) == ("127.0.0.1", 8787, "http://127.0.0.1:8787/")
    assert h.owned is False and not h.running


def wait_until(predicate, timeout=10.0):
    deadline = datetime.now().timestamp() + timeout
    while not predicate():
        assert datetime.now().timestamp() < deadline, "condition never held"
        threading.Event().wait(0.05)


def t(minute):
    return datetime(2024, 1, 2, 5, minute, tzinfo=timezone.utc)


def assert_is_the_books(state, ledger):
    """Every figure of ``state`` is one moment of the ledger file: its cash,
    positions and newest trades, the positions marked at the state's marks."""
    reader = LedgerReader(ledger)
    try:
        initial, books = reader.summary({p["symbol"]: p["market_price"] for p in state["positions"]})
        trades = reader.trades(len(state["trades"]))
    finally:
        reader.close()
    assert state["books"] == "ledger"
    assert state["cash"] == books.cash and state["initial_cash"] == initial
    assert [(p["symbol"], p["qty"], p["avg_cost"]) for p in state["positions"]] == [
        (p["symbol"], p["qty"], p["avg_cost"]) for p in books.positions]
    assert state["equity"] == pytest.approx(books.equity)
    assert state["equity"] == pytest.approx(state["cash"] + state["positions_value"])
    assert state["pnl"] == pytest.approx(state["equity"] - initial)
    assert state["return_pct"] == pytest.approx(state["pnl"] / initial * 100)
    assert [x["id"] for x in state["trades"]] == [x["id"] for x in trades]


def test_the_figures_are_the_ledgers_books_from_the_first_answer_on(tmp_path):
    ledger = tmp_path / "books.db"
    books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
    books.record_trade(t(0), "OGDC", "BUY", 100, 100.0, fees=15.0)
    books.revalue_and_snapshot(t(1), {"OGDC": 101.0})
    # An earlier session's files hold other figures: only its curve is shown, as the past.
    FileTelemetry(tmp_path, "demo").publish(report(equity=1_000_900.0))
    h = DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger)
    h.start(auto_open=False)
    try:
        state = get_json(h)  # the first answer, without waiting for a report
        assert state["status"] == "waiting"
        assert_is_the_books(state, ledger)
        assert state["cash"] == 1_000_000.0 - 10_015.0 and state["positions"][0]["market_price"] == 101.0
        assert state["pnl"] == pytest.approx(85.0)
        assert [p["equity"] for p in state["equity_history"]][0] == 1_000_900.0
        assert [x["timestamp"] for x in state["trades"]] == ["2024-01-02T05:00:00+00:00"]

        # A fill shows within a look or two, marked at its own price.
        books.record_trade(t(2), "HUBC", "BUY", 10, 50.0)
        wait_until(lambda: len(get_json(h)["positions"]) == 2)
        state = get_json(h)
        assert_is_the_books(state, ledger)
        assert state["prices"] == {"OGDC": 101.0, "HUBC": 50.0}

        # A revaluation brings newer marks; its own amounts are not the books and are not shown.
        h.publish(revaluation(5.0))
        state = get_json(h)
        assert_is_the_books(state, ledger)
        assert state["positions"][1]["market_price"] == 102.0
        assert state["equity"] == pytest.approx(1_000_000.0 - 10_015.0 - 500.0 + 10_200.0 + 500.0)

        # A mark the ledger takes later is newer again; a report's trades do not replace the ledger's.
        books.revalue_and_snapshot(t(3), {"OGDC": 103.0})
        wait_until(lambda: get_json(h)["prices"]["OGDC"] == 103.0)
        h.publish(report())
        state = get_json(h)
        assert_is_the_books(state, ledger)
        assert [x["id"] for x in state["trades"]] == [2, 1]
    finally:
        h.close()
        books.close()


def test_a_ledger_started_over_shows_its_new_books_and_nothing_of_the_old(tmp_path):
    ledger = tmp_path / "books.db"
    books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
    books.record_trade(t(0), "PPL", "BUY", 528, 180.0)
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger) as h:
        assert [p["symbol"] for p in get_json(h)["positions"]] == ["PPL"]
        books.close()
        for path in tmp_path.glob("books.db*"):
            path.unlink()
        wait_until(lambda: get_json(h)["books"] is None)
        state = get_json(h)
        assert [state[k] for k in ("equity", "cash", "positions_value", "pnl", "return_pct")] == [None] * 5
        assert state["positions"] == [] and state["trades"] == []

        books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
        wait_until(lambda: get_json(h)["books"] == "ledger")
        state = get_json(h)
        assert_is_the_books(state, ledger)
        assert (state["cash"], state["equity"], state["pnl"], state["return_pct"]) == (1_000_000.0, 1_000_000.0, 0, 0)
        assert state["positions"] == [] and state["trades"] == []
        books.close()


def test_trades_and_books_are_read_as_one_moment_while_fills_land(tmp_path, monkeypatch):
    from talvex.trader_core.portfolio import service

    ledger = tmp_path / "books.db"
    books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
    books.record_trade(t(0), "OGDC", "BUY", 100, 100.0)
    summary = service.LedgerReader.summary
    fills = iter([101.0, 102.0])

    def summary_then_a_fill(self, prices=None):
        read = summary(self, prices)
        price = next(fills, None)
        if price is not None:  # a fill lands right after the books were read
            books.record_trade(t(1), "OGDC", "BUY", 10, price)
        return read

    monkeypatch.setattr(service.LedgerReader, "summary", summary_then_a_fill)
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger) as h:
        state = get_json(h)
    monkeypatch.setattr(service.LedgerReader, "summary", summary)
    assert [x["id"] for x in state["trades"]] == [3, 2, 1]
    assert state["positions"][0]["qty"] == 120
    assert_is_the_books(state, ledger)
    books.close()


@pytest.mark.parametrize("session", [
    pytest.param({}, id="a session that recorded no figure"),
    pytest.param({"equity_history.jsonl": '{"timestamp": "2024-01-02T10:00:00+05:00", "equity": 1000100.0}\n',
                  "trades.csv": "timestamp,symbol,side,quantity,price\n2024-01-02T10:00:00+05:00,PPL,BUY,528,180\n",
                  "positions_snapshot.jsonl": '{"positions": [{"symbol": "PPL", "qty": 528}]}\n'},
                 id="a session with a point lacking cash"),
])
def test_an_earlier_session_never_stands_in_for_the_books(tmp_path, session):
    """Without a ledger the bot's books are new: nothing of the earlier session is shown, its curve
    included (it was the curve of books that are gone)."""
    folder = tmp_path / "demo" / "s1"
    folder.mkdir(parents=True)
    (tmp_path / "demo" / "active_session.json").write_text('{"session_id": "s1"}')
    (folder / "session_info.json").write_text('{"initial_cash": 1000000.0, "symbols": ["PPL"]}')
    for name, text in session.items():
        (folder / name).write_text(text)
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=tmp_path / "none.db") as h:
        state = get_json(h)
    assert state["status"] == "waiting" and state["books"] is None
    assert [state[k] for k in ("equity", "cash", "positions_value", "pnl", "return_pct")] == [None] * 5
    assert state["positions"] == [] and state["trades"] == []
    assert state["equity_history"] == []
    assert not (tmp_path / "none.db").exists()  # following a ledger never creates one


def test_without_a_ledger_the_figures_are_those_of_the_latest_record_alone(handle):
    handle.publish(report())
    state = handle.state()
    assert state["books"] == "reports" and state["cash"] == 899_850.0 and state["pnl"] == pytest.approx(1_350.0)
    handle.publish({"type": "revaluation", "timestamp": "2024-01-02T10:20:00+05:00", "equity": 1_000_500.0,
                    "positions": [], "metrics": {}})
    state = handle.state()
    assert state["equity"] == 1_000_500.0 and state["cash"] is None and state["positions_value"] is None
    assert state["pnl"] == pytest.approx(500.0) and state["return_pct"] == pytest.approx(0.05)
    assert state["positions"] == [] and [x["symbol"] for x in state["trades"]] == ["OGDC"]


def test_a_ledger_that_cannot_be_read_leaves_the_page_up(tmp_path):
    ledger = tmp_path / "books.db"
    ledger.write_bytes(b"not a database at all" * 100)
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger) as h:
        threading.Event().wait(0.2)
        assert get_json(h)["trades"] == []
        h.publish(revaluation(5.0))
        assert get_json(h)["equity"] == 5.0
    assert ledger.read_bytes() == b"not a database at all" * 100


def run_state(status="running", ts="2026-12-18T10:01:00+05:00", evaluations=1, failed=0, first=None, last=None):
    return {"type": "run", "bot_id": "demo", "status": status, "timestamp": ts, "evaluations": evaluations,
            "failed": failed, "first_error": first, "last_error": last}


def test_the_status_and_the_last_error_follow_the_run(handle):
    assert (handle.state()["status"], handle.state()["last_cycle"], handle.state()["last_error"]) == (
        "waiting", None, None)
    handle.publish(run_state())
    state = handle.state()
    assert state["status"] == "running" and state["last_cycle"] == {"timestamp": "2026-12-18T05:01:00+00:00"}
    assert state["last_error"] is None and state["strategy"]["evaluations"] == 1

    boom = "Strategy execution error for OGDC: boom from on_data"
    handle.publish(run_state(ts="2026-12-18T10:02:00+05:00", evaluations=2, failed=1, first=boom, last=boom))
    state = handle.state()
    assert state["last_cycle"]["timestamp"] == "2026-12-18T05:02:00+00:00"
    assert state["last_error"]["message"] == boom + " (1 of 2 evaluations failed)"
    assert (state["last_error"]["source"], state["last_error"]["failed"]) == ("strategy", 1)

    # The counts stay current while the strategy's error is the one shown ...
    handle.publish(run_state(ts="2026-12-18T10:03:00+05:00", evaluations=3, failed=1, first=boom, last=boom))
    assert handle.state()["last_error"]["message"] == boom + " (1 of 3 evaluations failed)"
    # ... a later error of another source stays until the strategy fails again.
    handle.publish({"type": "error", "message": "backend unreachable"})
    handle.publish(run_state(ts="2026-12-18T10:04:00+05:00", evaluations=4, failed=1, first=boom, last=boom))
    assert handle.state()["last_error"]["message"] == "backend unreachable"
    other = "Strategy execution error for OGDC: other fault"
    handle.publish(run_state(ts="2026-12-18T10:05:00+05:00", evaluations=5, failed=2, first=boom, last=other))
    assert handle.state()["last_error"]["message"] == other + " (2 of 5 evaluations failed)"

    # A cycle report keeps the run running; its own status is its cycle's.
    handle.publish(report(ts=datetime(2026, 12, 18, 5, 6, tzinfo=timezone.utc), status="no_prices"))
    state = handle.state()
    assert state["status"] == "running"
    assert state["last_cycle"]["timestamp"] == "2026-12-18T05:06:00+00:00"
    assert state["last_cycle"]["status"] == "no_prices"

    handle.publish(run_state("stopped", ts="2026-12-18T10:09:00+05:00", evaluations=5, failed=2, first=boom,
                             last=other))
    state = handle.state()
    assert state["status"] == "stopped" and state["last_cycle"]["timestamp"] == "2026-12-18T05:06:00+00:00"
    for bad in ({"status": "paused"}, {"failed": None}, {"evaluations": -1}):
        handle.publish({**run_state(), **bad})
        assert "'run' record" in handle.state()["last_error"]["message"]
    assert handle.state()["status"] == "stopped"


def old_session(log_dir, bot_id="demo"):
    """The files of an earlier session of the bot, as the engine's sinks leave them: points stamped in
    the exchange zone, the last one with the old account's cash."""
    from talvex.trader_core.execution.daybook import SessionManager
    from talvex.trader_core.execution.telemetry import SessionTelemetry

    daybook = SessionManager(bot_id=bot_id, log_dir=log_dir)
    daybook.start_session(mode="paper-live", initial_cash=1_000_000.0, symbols=["OGDC"], config={})
    sink = SessionTelemetry(daybook, bot_id)
    pkt = timezone(timedelta(hours=5))
    for minute, cash in ((0, 1_000_000.0), (1, 961_713.66)):
        sink.publish(report(equity=1_000_000.0, cash=cash, positions_value=1_000_000.0 - cash,
                            ts=datetime(2024, 1, 2, 10, minute, tzinfo=pkt)))
    daybook.end_session()


def test_the_curves_past_is_only_of_the_books_now_open(tmp_path):
    """A restart of the same books shows the earlier session's curve before its own points; a bot
    started over (ledger removed, logs kept) shows its new books' points alone. All in UTC."""
    ledger = tmp_path / "books.db"
    old_session(tmp_path)
    books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
    with DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger) as h:
        curve = get_json(h)["equity_history"]
    assert [(p["timestamp"], p["cash"]) for p in curve[:2]] == [("2024-01-02T05:00:00+00:00", 1_000_000.0),
                                                                ("2024-01-02T05:01:00+00:00", 961_713.66)]
    assert len(curve) == 3 and curve[2]["timestamp"].endswith("+00:00") and curve[2]["cash"] == 1_000_000.0
    books.close()

    for path in tmp_path.glob("books.db*"):
        path.unlink()
    h = DashboardHandle(bot_id="demo", port=0, log_dir=tmp_path, ledger_path=ledger)
    h.start(auto_open=False)
    try:
        assert get_json(h)["equity_history"] == []
        books = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{ledger}")
        wait_until(lambda: get_json(h)["books"] == "ledger")
        now = datetime.now(timezone(timedelta(hours=5))) + timedelta(seconds=1)
        h.publish(report(equity=1_000_000.0, cash=1_000_000.0, positions_value=0.0, ts=now))
        curve = get_json(h)["equity_history"]
        assert {p["cash"] for p in curve} == {1_000_000.0} and len(curve) == 2
        assert all(p["timestamp"].endswith("+00:00") for p in curve)
        assert curve[-1]["timestamp"] == now.astimezone(timezone.utc).isoformat()

        # The ledger removed again while the page runs: its curve goes with it.
        books.close()
        for path in tmp_path.glob("books.db*"):
            path.unlink()
        wait_until(lambda: get_json(h)["books"] == "reports")  # the ledger's books are gone
        assert get_json(h)["equity_history"] == []
    finally:
        h.close()


def test_the_curve_is_stamped_in_utc_whatever_zone_a_record_gives(handle):
    for stamp in ("2024-01-02T10:01:00+05:00", "2024-01-02T05:02:00Z", "2024-01-02T10:03:00",
                  "2024-01-02T10:04:00.5+05:00", "not a time"):
        handle.publish(revaluation(1_000_000.0, ts=stamp))
    assert [p["timestamp"] for p in handle.state()["equity_history"]] == [
        "2024-01-02T05:01:00+00:00", "2024-01-02T05:02:00+00:00", "2024-01-02T05:03:00+00:00",
        "2024-01-02T05:04:00.500000+00:00"]  # a naive stamp is the exchange's time; no time, no point
