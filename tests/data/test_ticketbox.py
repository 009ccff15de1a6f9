import enum
import json
import logging
import sqlite3
import threading
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

import talvex.utils.bourseclock as bourseclock
import talvex.utils.bourseoracle as bourseoracle
from talvex.data import ticketbox
from talvex.data.ticketbox import OrderQueue

PKT = ZoneInfo("Asia/Karachi")


class Side(enum.Enum):
    BUY = "buy"
    SELL = "sell"


class Kind(enum.Enum):
    MARKET = "market"
    LIMIT = "limit"


class TIF(enum.Enum):
    DAY = "day"


@dataclass
class FakeOrder:
    id: str
    symbol: str = "OGDC"
    qty: int = 10
    side: object = Side.BUY
    order_type: object = Kind.LIMIT
    price: object = 101.5
    time_in_force: object = TIF.DAY
    status: str = "new"  # not stored


class Clock:
    """A settable clock shared by the queue and the exchange timetable."""

    def __init__(self):
        self.now = datetime(2025, 1, 6, 20, 0, tzinfo=PKT)  # Monday evening
        clock = self

        class FixedDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                return clock.now.astimezone(tz) if tz else clock.now.replace(tzinfo=None)

        self.datetime = FixedDatetime

    def set(self, *args):
        self.now = datetime(*args, tzinfo=PKT)


class Oracle:
    def __init__(self):
        self.answer = True  # True / False, or an exception to raise

    def is_market_open(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(ticketbox, "datetime", c.datetime)
    monkeypatch.setattr(bourseclock, "datetime", c.datetime)
    return c


@pytest.fixture
def oracle(monkeypatch):
    o = Oracle()
    monkeypatch.setattr(bourseoracle, "get_bourseoracle", lambda: o)
    return o


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "talvex.db")


@pytest.fixture
def queue(db, clock, oracle):
    return OrderQueue(db)


def rows(db):
    con = sqlite3.connect(db)
    con.row_factory = sqlite3.Row
    try:
        return {r["order_id"]: dict(r) for r in con.execute("SELECT * FROM ticketbox")}
    finally:
        con.close()


def test_schema_and_reopen(db, clock):
    q = OrderQueue(db)
    con = sqlite3.connect(db)
    names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")}
    fk = con.execute("PRAGMA foreign_key_list(ticketbox)").fetchall()
    con.close()
    assert names == {"ticketbox", "idx_queue_status", "idx_queue_execute_at"}
    assert [(r[2], r[3], r[4]) for r in fk] == [("orders", "order_id", "id")]
    q.enqueue_order(FakeOrder("o1"))  # no orders table: the reference is declared only
    OrderQueue(db)
    assert list(rows(db)) == ["o1"] and q.db_path == db
    with pytest.raises(TypeError, match="'db_path'"):
        OrderQueue(Path(db))


@pytest.mark.parametrize(
    "queued_at, release",
    [
        ((2025, 1, 7, 8, 0), "2025-01-07T09:30:00+05:00"),  # Tuesday before the opening
        ((2025, 1, 7, 11, 0), "2025-01-08T09:30:00+05:00"),  # Tuesday, market open
        ((2025, 1, 6, 20, 0), "2025-01-07T09:30:00+05:00"),  # Monday evening
        ((2025, 1, 9, 16, 0), "2025-01-10T09:17:00+05:00"),  # Thursday after the close
        ((2025, 1, 10, 13, 0), "2025-01-13T09:30:00+05:00"),  # Friday midday break
        ((2025, 1, 11, 10, 0), "2025-01-13T09:30:00+05:00"),  # Saturday
    ],
)
def test_release_time(db, queue, clock, queued_at, release):
    clock.set(*queued_at)
    queue.enqueue_order(FakeOrder("o1", price=None), bot_id="B1")
    row = rows(db)["o1"]
    assert row["execute_at"] == release and row["status"] == "queued" and row["bot_id"] == "B1"
    assert row["queued_at"] == datetime(*queued_at, tzinfo=PKT).astimezone(timezone.utc).isoformat()
    assert row["order_data"] == ('{"id": "o1", "symbol": "OGDC", "qty": 10, "side": "buy", '
                                 '"order_type": "limit", "price": null, "time_in_force": "day"}')


