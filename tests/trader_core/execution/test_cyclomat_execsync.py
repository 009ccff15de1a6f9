"""Replay of the backend's executions into the books: against the replay's routes (in-process and in
killed subprocesses) and scripted clients."""

import asyncio
import csv
import itertools
import json
import math
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest
from support.engine_kit import Recorder
from support.market_replay import REPLAY_TOKEN, FakeClock, market_replay, running_replay  # noqa: F401  (fixture)
from talvex.client import Talvex
from talvex.trader_core.portfolio.service import PortfolioService, PortfolioSummary


def sync(engine):
    coro = engine._sync_positions_with_backend()
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) is None


class Client:
    """Answers get_order_executions from scripted pages (by call) and records the calls."""

    def __init__(self, *pages):
        self.pages, self.calls = list(pages), []

    def get_order_executions(self, **kwargs):
        self.calls.append(kwargs)
        page = self.pages.pop(0) if self.pages else []
        if isinstance(page, BaseException):
            raise page
        return page

    def close(self):
        pass


# A pass asks from just before the newest execution time taken in: more executions of that time may follow.
TICK = timedelta(microseconds=1)


def execution(n, side="BUY", qty=10, price=12.5, at=None, **extra):
    record = {"id": f"exe-{n}", "symbol": "OGDC", "side": side, "quantity": qty, "price": price,
              "executed_at": at or f"2025-12-17T04:{n:02d}:00+00:00"}
    record.update(extra)
    return record


@pytest.fixture
def replaying(make_engine, capsys):
    def make(client):
        engine = make_engine()
        engine._backend_client = client
        engine.portfolio = Recorder(get_summary=lambda: PortfolioSummary(cash=1e6, equity=1e6, unrealized_pnl=0.0,
                                                                         realized_pnl=0.0))
        capsys.readouterr()
        return engine
    return make


def applied(engine):
    return [(name, args) for name, args, _ in engine.portfolio.calls if name != "get_summary"]


def test_without_a_backend_client_nothing_happens(replaying, capsys):
    engine = replaying(None)
    sync(engine)
    assert engine.portfolio.calls == [] and capsys.readouterr().out == ""
    assert not hasattr(engine, "_last_sync_time")


def test_executions_are_applied_once_and_since_advances(replaying, capsys):
    first = [execution(1, "BUY", qty=10, price=12.5), execution(2, "sell", qty=4.0, price=13),
             execution(3, "Buy ", qty=1, price=14.0)]
    client = Client(first, first + [execution(4, "SELL", qty=2, price=15.0)], [])
    engine = replaying(client)
    sync(engine)
    assert client.calls == [{"since": None, "limit": 100}]
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5)), ("sell", ("OGDC", 4.0, 13.0)),
                               ("buy", ("OGDC", 1.0, 14.0))]
    assert engine._last_sync_time == datetime(2025, 12, 17, 4, 3, tzinfo=timezone.utc) - TICK
    assert capsys.readouterr().out == ("Syncing 3 executions from backend...\n"
                                       "Portfolio synced with backend executions. 3 booked, 0 refused.\n")

    sync(engine)  # an answer that repeats the applied ones applies only the new one
    assert client.calls[1] == {"since": "2025-12-17T04:02:59.999999+00:00", "limit": 100}
    assert applied(engine)[3:] == [("sell", ("OGDC", 2.0, 15.0))]
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:03:59.999999+00:00"

    assert capsys.readouterr().out == ("Syncing 1 executions from backend...\n"
                                       "Portfolio synced with backend executions. 1 booked, 0 refused.\n")
    sync(engine)  # nothing new: no line, since unchanged
    assert capsys.readouterr().out == ""
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:03:59.999999+00:00" and len(applied(engine)) == 4


def test_an_unknown_side_is_skipped_with_a_line(replaying, capsys):
    engine = replaying(Client([execution(1, "HOLD"), execution(2, None), execution(3, "SELL")]))
    sync(engine)
    assert applied(engine) == [("sell", ("OGDC", 10.0, 12.5))]
    assert capsys.readouterr().out.splitlines() == ["Syncing 3 executions from backend...",
                                                    "⚠️ Skipped backend execution exe-1 of OGDC: unknown side 'HOLD'",
                                                    "⚠️ Skipped backend execution exe-2 of OGDC: unknown side None",
                                                    "Portfolio synced with backend executions. 1 booked, 2 refused."]


def without(record, key):
    record = dict(record)
    del record[key]
    return record


MALFORMED = [
    (execution(2, price=None), "exe-2 not booked: price None is not a number"),
    (execution(2, price="abc"), "exe-2 not booked: price 'abc' is not a number"),
    (execution(2, price=float("nan")), "exe-2 not booked: price nan is not a positive finite number"),
    (execution(2, qty=None), "exe-2 not booked: quantity None is not a number"),
    (execution(2, qty=-5), "exe-2 not booked: quantity -5 is not a positive finite number"),
    (without(execution(2), "price"), 'exe-2 not booked: no "price"'),
    (without(execution(2), "symbol"), 'exe-2 not booked: no "symbol"'),
    (execution(2, symbol=None), "exe-2 not booked: symbol None is not a ticker"),
    (None, "not booked: not an execution record: None"),
    ("exe-2 BUY 10 OGDC", "not booked: not an execution record: 'exe-2 BUY 10 OGDC'"),
    (["OGDC", "BUY", 10], "not booked: not an execution record: ['OGDC', 'BUY', 10]"),
]


