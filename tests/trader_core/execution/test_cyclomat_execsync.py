"""Replay of the backend's executions into the books: against the replay's routes and a scripted client."""

import asyncio
import json
from datetime import datetime, timezone

import pytest
from support.engine_kit import Recorder
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from talvex.client import Talvex
from talvex.trader_core.portfolio.service import PortfolioSummary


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
    assert engine._last_sync_time == datetime(2025, 12, 17, 4, 3, tzinfo=timezone.utc)
    assert capsys.readouterr().out == "Syncing 3 executions from backend...\nPortfolio synced with backend executions.\n"

    sync(engine)  # an answer that repeats the applied ones applies only the new one
    assert client.calls[1] == {"since": "2025-12-17T04:03:00+00:00", "limit": 100}
    assert applied(engine)[3:] == [("sell", ("OGDC", 2.0, 15.0))]
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:04:00+00:00"

    sync(engine)  # nothing new: no line, since unchanged
    assert capsys.readouterr().out.endswith("Portfolio synced with backend executions.\n")
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:04:00+00:00" and len(applied(engine)) == 4


def test_an_unknown_side_is_skipped_with_a_line(replaying, capsys):
    engine = replaying(Client([execution(1, "HOLD"), execution(2, None), execution(3, "SELL")]))
    sync(engine)
    assert applied(engine) == [("sell", ("OGDC", 10.0, 12.5))]
    assert capsys.readouterr().out.splitlines()[1:3] == ["⚠️ Skipped backend execution exe-1 of OGDC: unknown side 'HOLD'",
                                                         "⚠️ Skipped backend execution exe-2 of OGDC: unknown side None"]


def test_a_bad_record_stops_the_pass_and_the_next_pass_goes_on(replaying, capsys):
    broken = execution(2)
    del broken["price"]
    records = [execution(1), broken, execution(3)]
    repaired = [execution(1), execution(2), execution(3)]
    client = Client(records, repaired)
    engine = replaying(client)
    sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5))]
    assert capsys.readouterr().out == ("Syncing 3 executions from backend...\n"
                                       "Failed to sync with backend: 'price'\n")
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:01:00+00:00"  # the newest applied
    sync(engine)
    assert client.calls[1]["since"] == "2025-12-17T04:01:00+00:00"
    assert len(applied(engine)) == 3  # the first is not applied twice
    assert engine._last_sync_time.isoformat() == "2025-12-17T04:03:00+00:00"


def test_records_without_an_id_are_recognised_by_time_and_content(replaying):
    a = execution(1, id=None)
    b = execution(1, id=None, qty=20)  # same time, another execution
    client = Client([a, b], [dict(a), dict(b)])
    engine = replaying(client)
    sync(engine)
    sync(engine)
    assert applied(engine) == [("buy", ("OGDC", 10.0, 12.5)), ("buy", ("OGDC", 20.0, 12.5))]


@pytest.mark.parametrize("answer", [[], None, RuntimeError("backend down")])
def test_empty_and_failed_answers_change_nothing(replaying, capsys, answer):
    engine = replaying(Client(answer))
    engine._last_sync_time = datetime(2025, 12, 17, tzinfo=timezone.utc)
    sync(engine)
    assert applied(engine) == []
    assert engine._last_sync_time == datetime(2025, 12, 17, tzinfo=timezone.utc)
    out = capsys.readouterr().out
    assert out == ("Failed to sync with backend: backend down\n" if isinstance(answer, Exception) else "")


class PartClient:
    """A backend client of exactly the interface the replay relies on: `since` and `limit`, no offset;
    each call answers the executions after `since` (a page of `limit`), or raises the failure queued."""

    def __init__(self, executions, fail_on_call=None):
        self.executions, self.fail_on_call, self.calls = executions, fail_on_call, []

    def get_order_executions(self, *, since=None, limit=100):
        self.calls.append({"since": since, "limit": limit})
        if len(self.calls) == self.fail_on_call:
            raise ConnectionError("backend went away")
        after = [e for e in self.executions
                 if since is None or datetime.fromisoformat(e["executed_at"]) > datetime.fromisoformat(since)]
        return after[:limit]


def minute_executions(count):
    return [execution(i % 60, at=f"2025-12-17T{4 + i // 60:02d}:{i % 60:02d}:00+00:00", id=f"p{i}")
            for i in range(count)]


