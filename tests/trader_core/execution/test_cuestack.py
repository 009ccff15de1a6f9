import logging
import os
import sqlite3
import threading
from datetime import datetime, timedelta, timezone

import pytest

from talvex.trader_core.execution import cuestack
from talvex.trader_core.execution.cuestack import SignalQueue

PKT = timezone(timedelta(hours=5))
GEN = datetime(2024, 3, 4, 10, 15, tzinfo=PKT)
NOW = datetime(2024, 3, 10, 10, 0, tzinfo=timezone.utc)


class FixedDatetime(datetime):
    """datetime whose now() is NOW, so stamps and cut-offs are predictable."""

    @classmethod
    def now(cls, tz=None):
        return NOW.astimezone(tz) if tz else NOW.replace(tzinfo=None)


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(cuestack, "log_line", out.append)
    monkeypatch.setattr(cuestack, "datetime", FixedDatetime)
    return out


@pytest.fixture
def db(tmp_path):
    return tmp_path / "signals.db"


def enqueue(q, symbol="OGDC", generated_at=GEN, **kw):
    args = dict(side="BUY", strategy_signal="BUY", bias="NEUTRAL", signal_price=101.0, vwap=100.5, target_qty=10)
    args.update(kw)
    return q.enqueue_signal(symbol=symbol, generated_at=generated_at, **args)


def raw(db, sql="SELECT * FROM cuestack ORDER BY signal_id"):
    con = sqlite3.connect(db)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute(sql)]
    finally:
        con.close()