@pytest.mark.parametrize("bad, line", MALFORMED, ids=[
    "price None", "price abc", "price nan", "quantity None", "quantity -5", "no price", "no symbol",
    "symbol None", "record None", "record text", "record list"])
def test_a_malformed_record_is_reported_once_and_the_later_ones_are_booked(replaying, capsys, bad, line):
    records = [execution(1), bad, execution(3)]
    client = Client(records, records, records + [execution(4)])
    engine = replaying(client)
    for _ in range(3):
        sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5))] * 3
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 3 executions from backend...", "⚠️ Backend execution " + line,
        "Portfolio synced with backend executions. 2 booked, 1 refused.",
        "Syncing 1 executions from backend...", "Portfolio synced with backend executions. 1 booked, 0 refused."]
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:03:59.999999+00:00"


def test_a_failing_portfolio_fails_the_pass_and_the_execution_is_tried_again(replaying, capsys):
    # an error of the books that is not their refusal (a caller's portfolio of another signature, a
    # fault) is no reason to give the execution up
    calls = itertools.count()

    def buy(symbol, qty, price):
        if next(calls) == 1:
            raise TypeError("buy() got an unexpected keyword argument 'execution_key'")

    client = Client([execution(1), execution(2), execution(3)], [execution(2), execution(3)])
    engine = replaying(client)
    engine.portfolio._answers["buy"] = buy
    sync(engine)
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 3 executions from backend...",
        "Backend executions taken in before the failure: 1 booked, 0 refused.",
        "Failed to sync with backend: buy() got an unexpected keyword argument 'execution_key'"]
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:01:00+00:00"
    sync(engine)
    assert client.calls[1]["since"] == "2025-12-17T04:01:00+00:00"
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5))] * 4  # the second tried again, then the third
    assert capsys.readouterr().out == ("Syncing 2 executions from backend...\n"
                                       "Portfolio synced with backend executions. 2 booked, 0 refused.\n")


def test_records_without_an_id_or_a_time_are_booked_once(replaying):
    a = execution(1, id=None, executed_at=None)
    b = execution(1, id=None, executed_at=None, qty=20)
    client = Client([a, b], [dict(a), dict(b)], [dict(a), dict(b), execution(5)])
    engine = replaying(client)
    for _ in range(3):
        sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5)), ("buy", ("OGDC", 20.0, 12.5)),
                               ("buy", ("OGDC", 10.0, 12.5))]
    assert all(call["since"] is None for call in client.calls)  # they never moved the replay on


def test_records_without_an_id_are_recognised_by_time_and_content(replaying):
    a = execution(1, id=None)
    b = execution(1, id=None, qty=20)  # same time, another execution
    client = Client([a, b], [dict(a), dict(b)])
    engine = replaying(client)
    sync(engine)
    sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5)), ("buy", ("OGDC", 20.0, 12.5))]


def test_a_known_id_with_other_content_is_skipped_with_one_line(replaying, capsys):
    reused = execution(1, "SELL", qty=5, at="2025-12-17T04:09:00+00:00")
    client = Client([execution(1)], [reused], [reused], [execution(1)])
    engine = replaying(client)
    for _ in range(4):
        sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5))]
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 1 executions from backend...",
        "Portfolio synced with backend executions. 1 booked, 0 refused.",
        "⚠️ Backend execution exe-1 skipped: its identity was taken in before for BUY 10.0 OGDC @ 12.5, "
        "now it is SELL 5.0 OGDC @ 12.5"]


@pytest.mark.parametrize("answer", [[], None, RuntimeError("backend down")])
def test_empty_and_failed_answers_change_nothing(replaying, capsys, answer):
    engine = replaying(Client(answer))
    engine._last_sync_time = datetime(2025, 12, 17, tzinfo=timezone.utc)
    sync(engine)
    assert applied(engine) == []
    assert engine._last_sync_time == datetime(2025, 12, 17, tzinfo=timezone.utc)
    out = capsys.readouterr().out
    assert out == ("Failed to sync with backend: backend down\n" if isinstance(answer, Exception) else "")


class SinceLimitClient:
    """A backend client that takes `since` and `limit` only (no offset); each call answers the executions
    after `since` (a page of `limit`), or raises the failure queued for that call."""

    def __init__(self, executions, fail_on_call=None):
        self.executions, self.fail_on_call, self.calls = executions, fail_on_call, []

    def get_order_executions(self, *, since=None, limit=100):
        self.calls.append({"since": since, "limit": limit})
        if len(self.calls) == self.fail_on_call:
            raise ConnectionError("backend went away")
        after = [e for e in self.executions
                 if since is None or datetime.fromisoformat(e["executed_at"]) > datetime.fromisoformat(since)]
        return after[:limit]