def test_full_pages_are_followed_by_since_alone(replaying, capsys):
    client = PartClient(minute_executions(201))
    engine = replaying(client)
    sync(engine)
    assert client.calls == [{"since": None, "limit": 100}, {"since": "2025-12-17T05:39:00+00:00", "limit": 100},
                            {"since": "2025-12-17T07:19:00+00:00", "limit": 100}]
    assert len(applied(engine)) == 201
    assert engine._last_sync_time.isoformat() == "2025-12-17T07:20:00+00:00"
    assert capsys.readouterr().out.splitlines()[-1] == "Portfolio synced with backend executions."


def test_a_failing_later_page_keeps_the_earlier_pages(replaying, capsys):
    client = PartClient(minute_executions(150), fail_on_call=2)
    engine = replaying(client)
    sync(engine)
    assert len(applied(engine)) == 100
    assert engine._last_sync_time.isoformat() == "2025-12-17T05:39:00+00:00"  # the newest applied
    assert capsys.readouterr().out.splitlines()[-1] == "Failed to sync with backend: backend went away"
    sync(engine)  # the next pass goes on from there: the rest, nothing twice
    assert client.calls[-1]["since"] == "2025-12-17T05:39:00+00:00"
    assert [args for _, args in applied(engine)] == [("OGDC", 10.0, 12.5)] * 150
    assert engine._last_sync_time.isoformat() == "2025-12-17T06:29:00+00:00"


def test_a_full_page_of_one_time_does_not_loop(replaying):
    page = [execution(7, id=f"p{i}") for i in range(100)]  # a backend whose since is inclusive
    client = Client(page, list(page), list(page))
    engine = replaying(client)
    sync(engine)
    assert len(client.calls) == 2 and len(applied(engine)) == 100


# ---------------------------------------------------------------- against the replay


@pytest.fixture
def backend(make_engine, market_replay, capsys):  # noqa: F811
    engine = make_engine(cfg=dict(backend_url=market_replay.url, api_token=REPLAY_TOKEN))
    engine._backend_client = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, backend_url=market_replay.url)
    capsys.readouterr()
    yield engine
    engine._backend_client.close()


def execute_at_the_open(replay, orders):
    replay.set_market("closed")
    for symbol, side, qty in orders:
        replay.queue_order(symbol, side, qty, bot_id="b1")
    replay.set_market("open")


def test_replay_executions_reach_the_books_once(backend, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 10), ("HUBC", "BUY", 5), ("OGDC", "SELL", 4)])
    executions = market_replay.state()["executions"]
    sync(backend)
    positions = {p["symbol"]: p["qty"] for p in backend.portfolio.get_summary().positions}
    assert positions == {"OGDC": 6, "HUBC": 5}
    newest = max(datetime.fromisoformat(e["executed_at"]) for e in executions)
    assert backend._last_sync_time == newest
    assert capsys.readouterr().out == "Syncing 3 executions from backend...\nPortfolio synced with backend executions.\n"
    # each replayed fill is in the paper log and the saved account, as the ledger booked it
    account = backend.account_manager.load_account()
    assert account.cash == backend.portfolio.get_summary().cash
    assert {s: p["qty"] for s, p in account.positions.items()} == positions
    logged = [json.loads(line)["context"] for line in
              backend._paper_logger.stream_path("trades").read_text().splitlines()]
    assert [(f["symbol"], f["side"], f["quantity"]) for f in logged] == [
        (t["symbol"], t["side"], t["quantity"]) for t in reversed(backend.portfolio.get_trades())]

    sync(backend)  # a second run applies nothing twice
    assert {p["symbol"]: p["qty"] for p in backend.portfolio.get_summary().positions} == positions
    assert capsys.readouterr().out == ""


def test_replay_page_of_exactly_one_hundred(backend, market_replay, capsys):  # noqa: F811
    execute_at_the_open(market_replay, [("OGDC", "BUY", 1)] * 100)
    sync(backend)
    [position] = backend.portfolio.get_summary().positions
    assert position["qty"] == 100
    requests = [r["path"] for r in market_replay.requests if r["path"].startswith("/orders/executions")]
    assert len(requests) == 2 and "since=" in requests[1] and "offset=100" not in requests[1]
    assert capsys.readouterr().out.startswith("Syncing 100 executions from backend...")