@pytest.mark.parametrize(
    "answer, timetable_time, released",
    [
        (False, None, False),  # service says closed
        (True, None, True),
        (RuntimeError("backend down"), (2025, 1, 7, 10, 0), True),  # service fails, timetable open
        (RuntimeError("backend down"), (2025, 1, 7, 16, 0), False),  # service fails, timetable closed
        (ImportError("no module"), (2025, 1, 7, 10, 0), True),
    ],
)
def test_release_depends_on_market_status(db, queue, clock, oracle, answer, timetable_time, released):
    queue.enqueue_order(FakeOrder("o1"))
    clock.set(*(timetable_time or (2025, 1, 7, 10, 0)))
    oracle.answer = answer
    got = queue.dequeue_orders()
    assert [o["id"] for o in got] == (["o1"] if released else [])
    assert rows(db)["o1"]["status"] == ("processing" if released else "queued")


def test_due_orders_oldest_first_then_empty(db, queue, clock):
    clock.set(2025, 1, 6, 20, 0)
    queue.enqueue_order(FakeOrder("late-release"))  # queued first, released Tuesday
    clock.set(2025, 1, 7, 8, 0)
    queue.enqueue_order(FakeOrder("o2", side=Side.SELL, qty=5))
    clock.set(2025, 1, 7, 9, 29)
    assert queue.dequeue_orders() == []  # not yet 09:30
    clock.set(2025, 1, 7, 9, 30)
    got = queue.dequeue_orders()
    assert [o["id"] for o in got] == ["late-release", "o2"]
    assert list(got[1]) == ["id", "symbol", "qty", "side", "order_type", "price", "time_in_force", "queued_at",
                            "bot_id"]
    assert got[1]["side"] == "sell" and got[1]["qty"] == 5 and got[1]["bot_id"] is None
    assert {r["status"] for r in rows(db).values()} == {"processing"}
    assert queue.dequeue_orders() == []


def test_bot_filter(db, queue, clock):
    for oid, bot in [("a", "B1"), ("b", "B2"), ("c", None), ("d", "B1")]:
        queue.enqueue_order(FakeOrder(oid), bot)
    clock.set(2025, 1, 7, 10, 0)
    assert [o["id"] for o in queue.get_queued_orders("B1")] == ["a", "d"]
    assert [o["id"] for o in queue.dequeue_orders(bot_id="B1")] == ["a", "d"]
    assert {k: r["status"] for k, r in rows(db).items()} == {"a": "processing", "b": "queued", "c": "queued",
                                                            "d": "processing"}
    assert [o["id"] for o in queue.dequeue_orders("")] == ["b", "c"]
    with pytest.raises(TypeError, match="'bot_id'"):
        queue.dequeue_orders(1)


def test_get_queued_orders_lists_waiting_in_release_order(db, queue, clock):
    clock.set(2025, 1, 9, 16, 0)
    queue.enqueue_order(FakeOrder("fri"))  # releases Friday 09:17
    clock.set(2025, 1, 7, 11, 0)
    queue.enqueue_order(FakeOrder("wed"))  # releases Wednesday 09:30
    queue.enqueue_order(FakeOrder("done"))
    queue.mark_executed("done")
    got = queue.get_queued_orders()
    assert [o["id"] for o in got] == ["wed", "fri"]
    assert got[0]["execute_at"] == "2025-01-08T09:30:00+05:00" and list(got[0])[-3:] == ["queued_at",
                                                                                          "execute_at", "bot_id"]
    assert rows(db)["wed"]["status"] == "queued"  # listing changes nothing


def test_requeue_mark_and_remove(db, queue, clock):
    queue.enqueue_order(FakeOrder("o1", qty=1))
    queue.mark_executed("o1")
    clock.set(2025, 1, 7, 10, 0)
    assert queue.dequeue_orders() == []  # executed rows are never handed out
    queue.enqueue_order(FakeOrder("o1", qty=2))
    row = rows(db)["o1"]
    assert row["status"] == "queued" and json.loads(row["order_data"])["qty"] == 2
    assert row["execute_at"] == "2025-01-08T09:30:00+05:00"
    assert queue.mark_executed("missing") is None and queue.remove_queued_order("missing") is None
    queue.remove_queued_order("o1")
    assert rows(db) == {}
    with pytest.raises(TypeError, match="'order_id'"):
        queue.mark_executed(1)