def minute_executions(count, per_minute=1):
    return [execution(i % 60, at=f"2025-12-17T{4 + i // per_minute // 60:02d}:{i // per_minute % 60:02d}:00+00:00",
                      id=f"p{i}") for i in range(count)]


def test_full_pages_go_on_from_the_newest_time_below_their_last(replaying, capsys):
    # three executions a minute: a page may end in the middle of a minute, whose rest comes next
    client = SinceLimitClient(minute_executions(201, per_minute=3))
    engine = replaying(client)
    sync(engine)
    assert client.calls == [{"since": None, "limit": 100}, {"since": "2025-12-17T04:32:00+00:00", "limit": 100},
                            {"since": "2025-12-17T05:05:00+00:00", "limit": 100}]
    assert len(applied(engine)) == 201  # each once
    assert engine._last_sync_time.isoformat() == "2025-12-17T05:05:59.999999+00:00"
    # each page announces the executions it brings that were not met before (p99 and p198 begin a page again)
    assert capsys.readouterr().out == ("Syncing 100 executions from backend...\n"
                                       "Syncing 99 executions from backend...\n"
                                       "Syncing 2 executions from backend...\n"
                                       "Portfolio synced with backend executions. 201 booked, 0 refused.\n")


def test_a_failing_later_page_keeps_the_earlier_pages(replaying, capsys):
    client = SinceLimitClient(minute_executions(150), fail_on_call=2)
    engine = replaying(client)
    sync(engine)
    assert len(applied(engine)) == 100
    # taken in up to the minute before the page's last: more of that last minute may have followed
    assert engine._last_sync_time.isoformat() == "2025-12-17T05:38:00+00:00"
    assert capsys.readouterr().out.splitlines()[-1] == "Failed to sync with backend: backend went away"
    sync(engine)  # the next pass goes on from there: the rest, nothing twice
    assert client.calls[-1]["since"] == "2025-12-17T05:38:00+00:00"
    assert [args for _, args in applied(engine)] == [("OGDC", 10.0, 12.5)] * 150
    assert engine._last_sync_time.isoformat() == "2025-12-17T06:28:59.999999+00:00"


def test_a_pass_stopped_among_executions_of_one_time_takes_up_the_rest(replaying, capsys):
    page = [execution(n, at="2025-12-17T04:05:00+00:00") for n in (1, 2, 3)]
    client = Client(page, list(page))
    engine = replaying(client)
    calls = itertools.count()
    def buy(symbol, qty, price):
        if next(calls) == 1:
            raise RuntimeError("database is locked")

    engine.portfolio._answers["buy"] = buy
    sync(engine)
    assert not hasattr(engine, "_last_sync_time")  # 04:05 is not done with: the next pass asks from before it
    sync(engine)
    assert client.calls[1] == {"since": None, "limit": 100}
    assert [name for name, _ in applied(engine)] == ["buy"] * 4  # the second twice


def test_an_execution_made_later_at_the_newest_time_is_booked(replaying, capsys):
    client = SinceLimitClient([execution(1, id="a"), execution(2, id="b")])
    engine = replaying(client)
    sync(engine)
    client.executions.append(execution(2, id="c"))  # of the same instant as b, visible only now
    sync(engine)
    sync(engine)
    assert len(applied(engine)) == 3
    assert client.calls[1]["since"] == "2025-12-17T04:01:59.999999+00:00"
    assert capsys.readouterr().out.splitlines()[2:] == [
        "Syncing 1 executions from backend...", "Portfolio synced with backend executions. 1 booked, 0 refused."]


def test_a_full_page_of_one_time_does_not_loop(replaying):
    page = [execution(7, id=f"p{i}") for i in range(100)]  # a backend whose since is inclusive
    client = Client(page, list(page), list(page))
    engine = replaying(client)
    sync(engine)
    assert len(client.calls) == 2 and len(applied(engine)) == 100
    assert "offset" not in client.calls[1]  # a client that does not name offset is never given it


PKT = ZoneInfo("Asia/Karachi")