def test_default_file_and_schema(tmp_path, monkeypatch, lines):
    monkeypatch.chdir(tmp_path)
    q = SignalQueue()
    assert str(q.db_path) == "user_data/signals/default_default_signals.db" and (tmp_path / q.db_path).exists()
    assert (q.bot_id, q.user_id) == ("default", "default")
    assert str(SignalQueue(bot_id="bot7", user_id="u1").db_path) == "user_data/signals/u1_bot7_signals.db"
    names = {r["name"] for r in raw(q.db_path, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")}
    assert names == {"cuestack", "idx_signal_status", "idx_signal_generated", "idx_signal_bot_user"}
    enqueue(q)
    assert SignalQueue().count_queued() == 1  # a new object on the same file keeps the rows


def test_explicit_path_directory_not_created(tmp_path):
    with pytest.raises(sqlite3.OperationalError):
        SignalQueue(tmp_path / "missing" / "q.db")
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("field, bad", [("bot_id", "a/b"), ("user_id", "x\0y")])
def test_ids_in_default_file_name_refused(tmp_path, monkeypatch, field, bad):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        SignalQueue(**{field: bad})
    assert not (tmp_path / "user_data").exists()
    SignalQueue(tmp_path / "ok.db", **{field: bad})  # an explicit file takes the id as data only


def test_id_holding_undecoded_file_name_bytes_names_the_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bot = os.fsdecode(b"b\xff")
    q = SignalQueue(bot_id=bot, user_id="u1")
    assert q.bot_id == bot and os.listdir(b"user_data/signals") == [b"u1_b\xff_signals.db"]
    with pytest.raises(ValueError):
        SignalQueue(bot_id="a/" + bot)


def test_signal_id_format_and_stored_row(db, lines):
    q = SignalQueue(db, bot_id="bot7", user_id="u1")
    sid = enqueue(q, side=None, signal_price=101.456, target_qty=3.9, note="n", delta_pct=2, batch_label="B1")
    assert sid == "bot7_OGDC_2024-03-04T10:15:00+05:00"
    assert lines == [f"[SignalQueue] Queued signal: OGDC None @ 101.46 (ID: {sid})"]
    (row,) = raw(db)
    assert row == {
        "signal_id": sid, "bot_id": "bot7", "user_id": "u1", "symbol": "OGDC", "side": None,
        "strategy_signal": "BUY", "bias": "NEUTRAL", "generated_at": "2024-03-04T10:15:00+05:00",
        "signal_price": 101.456, "vwap": 100.5, "target_qty": 3, "note": "n", "delta_pct": 2.0,
        "batch_label": "B1", "status": "queued", "executed_at": None, "created_at": "2024-03-10T10:00:00+00:00",
    }
    (sig,) = q.get_queued_signals()
    assert list(sig) == ["signal_id", "symbol", "side", "strategy_signal", "bias", "generated_at", "signal_price",
                         "vwap", "target_qty", "note", "delta_pct", "batch_label", "status", "executed_at"]
    assert sig["generated_at"] == GEN and sig["generated_at"].utcoffset() == timedelta(hours=5)
    assert sig["target_qty"] == 3 and sig["executed_at"] is None and sig["side"] is None


@pytest.mark.parametrize("qty, stored", [(3.9, 3), (-2.7, -2), (True, 1), (7, 7)])
def test_target_qty_truncated(db, lines, qty, stored):
    q = SignalQueue(db)
    enqueue(q, target_qty=qty)
    assert q.get_queued_signals()[0]["target_qty"] == stored


@pytest.mark.parametrize(
    "kw",
    [dict(target_qty="3"), dict(symbol=1), dict(side=b"BUY"), dict(signal_price="1.0"), dict(note=None),
     dict(batch_label=3), dict(bias=None)],
)
def test_argument_types_refused_before_writing(db, lines, kw):
    q = SignalQueue(db)
    with pytest.raises(TypeError, match=f"'{next(iter(kw))}'"):
        enqueue(q, **kw)
    assert raw(db) == [] and lines == []


def test_pairs_isolated_in_one_file(db, lines):
    a = SignalQueue(db, bot_id="bot7", user_id="u1")
    b = SignalQueue(db, bot_id="bot7", user_id="u2")
    c = SignalQueue(db, bot_id="bot8", user_id="u1")
    enqueue(a)
    enqueue(c)
    assert [s["symbol"] for s in a.get_queued_signals()] == ["OGDC"] and b.get_queued_signals() == []
    assert (a.count_queued(), b.count_queued(), c.count_queued()) == (1, 0, 1)
    sid = "bot7_OGDC_2024-03-04T10:15:00+05:00"
    b.mark_executed(sid)
    b.remove_signal(sid)
    b.mark_failed(sid, "x")
    assert a.get_queued_signals()[0]["status"] == "queued"

    # The id belongs to pair (bot7, u1): another pair cannot take it over.
    with pytest.raises(ValueError, match="another bot or user"):
        enqueue(b, signal_price=1.0)
    (row,) = raw(db, "SELECT * FROM cuestack WHERE bot_id = 'bot7'")
    assert (row["user_id"], row["signal_price"]) == ("u1", 101.0)


def test_reenqueue_resets_row(db, lines):
    q = SignalQueue(db, bot_id="bot7")
    sid = enqueue(q, note="first")
    q.mark_executed(sid, datetime(2024, 3, 5, tzinfo=PKT))
    assert q.get_queued_signals("executed")[0]["executed_at"] == datetime(2024, 3, 5, tzinfo=PKT)
    assert enqueue(q, note="second", vwap=99.0) == sid
    (row,) = raw(db)
    assert (row["status"], row["executed_at"], row["note"], row["vwap"]) == ("queued", None, "second", 99.0)


def test_status_lookup_and_order(db, lines):
    q = SignalQueue(db)
    enqueue(q, symbol="B", generated_at=datetime(2024, 3, 5, 9, 0))
    enqueue(q, symbol="A", generated_at=datetime(2024, 3, 4, 9, 0))
    assert [s["symbol"] for s in q.get_queued_signals()] == ["A", "B"]
    assert q.get_queued_signals("QUEUED") == [] and q.get_queued_signals("executed") == []
    with pytest.raises(TypeError):
        q.get_queued_signals(None)


def test_mark_executed_default_time_and_failed_note(db, lines):
    q = SignalQueue(db)
    sid = enqueue(q)
    q.mark_executed(sid)
    assert raw(db)[0]["executed_at"] == "2024-03-10T10:00:00+00:00" and q.count_queued() == 0
    sid2 = enqueue(q, symbol="HUBC")
    q.mark_failed(sid2, "R")
    q.mark_failed(sid2, "S")
    q.mark_failed(signal_id=sid2)
    assert raw(db, "SELECT note, status FROM cuestack WHERE symbol = 'HUBC'") == [
        {"note": " | Failed: R | Failed: S | Failed: ", "status": "failed"}]
    q.mark_failed("nope", "x")
    assert lines[-4:] == [f"[SignalQueue] Marked signal {sid2} as failed: R",
                          f"[SignalQueue] Marked signal {sid2} as failed: S",
                          f"[SignalQueue] Marked signal {sid2} as failed: ",
                          "[SignalQueue] Marked signal nope as failed: x"]
    sid3 = enqueue(q, symbol="PSO")
    q.remove_signal(sid3)
    assert q.count_queued() == 0 and len(raw(db)) == 2


def test_purge_cutoff_compares_instants_and_keeps_queued(db, lines):
    q = SignalQueue(db)
    other = SignalQueue(db, bot_id="other")
    old = datetime(2024, 1, 1, tzinfo=timezone.utc)
    stamps = {
        "OLD": old,
        # 08:00 UTC on 3 March, before the cut-off 10:00 UTC although its text sorts after it.
        "EAST": datetime(2024, 3, 3, 13, 0, tzinfo=PKT),
        # 14:00 UTC on 3 March, after the cut-off although its text sorts before it.
        "WEST": datetime(2024, 3, 3, 9, 0, tzinfo=timezone(timedelta(hours=-5))),
        "RECENT": datetime(2024, 3, 9, tzinfo=timezone.utc),
    }
    for sym, when in stamps.items():
        q.mark_executed(enqueue(q, symbol=sym), when)
    enqueue(q, symbol="WAITING", generated_at=datetime(2020, 1, 1))  # queued: never purged
    failed = enqueue(q, symbol="FAILED")
    q.mark_failed(failed, "x")  # failed without executed_at: kept
    other.mark_executed(enqueue(other, symbol="OTHER"), old)
    lines.clear()

    assert q.clear_old_signals() == 2
    assert lines == ["[SignalQueue] Cleared 2 old signal(s) older than 7 days"]
    left = {r["symbol"] for r in raw(db)}
    assert left == {"WEST", "RECENT", "WAITING", "FAILED", "OTHER"}
    assert q.clear_old_signals(7) == 0 and lines[1:] == []
    assert q.clear_old_signals(days=0.9) == 2  # truncated to 0: everything executed before now
    assert q.clear_old_signals(-1) == 0
    q.mark_executed(failed, datetime(2024, 3, 10, 11, 0, tzinfo=timezone.utc))
    assert q.clear_old_signals(-1) == 1  # a negative count puts the cut-off in the future
    assert {r["symbol"] for r in raw(db)} == {"WAITING", "OTHER"}
    with pytest.raises(TypeError):
        q.clear_old_signals("7")


def test_unreadable_row_logged_and_skipped(db, lines, caplog):
    q = SignalQueue(db)
    enqueue(q, symbol="A")
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE cuestack SET signal_id = 'bad', generated_at = 'not a time' WHERE symbol = 'A'")
    con.close()
    enqueue(q, symbol="B")
    enqueue(q, symbol="C")
    q.mark_executed(q.get_queued_signals()[1]["signal_id"], datetime(2024, 3, 1))
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE cuestack SET executed_at = '2024-13-45' WHERE symbol = 'C'")
    con.close()
    with caplog.at_level(logging.WARNING):
        assert [s["symbol"] for s in q.get_queued_signals()] == ["B"]
        assert q.get_queued_signals("executed") == []
    assert "'bad'" in caplog.text and "not a time" in caplog.text


def test_threads_share_one_object(db, lines):
    q = SignalQueue(db)
    errors = []

    def work(k):
        try:
            for i in range(10):
                enqueue(q, symbol=f"S{k}", generated_at=datetime(2024, 1, 1, 0, k, i))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and q.count_queued() == 40
    assert q._lock.acquire(blocking=False)  # released after every operation
    q._lock.release()