def test_bad_order_stores_nothing(db, queue):
    with pytest.raises(AttributeError):
        queue.enqueue_order(FakeOrder("o1", side="buy"))
    with pytest.raises(TypeError):
        queue.enqueue_order(FakeOrder("o2", price=object()))
    assert rows(db) == {}
    assert queue._lock.acquire(blocking=False)
    queue._lock.release()


def test_unreadable_order_logged_and_skipped(db, queue, clock, caplog):
    queue.enqueue_order(FakeOrder("good1"))
    queue.enqueue_order(FakeOrder("bad"))
    queue.enqueue_order(FakeOrder("list"))
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE ticketbox SET order_data = '{broken' WHERE order_id = 'bad'")
        con.execute("UPDATE ticketbox SET order_data = '[1, 2]' WHERE order_id = 'list'")
    con.close()
    queue.enqueue_order(FakeOrder("good2"))
    clock.set(2025, 1, 7, 10, 0)
    with caplog.at_level(logging.WARNING, logger="talvex.data.ticketbox"):
        assert [o["id"] for o in queue.get_queued_orders()] == ["good1", "good2"]
        assert [o["id"] for o in queue.dequeue_orders()] == ["good1", "good2"]
    assert "'bad'" in caplog.text and "'list'" in caplog.text
    status = {k: r["status"] for k, r in rows(db).items()}
    assert status == {"good1": "processing", "good2": "processing", "bad": "queued", "list": "queued"}


def test_two_queues_never_hand_out_the_same_order(db, queue, clock):
    clock.set(2025, 1, 7, 10, 0)
    queues = [OrderQueue(db) for _ in range(4)]
    got = [[] for _ in queues]
    done = threading.Event()

    def produce():
        # Due orders keep arriving while every queue drains the same file.
        con = sqlite3.connect(db, timeout=30)
        for i in range(200):
            with con:
                con.execute(
                    "INSERT INTO ticketbox (order_id, order_data, queued_at, execute_at, status) "
                    "VALUES (?, ?, ?, '2025-01-07T09:30:00+05:00', 'queued')",
                    (f"o{i:03d}", json.dumps({"id": f"o{i:03d}"}), f"2025-01-07T00:00:{i:03d}"))
        con.close()
        done.set()

    def drain(k):
        while not done.is_set():
            got[k].extend(o["id"] for o in queues[k].dequeue_orders())
        got[k].extend(o["id"] for o in queues[k].dequeue_orders())

    threads = [threading.Thread(target=produce)] + [threading.Thread(target=drain, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    handed = [oid for part in got for oid in part]
    assert len(handed) == len(set(handed)) == 200


@pytest.mark.parametrize(
    "text",
    [' {"id": "x", "qty": 1e400, "n": NaN, "big": 123456789012345678901234567890} \r\n',
     '{"id": "\\u00e9\\ud83d\\ude00", "price": -0.0, "a": {"b": [1, 2.5, null, true]}}',
     '{"id": "dup", "id": "last"}', '\ufeff{"id": "bom"}', '{"id": "x"} trailing', '', '{"id": "x"', '5'],
)
def test_stored_orders_read_back_as_json_loads(db, queue, text):
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO ticketbox VALUES ('o', ?, 'q', 'e', 'queued', NULL)", (text,))
    con.close()
    try:
        expected = json.loads(text)
    except ValueError:
        expected = None
    got = queue.get_queued_orders()
    if not isinstance(expected, dict):
        assert got == []
    else:
        expected.update(queued_at="q", execute_at="e", bot_id=None)
        assert json.dumps(got, allow_nan=True) == json.dumps([expected], allow_nan=True)


def test_journal_mode_of_shared_file_respected(db, queue, clock):
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=wal")
    con.close()
    queue.enqueue_order(FakeOrder("o1"))
    clock.set(2025, 1, 7, 10, 0)
    assert [o["id"] for o in queue.dequeue_orders()] == ["o1"]
    queue.mark_executed("o1")
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert con.execute("SELECT status FROM ticketbox").fetchall() == [("executed",)]
    con.close()