@pytest.mark.parametrize("written, read", [
    ("2026-12-17T04:30:00.123456789Z", datetime(2026, 12, 17, 4, 30, 0, 123456, tzinfo=timezone.utc)),
    ("2026-12-17T04:30:00.12345+00:00", datetime(2026, 12, 17, 4, 30, 0, 123450, tzinfo=timezone.utc)),
    ("2026-12-17T09:30:00.5+05:00", datetime(2026, 12, 17, 4, 30, 0, 500000, tzinfo=timezone.utc)),
    ("2026-12-17T04:30:00z", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026-12-17T04:30:00", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026-12-16T23:30:00-05:00", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    (datetime(2026, 12, 17, 9, 30, tzinfo=PKT), datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    # what Python 3.11's fromisoformat reads, read alike on 3.10
    ("2026-12-17T09:30:00+0500", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("20261217T043000Z", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("20261217T093000.25+0500", datetime(2026, 12, 17, 4, 30, 0, 250000, tzinfo=timezone.utc)),
    ("2026-12-17T04:30:00,5Z", datetime(2026, 12, 17, 4, 30, 0, 500000, tzinfo=timezone.utc)),
    ("2026-12-17T09:30+05", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026-12-17 04:30:00-00:00", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026-12-17T10:00:30+05:29:30.5", datetime(2026, 12, 17, 4, 30, 59, 500000, tzinfo=timezone.utc)),
    ("2026-W51-4T04:30Z", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026W514T0430Z", datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)),
    ("2026-12-17T04Z", datetime(2026, 12, 17, 4, tzinfo=timezone.utc)),
], ids=["9 digits Z", "5 digits", "offset", "z", "no zone", "negative offset", "datetime", "+0500", "basic",
        "basic fraction", "decimal comma", "+05", "space -00:00", "offset seconds", "week date", "basic week date",
        "hour"])
def test_execution_times_are_read_alike_on_every_python(replaying, written, read):
    if isinstance(written, str) and sys.version_info >= (3, 11) and not written.endswith("z"):
        parsed = datetime.fromisoformat(written)  # as 3.11 reads it (UTC where it names no zone)
        assert (parsed if parsed.tzinfo else parsed.replace(tzinfo=timezone.utc)) == read
    client = Client([execution(1, at=written)], [])
    engine = replaying(client)
    sync(engine)
    assert engine._last_sync_time == read - TICK
    sync(engine)
    assert client.calls[1]["since"] == (read - TICK).isoformat()


@pytest.mark.parametrize("written, shown", [
    ("yesterday", "'yesterday' does not read"), ("2026-13-01T00:00:00Z", "'2026-13-01T00:00:00Z' does not read"),
    ("2026-12-17T04:31:00Z[UTC]", "'2026-12-17T04:31:00Z[UTC]' does not read"), (17, "17 does not read"),
    ("9999-12-31T00:00:00Z", "9999-12-31T00:00:00+00:00 is in the far future"),
    (datetime(9999, 12, 31, tzinfo=timezone.utc), "9999-12-31T00:00:00+00:00 is in the far future"),
], ids=["word", "month 13", "zone suffix", "number", "year 9999", "datetime 9999"])
def test_a_time_that_cannot_be_used_is_reported_once_and_never_moves_the_replay(replaying, capsys, written, shown):
    first = [execution(1, at="2026-12-17T04:30:00+00:00", id="a"), execution(2, id="b", at=written)]
    client = Client(first, first + [execution(3, id="c", at="2026-12-17T04:32:00+00:00")], first)
    engine = replaying(client)
    sync(engine)
    assert engine._last_sync_time == datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc) - TICK
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 2 executions from backend...",
        f"⚠️ Backend execution b (BUY 10 OGDC): execution time {shown}; booked, the replay does not resume from it",
        "Portfolio synced with backend executions. 2 booked, 0 refused."]
    sync(engine)
    assert engine._last_sync_time == datetime(2026, 12, 17, 4, 32, tzinfo=timezone.utc) - TICK
    sync(engine)
    assert client.calls[2]["since"] == "2026-12-17T04:31:59.999999+00:00"
    assert len(applied(engine)) == 3
    assert capsys.readouterr().out == ("Syncing 1 executions from backend...\n"
                                       "Portfolio synced with backend executions. 1 booked, 0 refused.\n")


def test_a_refused_execution_is_reported_once_and_the_later_ones_are_booked(replaying, capsys):
    def sell(symbol, qty, price):
        raise ValueError(f"Insufficient position: have 0, need {int(qty)}")

    records = [execution(1, "SELL", qty=536, symbol="PPL"), execution(2), execution(3, qty=5)]
    client = Client(records, records, [])
    engine = replaying(client)
    engine.portfolio._answers["sell"] = sell
    sync(engine)
    sync(engine)
    assert applied(engine) == [("sell", ("PPL", 536.0, 12.5)), ("buy", ("OGDC", 10.0, 12.5)),
                               ("buy", ("OGDC", 5.0, 12.5))]
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 3 executions from backend...",
        "⚠️ Backend execution exe-1 not booked (SELL 536 PPL): Insufficient position: have 0, need 536",
        "Portfolio synced with backend executions. 2 booked, 1 refused."]


# ---------------------------------------------------------------- against the replay


@pytest.fixture
def engines(make_engine, market_replay):  # noqa: F811
    """engines() -> a new engine of bot b1 in the test's directory with a client of the replay (an
    engine built before on the same bot and directory plays a run that has ended)."""
    built = []

    def make():
        engine = make_engine(cfg=dict(backend_url=market_replay.url, api_token=REPLAY_TOKEN))
        engine._backend_client = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, backend_url=market_replay.url)
        built.append(engine)
        return engine

    yield make
    for engine in built:
        engine._backend_client.close()
        engine.portfolio.close()


@pytest.fixture
def backend(engines, capsys):
    engine = engines()
    capsys.readouterr()
    return engine


@pytest.fixture
def restart(engines):
    """restart(engine) -> the next run of the same bot in the same directory (the old one's ledger closed)."""

    def make(engine):
        engine._backend_client.close()
        engine.portfolio.close()
        return engines()

    return make


def test_records_the_books_cannot_hold_are_refused_once_and_the_books_stay_finite(backend, restart, capsys):
    records = [execution(1, qty=10), execution(2, qty=1e19), execution(3, "SELL", qty=10, price=1e308),
               {"symbol": "HUBC", "side": "BUY", "quantity": 5, "price": 20.0},  # neither id nor time
               execution(5, "SELL", qty=4)]
    backend._backend_client = Client(*[list(records)] * 3)
    for _ in range(3):
        sync(backend)
    assert positions(backend) == {"OGDC": 6, "HUBC": 5} and len(ledger_trades(backend)) == 3
    summary = backend.portfolio.get_summary()
    assert all(map(math.isfinite, (summary.cash, summary.equity, summary.realized_pnl)))
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 5 executions from backend...",
        "⚠️ Backend execution exe-2 not booked (BUY 1e+19 OGDC): Invalid quantity: 1e+19. More shares than the books "
        "can hold",
        "⚠️ Backend execution exe-3 not booked (SELL 10 OGDC): Trade not bookable: SELL 10 OGDC at 1e+308 would leave "
        "the books without finite values",
        "Portfolio synced with backend executions. 3 booked, 2 refused."]
    again = restart(backend)
    again._backend_client = Client(list(records), list(records))
    sync(again)
    sync(again)
    assert positions(again) == {"OGDC": 6, "HUBC": 5} and len(ledger_trades(again)) == 3
    assert "Backend execution" not in capsys.readouterr().out


