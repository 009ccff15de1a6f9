import json
import logging
import threading
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from support.http_server import http_server  # noqa: F401  (fixture)

from talvex.dashboard.replayview import SessionStateLoader
from talvex.trader_core.execution.daybook import SessionManager
from talvex.trader_core.execution.telemetry import (
    BackendRelayTelemetry,
    CallbackTelemetry,
    CompositeTelemetry,
    CycleReport,
    FileTelemetry,
    NullTelemetry,
    SessionTelemetry,
)
from talvex.trader_core.portfolio.metrics import TradeMetrics

PKT = ZoneInfo("Asia/Karachi")


def zero_metrics(**kw):
    values = dict.fromkeys(["total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct",
                            "sharpe_ratio", "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct",
                            "volatility_pct", "win_loss_ratio", "exposure_pct", "turnover_pct", "cumulative_pnl"], 0.0)
    values.update(kw)
    return TradeMetrics(**values)


def report(minute, equity, trades=(), positions=None, prices=None, **extra):
    return CycleReport(bot_id="b1", timestamp=datetime(2026, 3, 2, 10, minute, tzinfo=PKT), status="ok",
                       equity=equity, cash=equity - 1000.0, positions_value=1000.0,
                       metrics=zero_metrics(total_return_pct=0.5),
                       positions=positions if positions is not None else [], trades=list(trades),
                       prices=prices if prices is not None else {}, batches=[], **extra)


TRADE = {"id": 7, "timestamp": "2026-03-02T05:15:00+00:00", "symbol": "OGDC", "side": "BUY", "quantity": 10,
         "price": 100.5, "cost": 1005.0, "pnl_realized": 0.0, "commission": 1.5, "slippage_bps": 5.0,
         "source": "b1", "strategy_name": "sma", "execution_type": "average_cost"}


def test_cycle_report_defaults_and_json_form():
    r = report(0, 1000.0)
    assert (r.total_fees, r.avg_slippage_bps, r.recent_trades, r.initial_cash) == (0.0, 0.0, [], None)
    d = report(0, float("nan"), initial_cash=5.0).to_dict()
    assert d["timestamp"] == "2026-03-02T10:00:00+05:00" and d["equity"] is None and d["initial_cash"] == 5.0
    assert d["metrics"]["total_return_pct"] == 0.5 and d["metrics"]["sharpe_ratio_available"] is False
    json.dumps(d, allow_nan=False)


def test_sinks_write_what_the_session_loader_reads_back(tmp_path):
    daybook = SessionManager(bot_id="b1", log_dir=tmp_path)
    session = daybook.start_session(mode="paper-live", initial_cash=1e6, symbols=["OGDC"], config={})
    chain = CompositeTelemetry([SessionTelemetry(daybook, "b1"), FileTelemetry(tmp_path, "b1")])
    pos = [{"symbol": "OGDC", "qty": 10, "avg_cost": 100.5, "current_price": 101.0, "market_value": 1010.0,
            "unrealized_pnl": 5.0}]
    chain.publish(report(0, 1_000_000.0))
    chain.publish(report(15, 1_000_005.0, trades=[TRADE], positions=pos, prices={"OGDC": 101.0},
                         total_fees=1.5, recent_trades=[TRADE]))
    chain.publish_intraday("OGDC", [{"ts": "2026-03-02T05:00:00+00:00", "price": 100.0, "volume": 500.0}])
    chain.close()

    state = SessionStateLoader("b1", tmp_path).load_latest_session()
    assert state["session_id"] == session.session_id
    assert [p["equity"] for p in state["equity_history"]] == [1_000_000.0, 1_000_005.0]
    snap = state["snapshot"]
    assert (snap["status"], snap["equity"], snap["cash"], snap["positions_value"]) == (
        "restored", 1_000_005.0, 999_005.0, 1000.0)
    assert snap["positions"] == pos and snap["prices"] == {"OGDC": 101.0}
    assert snap["updated_at"] == "2026-03-02T10:15:00+05:00" and snap["bot"]["symbols"] == ["OGDC"]
    [row] = state["trades"]
    assert (row["symbol"], row["side"], row["quantity"], row["price"], row["realized_pnl"]) == (
        "OGDC", "BUY", "10", "100.5", "0.0")

    # without the session pointer the loader falls back to the bot-level files
    (tmp_path / "b1" / "active_session.json").unlink()
    state = SessionStateLoader("b1", tmp_path).load_latest_session()
    assert state["session_id"] == "file_telemetry"
    assert [p["equity"] for p in state["equity_history"]] == [1_000_000.0, 1_000_005.0]
    assert state["trades"] == [{"timestamp": TRADE["timestamp"], "symbol": "OGDC", "side": "BUY", "quantity": "10",
                                "price": "100.5", "pnl_realized": "0.0", "commission": 0, "note": ""}]
    intraday = (tmp_path / "b1" / session.session_id / "intraday.jsonl").read_text().splitlines()
    assert json.loads(intraday[0]) == {"symbol": "OGDC", "ts": "2026-03-02T05:00:00+00:00", "price": 100.0,
                                       "volume": 500.0}


