import io
import json
import os
import sys
from datetime import datetime, timezone

import pytest

from talvex.utils.logger import PaperTradingLogger, log_line, write_console


@pytest.fixture
def strict_stdout(monkeypatch):
    """A console that refuses what it cannot encode, as a real terminal does."""

    def make(encoding):
        raw = io.BytesIO()
        stream = io.TextIOWrapper(raw, encoding=encoding, errors="strict", line_buffering=True)
        monkeypatch.setattr(sys, "stdout", stream)
        return raw

    return make


@pytest.mark.parametrize("encoding, text, expected", [
    ("utf-8", "bot \udcff here", b"bot \\udcff here\n"),
    ("ascii", "Rs. 1,000 \u2713", b"Rs. 1,000 \\u2713\n"),
    ("utf-8", "fine \u2713", "fine \u2713\n".encode()),
])
def test_log_line_escapes_what_the_console_cannot_encode(strict_stdout, encoding, text, expected):
    raw = strict_stdout(encoding)
    log_line(text)
    assert raw.getvalue() == expected


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
@pytest.mark.parametrize("gone", ["pipe without reader", "closed", "missing"])
def test_a_console_that_is_gone_takes_the_write_without_failing(monkeypatch, stream, gone):
    """Nothing reaches a console that is gone, and nothing fails: a stream whose descriptor failed
    a write (EPIPE here, EIO on a hung-up terminal) has it pointed at the null device, so that
    what it buffers and the interpreter's flush at exit go nowhere too."""
    console = None
    if gone != "missing":
        read_end, write_end = os.pipe()
        os.close(read_end)
        console = io.TextIOWrapper(io.FileIO(write_end, "w"), encoding="utf-8", line_buffering=True)
        if gone == "closed":
            console.close()
    monkeypatch.setattr(sys, stream, console)
    for _ in range(3):
        write_console("a line nobody reads\n", stream)
        if stream == "stdout":
            log_line("nor this one")
    if gone == "pipe without reader":
        assert os.path.samestat(os.fstat(console.fileno()), os.stat(os.devnull))
        console.write("x" * 100_000)
        console.close()


def test_a_damaged_account_file_loads_as_none(strict_stdout, tmp_path):
    from talvex.trader_core.execution.mockledger import PaperAccountManager

    raw = strict_stdout("utf-8")
    manager = PaperAccountManager(user_id="u1", bot_id="b1", data_dir=tmp_path)
    manager.save_account(cash=10.0, positions={}, equity=10.0)
    path = tmp_path / "u1-b1.json"
    data = json.loads(path.read_text())
    data["bot_id"] = "\udcff"
    path.write_text(json.dumps(data))  # a lone surrogate, escaped as JSON allows
    assert manager.load_account() is None
    assert b"bot_id=\\udcff, expected b1" in raw.getvalue()


def test_paper_log_writes_json_lines_per_stream_and_forwards(tmp_path):
    pushed = []

    def hook(level, message, context, stream):
        assert type(level) is str and type(message) is str and type(context) is dict and type(stream) is str
        pushed.append((level, message, context, stream))

    paper = PaperTradingLogger(bot_id="b1", log_root=tmp_path / "streams", backend_hook=hook)
    assert (tmp_path / "streams" / "b1").is_dir()  # created with the logger
    ts = datetime(2026, 3, 2, 5, 0, tzinfo=timezone.utc)
    paper.log_system(event="order_rejected", message="Insufficient cash", level="warning",
                     context={"symbol": "OGDC", "side": "BUY"})
    paper.log_trade(timestamp=ts, symbol="OGDC", side="BUY", quantity=10, price=1.5, cost=15.0, commission=0.1,
                    cash_before=100.0, cash_after=84.9, position_before=0, position_after=10, realized_pnl=0.0,
                    equity_after=99.9, unrealized_after=0.0, slippage_value=0.0)
    paper.log_price_update(timestamp=ts, symbol="OGDC", old_price=None, new_price=1.6, position_qty=10,
                           unrealized_pnl=1.0, equity=100.9)
    paper.log_portfolio_snapshot(timestamp=ts, cash=84.9, positions_value=16.0, equity=100.9, realized_pnl=0.0,
                                 unrealized_pnl=1.0)
    assert [p[3] for p in pushed] == ["system", "trades", "prices", "portfolio"]
    assert pushed[0][:3] == ("warning", "order_rejected: Insufficient cash",
                             {"event": "order_rejected", "symbol": "OGDC", "side": "BUY"})
    system = [json.loads(x) for x in (tmp_path / "streams" / "b1" / "system.jsonl").read_text().splitlines()]
    assert system[0]["level"] == "warning" and system[0]["context"]["symbol"] == "OGDC"
    trade = json.loads((tmp_path / "streams" / "b1" / "trades.jsonl").read_text())
    assert trade["context"]["timestamp"] == "2026-03-02T05:00:00+00:00" and trade["context"]["quantity"] == 10
    assert json.loads((tmp_path / "streams" / "b1" / "prices.jsonl").read_text())["context"]["old_price"] is None
    assert json.loads((tmp_path / "streams" / "b1" / "portfolio.jsonl").read_text())["context"]["equity"] == 100.9