class OldSignature(PortfolioService):
    """A caller's portfolio written for the replay's earlier calls."""

    def buy(self, symbol, qty, price):
        return super().buy(symbol, qty, price)


def execute_at_the_open(replay, orders):
    replay.set_market("closed")
    for symbol, side, qty in orders:
        replay.queue_order(symbol, side, qty, bot_id="b1")
    replay.set_market("open")


def positions(engine):
    return {p["symbol"]: p["qty"] for p in engine.portfolio.get_summary().positions}


def csv_trades(engine):
    with open(engine.csv_writer.trades_path) as f:
        return [(r["symbol"], r["side"], int(r["quantity"]), float(r["price"])) for r in csv.DictReader(f)]


def ledger_trades(engine):
    return [(t["symbol"], t["side"], t["quantity"], t["price"]) for t in reversed(engine.portfolio.get_trades(None))]


def executions_requests(replay):
    return [r["path"] for r in replay.requests if r["path"].startswith("/orders/executions")]


def test_replay_executions_reach_the_books_once(backend, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10), ("HUBC", "BUY", 5), ("OGDC", "SELL", 4)])
    executions = market_replay.state()["executions"]
    sync(backend)
    assert positions(backend) == {"OGDC": 6, "HUBC": 5}
    newest = max(datetime.fromisoformat(e["executed_at"]) for e in executions)
    assert backend._last_sync_time == newest - TICK
    assert capsys.readouterr().out == ("Syncing 3 executions from backend...\n"
                                       "Portfolio synced with backend executions. 3 booked, 0 refused.\n")
    # each replayed fill is in the paper log, the saved account and the trades CSV, as the ledger booked it
    account = backend.account_manager.load_account()
    assert account.cash == backend.portfolio.get_summary().cash
    assert {s: p["qty"] for s, p in account.positions.items()} == positions(backend)
    logged = [json.loads(line)["context"] for line in
              backend._paper_logger.stream_path("trades").read_text().splitlines()]
    assert [(f["symbol"], f["side"], f["quantity"], f["price"]) for f in logged] == ledger_trades(backend)
    assert csv_trades(backend) == ledger_trades(backend)

    sync(backend)  # a second run applies nothing twice
    assert positions(backend) == {"OGDC": 6, "HUBC": 5}
    assert capsys.readouterr().out == ""


def test_a_restart_after_two_steps_books_nothing_again(backend, restart, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10), ("HUBC", "BUY", 5)])
    sync(backend)
    sync(backend)
    books = (positions(backend), ledger_trades(backend))
    assert books[0] == {"OGDC": 10, "HUBC": 5} and len(books[1]) == 2

    again = restart(backend)
    sync(again)
    sync(again)
    assert (positions(again), ledger_trades(again)) == books
    assert csv_trades(again) == books[1]
    # the executions of one time are asked again from just before it, and skipped by the ledger without a word
    out = capsys.readouterr().out
    assert out.count("Portfolio synced with backend executions. 2 booked, 0 refused.") == 1
    assert "executions" not in out.split("Portfolio synced with backend executions. 2 booked, 0 refused.")[1]

    execute_at_the_open(market_replay, [("OGDC", "SELL", 4)])  # what came since is booked once
    sync(again)
    again = restart(again)
    sync(again)
    assert positions(again) == {"OGDC": 6, "HUBC": 5}
    assert csv_trades(again) == ledger_trades(again) and len(ledger_trades(again)) == 3