def test_a_line_cut_by_a_killed_writer_stays_apart(tmp_path):
    sink = FileTelemetry(tmp_path, "b1")
    sink.metrics_path.write_text('{"timestamp": "x", "equ')
    sink.publish(report(0, 10.0))
    lines = sink.metrics_path.read_text().splitlines()
    assert len(lines) == 2 and json.loads(lines[1])["equity"] == 10.0


def test_trades_csv_keeps_an_existing_header(tmp_path):
    sink = FileTelemetry(tmp_path, "b1")
    sink.trades_path.write_text("timestamp,symbol,side,quantity,price,realized_pnl\n")
    sink.publish(report(0, 10.0, trades=[TRADE]))
    assert sink.trades_path.read_text().splitlines()[1] == "2026-03-02T05:15:00+00:00,OGDC,BUY,10,100.5,0.0"


def test_concurrent_publishers_never_interleave_lines(tmp_path):
    sink = FileTelemetry(tmp_path, "b1")
    big = [{"symbol": f"S{i}", "qty": i} for i in range(200)]

    def work():
        for i in range(25):
            sink.publish(report(i, 1.0, positions=big))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = sink.metrics_path.read_text().splitlines()
    assert len(lines) == 100 and all(json.loads(line)["equity"] == 1.0 for line in lines)


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "a\\b", "a\0b"])
def test_bot_ids_that_would_leave_the_log_directory_are_refused(tmp_path, bad):
    with pytest.raises(ValueError):
        FileTelemetry(tmp_path, bad)
    with pytest.raises(ValueError):
        SessionTelemetry(SessionManager(bot_id="ok", log_dir=tmp_path), bad)


def test_a_failing_sink_does_not_stop_the_chain(caplog):
    got = []

    class Broken:
        def publish(self, report):
            raise RuntimeError("disk full")

        def publish_intraday(self, symbol, rows):
            raise RuntimeError("disk full")

        def close(self):
            raise RuntimeError("disk full")

    seen_close = []
    cb = CallbackTelemetry(got.append)
    cb.close = lambda: seen_close.append(True)
    chain = CompositeTelemetry([Broken(), cb])
    with caplog.at_level(logging.WARNING):
        chain.publish(report(0, 1.0))
        chain.publish_intraday("OGDC", [{"ts": "t", "price": 1.0, "volume": 2.0}])
        chain.close()
    assert [p["type"] for p in got] == ["cycle_report", "intraday"] and seen_close == [True]
    assert got[0]["equity"] == 1.0 and got[1]["points"][0]["price"] == 1.0
    assert sum("disk full" in r.getMessage() for r in caplog.records) == 3


def test_composite_members_and_callback_attribute():
    def push(payload):
        pass

    cb = CallbackTelemetry(push)
    members = [NullTelemetry(), cb]
    chain = CompositeTelemetry(members)
    assert chain._sinks == members and chain._sinks[1]._callback is push
    assert bool(CompositeTelemetry([])) is True
    with pytest.raises(TypeError):
        CallbackTelemetry(None)


def test_callback_sink_is_safe_from_worker_threads():
    seen = []
    active = []

    def push(payload):
        active.append(1)
        assert len(active) == 1  # never entered twice at once through the sink
        seen.append(payload["equity"])
        active.pop()

    sink = CallbackTelemetry(push)
    threads = [threading.Thread(target=lambda: [sink.publish(report(0, float(i))) for i in range(50)])
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 200


def test_backend_relay_passes_reports_to_the_client():
    calls = []

    class Client:
        def push_cycle_report(self, payload):
            calls.append(("cycle", payload["status"], payload["metrics"]["total_return_pct"]))

        def push_intraday(self, symbol, points):
            calls.append(("intraday", symbol, points))

        def close(self):
            calls.append(("close",))

    relay = BackendRelayTelemetry(Client())
    relay.publish(report(0, 1.0))
    relay.publish_intraday("OGDC", [{"ts": "t", "price": 1.0, "volume": 2.0}])
    relay.publish_intraday("OGDC", [])
    relay.close()
    assert calls == [("cycle", "ok", 0.5), ("intraday", "OGDC", [{"ts": "t", "price": 1.0, "volume": 2.0}]),
                     ("close",)]


def test_http_sink_posts_reports_with_the_token_in_headers(http_server):
    from talvex.trader_core.execution.telemetry import HttpTelemetry

    http_server.script("/telemetry/cycles", method="POST", body={"ok": True})
    sink = HttpTelemetry(http_server.url, api_token="tok-1", bot_id="b1")
    sink.publish(report(0, 7.0))
    sink.close()
    [req] = http_server.requests
    assert req.json["equity"] == 7.0 and req.headers["X-Talvex-Token"] == "tok-1"
    assert "tok-1" not in repr(sink)