def test_paper_log_survives_a_broken_hook_and_an_unwritable_root(tmp_path, caplog):
    def broken(*_):
        raise RuntimeError("backend down")

    paper = PaperTradingLogger(bot_id="b2", log_root=tmp_path / "streams", backend_hook=broken)
    (tmp_path / "streams" / "b2").rmdir()
    (tmp_path / "streams" / "b2").write_text("not a directory")
    paper.log_system(event="e", message="m", level="error")
    paper.log_system(event="e", message="m", level="error")
    assert len(paper.events) == 2
    assert sum("cannot be written" in r.getMessage() for r in caplog.records) == 1


def test_paper_log_refuses_path_ids(tmp_path):
    for bad in ("", "..", "a/b"):
        with pytest.raises(ValueError):
            PaperTradingLogger(bot_id=bad, log_root=tmp_path)


def booked(n, ts, side="BUY", qty=10, price=100.0):
    return {"id": n, "ts": ts, "symbol": "OGDC", "side": side, "quantity": qty, "price": price, "cost": qty * price,
            "fees": 1.0, "slippage_bps": 0.0, "pnl_realized": 0.0}


def test_recovery_appends_what_the_trades_file_lacks(tmp_path):
    t1, t2, t3 = (f"2025-12-17T05:0{i}:00+00:00" for i in (1, 2, 3))
    trades = [booked(3, t3, "SELL"), booked(1, t1), booked(2, t2)]  # newest first, as the ledger lists them
    assert PaperTradingLogger("b1").recover_trades(trades) == 0  # nothing to recover into without files
    log = PaperTradingLogger("b1", log_root=tmp_path)
    # the same fill twice: the newest of them is taken as logged
    log.log_trade(timestamp=datetime(2025, 12, 17, 5, 2, tzinfo=timezone.utc), symbol="OGDC", side="BUY",
                  quantity=10, price=100.0)
    assert log.recover_trades(trades) == 1
    entries = [json.loads(line) for line in log.stream_path("trades").read_text().splitlines()]
    assert [(e["context"].get("trade_id"), e.get("recovered")) for e in entries] == [(None, None), (3, True)]
    assert entries[1]["context"]["side"] == "SELL" and entries[1]["context"]["recovered"] is True
    assert log.recover_trades(trades) == 0


def test_recovery_by_time_when_the_last_entry_is_not_booked(tmp_path):
    log = PaperTradingLogger("b1", log_root=tmp_path)
    log.log_trade(timestamp="2025-12-17T10:01:30+05:00", symbol="HUBC", side="BUY", quantity=1, price=9.0)
    trades = [booked(n, f"2025-12-17T05:0{n}:00+00:00") for n in (1, 2, 3)]
    assert log.recover_trades(trades) == 2
    assert [e["context"]["trade_id"] for e in log.events[1:]] == [2, 3]