def test_a_refused_sell_is_reported_once_and_the_later_executions_are_booked(backend, restart,
                                                                             market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("PPL", "SELL", 536), ("OGDC", "BUY", 10), ("HUBC", "BUY", 5)])
    refused = market_replay.state()["executions"][0]["id"]
    sync(backend)
    assert positions(backend) == {"OGDC": 10, "HUBC": 5}
    assert capsys.readouterr().out.splitlines() == [
        "Syncing 3 executions from backend...",
        f"⚠️ Backend execution {refused} not booked (SELL 536 PPL): Insufficient position: have 0, need 536",
        "Portfolio synced with backend executions. 2 booked, 1 refused."]
    assert backend.portfolio.execution_recorded(f"id:{refused}")  # handled: in the ledger, not retried

    execute_at_the_open(market_replay, [("OGDC", "SELL", 4)])
    sync(backend)
    again = restart(backend)
    sync(again)
    out = capsys.readouterr().out
    assert "not booked" not in out
    assert positions(again) == {"OGDC": 6, "HUBC": 5}
    assert csv_trades(again) == ledger_trades(again) and len(ledger_trades(again)) == 3


def test_executions_beyond_a_page_at_one_time_are_all_booked(backend, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 1)] * 250)
    assert len({e["executed_at"] for e in market_replay.state()["executions"]}) == 1
    sync(backend)
    assert positions(backend) == {"OGDC": 250} and len(ledger_trades(backend)) == 250
    requests = executions_requests(market_replay)
    assert len(requests) == 3 and "offset=100" in requests[1] and "offset=200" in requests[2]
    sync(backend)  # nothing twice
    assert positions(backend) == {"OGDC": 250}
    assert capsys.readouterr().out == ("Syncing 100 executions from backend...\n"
                                       "Syncing 100 executions from backend...\n"
                                       "Syncing 50 executions from backend...\n"
                                       "Portfolio synced with backend executions. 250 booked, 0 refused.\n")


def test_a_page_cut_short_loses_none_of_its_last_instant(backend, market_replay):  # noqa: F811
    # 250 executions, 20 to an instant; the second page comes back 7 rows short though more exist
    execute_at_the_open(market_replay, [("OGDC", "BUY", 1)] * 250)
    base = datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)
    n = itertools.count()
    market_replay.restamp_executions(lambda e: (base + timedelta(seconds=next(n) // 20)).isoformat())
    market_replay.cut_page(7, after=1)
    sync(backend)
    assert len(ledger_trades(backend)) == 193  # a short page looks like the end
    sync(backend)  # the next pass asks from just before the newest instant it met: the 7 rows cut off come too
    assert positions(backend) == {"OGDC": 250}
    sync(backend)
    assert positions(backend) == {"OGDC": 250} and len(ledger_trades(backend)) == 250
    assert sorted(r[0] for r in sqlite3.connect(backend.portfolio.engine.url.database).execute(
        "SELECT key FROM backend_executions")) == sorted(f"id:{e['id']}" for e in market_replay.state()["executions"])


@pytest.mark.parametrize("written", [
    lambda t: t.strftime("%Y-%m-%dT%H:%M:%S") + ".123456789Z",
    lambda t: t.strftime("%Y-%m-%dT%H:%M:%S") + ".12345+00:00",
    lambda t: t.astimezone(timezone(timedelta(hours=5))).isoformat(),
    lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ"),
], ids=["9 digits Z", "5 digits", "offset", "Z"])
def test_backend_time_formats_page_through_the_replay(backend, market_replay, written):  # noqa: F811
    # 150 executions, seven a second, written as the backend writes its times
    execute_at_the_open(market_replay, [("OGDC", "BUY", 1)] * 150)
    base = datetime(2026, 12, 17, 4, 30, tzinfo=timezone.utc)
    n = itertools.count()
    market_replay.restamp_executions(lambda e: written(base + timedelta(seconds=next(n) // 7)))
    sync(backend)
    assert positions(backend) == {"OGDC": 150} and len(ledger_trades(backend)) == 150
    assert (backend._last_sync_time + TICK).replace(microsecond=0) == base + timedelta(seconds=149 // 7)
    sync(backend)
    assert len(ledger_trades(backend)) == 150


class SinceLimitTalvex:
    """Our client behind an interface of `since` and `limit` only."""

    def __init__(self, client):
        self.client, self.calls = client, []

    def get_order_executions(self, *, since=None, limit=100):
        self.calls.append((since, limit))
        return self.client.get_order_executions(since=since, limit=limit)


def test_a_client_of_since_and_limit_only_pages_by_time(backend, market_replay):  # noqa: F811
    for _ in range(3):  # three opens: three execution times, pages ending inside them
        execute_at_the_open(market_replay, [("OGDC", "BUY", 1)] * 90)
        time.sleep(0.002)
    client = backend._backend_client = SinceLimitTalvex(backend._backend_client)
    sync(backend)
    assert positions(backend) == {"OGDC": 270} and len(ledger_trades(backend)) == 270
    assert len(client.calls) == 3 and all(limit == 100 for _, limit in client.calls)
    backend._backend_client = client.client


# ---------------------------------------------------------------- killed and restarted


CHILD = """
import asyncio, sys
from talvex.client import Talvex
from talvex.trader_core.execution import cyclomat

class Strategy:
    name = "stub"
    def generate_signal(self, symbol, frame):
        return "HOLD"

url, token = sys.argv[1], sys.argv[2]
config = cyclomat.EngineConfig(log_dir="logs", backend_url=url, api_token=token)
engine = cyclomat.TradingEngine(["OGDC"], Strategy(), config=config, data_service=object(), bot_id="b1")
engine._backend_client = Talvex(bot_id="b1", api_token=token, backend_url=url)
asyncio.run(engine._sync_positions_with_backend())
print("replayed", flush=True)
"""


def ledger_file(workdir):
    """(trades, {symbol: quantity}, [execution keys]) as committed, or None while the file is not there."""
    path = workdir / "user_data" / "portfolios" / "b1.db"
    if not path.exists():
        return None
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        con.execute("BEGIN")
        trades = con.execute("SELECT count(*) FROM trades").fetchone()[0]
        held = dict(con.execute("SELECT symbol, quantity FROM positions WHERE quantity != 0"))
        keys = [k for (k,) in con.execute("SELECT key FROM backend_executions")]
    except sqlite3.OperationalError:  # the tables are still being created
        return None
    finally:
        con.close()
    return trades, held, keys


def csv_rows(workdir):
    paths = list((workdir / "logs").glob("*-trades.csv"))
    if not paths:
        return 0
    with open(paths[0], newline="") as f:
        return sum(1 for _ in csv.DictReader(f))


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_stops_at_random_moments_of_a_long_replay_then_a_restart(workdir, market_replay, sig):  # noqa: F811
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    orders = [(("OGDC", "HUBC", "PPL")[i % 3], "SELL" if i % 5 == 4 else "BUY", 1 if i % 5 == 4 else 1 + i % 3)
              for i in range(400)]
    execute_at_the_open(market_replay, orders)
    executions = market_replay.state()["executions"]
    net = {}
    for e in executions:
        net[e["symbol"]] = net.get(e["symbol"], 0) + (e["quantity"] if e["side"] == "BUY" else -e["quantity"])
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    for name in ("TALVEX_BACKEND_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)

    def child():
        return subprocess.Popen([sys.executable, "-c", CHILD, market_replay.url, REPLAY_TOKEN], cwd=workdir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    kills = 0
    for _ in range(3):
        before = (ledger_file(workdir) or (0,))[0]
        if before == len(executions):
            break
        proc = child()
        deadline = time.monotonic() + 60
        while (ledger_file(workdir) or (0,))[0] <= before and proc.poll() is None:
            assert time.monotonic() < deadline, "the replay booked nothing"
            time.sleep(0.01)
        time.sleep(rng.uniform(0.0, 0.4))
        proc.send_signal(sig)
        out = proc.communicate(timeout=30)[0]
        kills += proc.returncode == -sig
        assert "Failed to sync" not in out, (seed, out)
    proc = child()  # the restart after the kills
    out = proc.communicate(timeout=120)[0]
    assert proc.returncode == 0 and "replayed" in out, out
    trades, held, keys = ledger_file(workdir)
    assert kills, f"seed {seed}: no run was killed"
    assert trades == len(executions), f"seed {seed}"
    assert sorted(keys) == sorted(f"id:{e['id']}" for e in executions)
    assert held == net, f"seed {seed}"
    assert csv_rows(workdir) == trades, f"seed {seed}: the trades CSV has a row for every trade"
    # nothing new: a restart books nothing and says nothing of it
    proc = child()
    out = proc.communicate(timeout=120)[0]
    assert out.splitlines()[-1:] == ["replayed"] and "executions" not in out, out
    assert ledger_file(workdir)[0] == trades and csv_rows(workdir) == trades


def test_a_portfolio_of_the_older_signature_fails_the_pass_and_books_nothing(backend, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10)])
    ledger = backend.portfolio
    ledger.__class__ = OldSignature
    sync(backend)
    sync(backend)
    out = capsys.readouterr().out.splitlines()
    assert out == ["Syncing 1 executions from backend...",
                   "Failed to sync with backend: OldSignature.buy() got an unexpected keyword argument "
                   "'execution_key'"] * 2
    assert ledger_trades(backend) == [] and not ledger.execution_recorded(
        f"id:{market_replay.state()['executions'][0]['id']}")
    ledger.__class__ = PortfolioService  # mended: the next pass books it
    sync(backend)
    assert positions(backend) == {"OGDC": 10}


def test_an_upgraded_ledger_books_nothing_again(backend, restart, market_replay, tmp_path):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10), ("HUBC", "BUY", 5)])
    sync(backend)
    books = (positions(backend), ledger_trades(backend))
    backend.portfolio.close()
    # the file as an earlier build left it: no record of executions
    con = sqlite3.connect(tmp_path / "user_data" / "portfolios" / "b1.db")
    con.execute("DROP TABLE backend_executions")
    con.execute("PRAGMA user_version = 1")
    con.commit()
    con.close()
    again = restart(backend)
    sync(again)
    assert (positions(again), ledger_trades(again)) == books
    execute_at_the_open(market_replay, [("OGDC", "SELL", 4)])
    sync(again)
    again = restart(again)
    sync(again)
    assert positions(again) == {"OGDC": 6, "HUBC": 5} and len(ledger_trades(again)) == 3


def test_an_execution_stamped_far_ahead_does_not_hold_the_replay_after_a_restart(backend, restart,
                                                                               market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10)])
    market_replay.restamp_executions(lambda e: "9999-12-31T00:00:00Z")
    sync(backend)
    assert positions(backend) == {"OGDC": 10}
    assert "execution time 9999-12-31T00:00:00+00:00 is in the far future" in capsys.readouterr().out
    again = restart(backend)
    sync(again)
    execute_at_the_open(market_replay, [("HUBC", "BUY", 5)])
    sync(again)
    assert positions(again) == {"OGDC": 10, "HUBC": 5}
    assert capsys.readouterr().out.count("far future") == 0  # reported once


PLUS5 = timezone(timedelta(hours=5))
TIME_FORMS = {
    "+0500": lambda t: t.astimezone(PLUS5).strftime("%Y-%m-%dT%H:%M:%S%z"),
    "basic": lambda t: t.strftime("%Y%m%dT%H%M%SZ"),
    "basic +0500": lambda t: t.astimezone(PLUS5).strftime("%Y%m%dT%H%M%S%z"),
    "decimal comma": lambda t: t.astimezone(PLUS5).strftime("%Y-%m-%dT%H:%M:%S,%f+05:00"),
    "+05": lambda t: t.astimezone(PLUS5).strftime("%Y-%m-%dT%H:%M:%S+05"),
    "week date": lambda t: t.strftime("%G-W%V-%uT%H:%M:%SZ"),
    "hour and minute": lambda t: t.strftime("%Y-%m-%dT%H:%MZ"),
}


@pytest.mark.parametrize("form", TIME_FORMS.values(), ids=TIME_FORMS.keys())
def test_every_time_form_is_read_with_a_backend_clock_behind(make_engine, form):
    # the backend's clock is 5 minutes behind the engine's: its times must be read, not replaced by the
    # engine's clock, or the second execution falls before the resume point
    clock = FakeClock(time.time() - 300)
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open", clock=clock) as replay:
        engine = make_engine(cfg=dict(backend_url=replay.url, api_token=REPLAY_TOKEN))
        engine._backend_client = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, backend_url=replay.url)
        instants = {}

        def execute(symbol, qty):
            execute_at_the_open(replay, [(symbol, "BUY", qty)])
            for e in replay.state()["executions"]:
                if e["id"] not in instants:  # the earlier ones carry the form under test by now
                    instants[e["id"]] = datetime.fromisoformat(e["executed_at"])
            replay.restamp_executions(lambda e: (form(instants[e["id"]]), instants[e["id"]]))
            clock.advance(120)

        try:
            execute("OGDC", 10)
            sync(engine)
            first = min(instants.values())  # read as written (to the minute, the second, the microsecond)
            assert first - timedelta(minutes=1) < engine._last_sync_time <= first
            execute("HUBC", 5)
            sync(engine)
            assert positions(engine) == {"OGDC": 10, "HUBC": 5}
        finally:
            engine._backend_client.close()
            engine.portfolio.close()


def test_a_bot_that_continues_on_a_later_replay_books_its_executions(make_engine, capsys):
    # each replay process numbers its own orders and executions; the later one is started after the
    # earlier one's time, as a bot that continues starts it
    books, last = {}, None
    for qty in (10, 5):
        kwargs = {} if last is None else {"start_after": last.timestamp()}
        with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open", **kwargs) as replay:
            engine = make_engine(cfg=dict(backend_url=replay.url, api_token=REPLAY_TOKEN))
            engine._backend_client = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, backend_url=replay.url)
            try:
                execute_at_the_open(replay, [("OGDC", "BUY", qty)])
                last = datetime.fromisoformat(replay.state()["executions"][-1]["executed_at"])
                sync(engine)
                books = positions(engine)
            finally:
                engine._backend_client.close()
                engine.portfolio.close()
    assert books == {"OGDC": 15}
    assert "skipped" not in capsys.readouterr().out
