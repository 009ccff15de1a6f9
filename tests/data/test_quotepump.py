"""Rate-limited price polling: the token bucket, the price fetcher queue and the demonstration.

Time is patched throughout: `time.time` and `asyncio.sleep` are replaced by a fake clock whose
sleeps advance it at once, and the module's `datetime` reads the same clock.
"""

import asyncio
import datetime as dt
import importlib.metadata
import logging
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import talvex.data.quotepump as qp
from support.market_replay import market_replay  # noqa: F401  (fixture)
from talvex.data.quotepump import FetchPriority, PriceFetcherQueue, PriceUpdate, TokenBucket

LOGGER = "talvex.data.quotepump"
REAL_SLEEP = asyncio.sleep
START = 1_704_168_000.0  # 2024-01-02 04:00:00 UTC


class FakeClock:
    """Wall clock and asyncio.sleep: a sleep records its length and moves the clock on."""

    def __init__(self, now=START):
        self.now = now
        self.sleeps = []

    def time(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds

    async def sleep(self, seconds, result=None):
        self.sleeps.append(seconds)
        self.now += max(1e-6, seconds)  # a real sleep always takes some time
        await REAL_SLEEP(0)
        return result


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()

    class FakeDateTime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime.fromtimestamp(fake.now, tz)

    monkeypatch.setattr(time, "time", fake.time)
    monkeypatch.setattr(asyncio, "sleep", fake.sleep)
    monkeypatch.setattr(qp, "datetime", FakeDateTime)
    return fake


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# ---------------------------------------------------------------- TokenBucket


def test_new_bucket_is_full_and_logs_its_budget(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    bucket = TokenBucket()
    assert (bucket.capacity, bucket.refill_rate, bucket.tokens, bucket.last_refill) == (100, 100.0, 100.0, START)
    assert isinstance(bucket.refill_rate, float) and bucket.available_tokens() == 100.0
    TokenBucket(capacity=60, refill_rate=60)
    TokenBucket(7, 0.5)
    assert messages(caplog) == [
        "TokenBucket initialized: 100 capacity, 100.0 tokens/min",
        "TokenBucket initialized: 60 capacity, 60.0 tokens/min",
        "TokenBucket initialized: 7 capacity, 0.5 tokens/min",
    ]


def test_burst_then_refill_arithmetic(clock):
    bucket = TokenBucket()
    assert [bucket.consume() for _ in range(101)] == [True] * 100 + [False]
    clock.advance(0.3)
    assert bucket.available_tokens() == pytest.approx(0.5, abs=1e-6)
    clock.advance(29.7)
    assert bucket.available_tokens() == pytest.approx(50.0)
    clock.advance(3600)
    assert bucket.available_tokens() == 100.0  # capped exactly
    # a full bucket serves capacity at once plus refill_rate more over the next minute
    served = sum(bucket.consume() for _ in range(100))
    for _ in range(100):
        clock.advance(0.6 + 1e-6)
        served += bucket.consume()
    assert served == 200


def test_consume_is_all_or_nothing(clock):
    bucket = TokenBucket(10, 60.0)
    assert bucket.consume(10)
    clock.advance(3.7)
    assert bucket.consume(5) is False
    assert bucket.tokens == pytest.approx(3.7)
    assert bucket.consume(0) is True and bucket.consume(3)
    assert bucket.consume(11) is False and bucket.consume(2**80) is False


def test_clock_stepping_back_never_removes_tokens(clock):
    bucket = TokenBucket(10, 60.0)
    bucket.consume(5)
    clock.advance(-120)
    assert bucket.available_tokens() == 5.0
    assert bucket.last_refill == clock.now
    clock.advance(2)
    assert bucket.available_tokens() == pytest.approx(7.0)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: TokenBucket(1.0), TypeError, "Argument 'capacity' has incorrect type (expected int, got float)"),
        (lambda: TokenBucket(True), TypeError, "(expected int, got bool)"),
        (lambda: TokenBucket(None), TypeError, "(expected int, got NoneType)"),
        (lambda: TokenBucket(5, "1"), TypeError, "Argument 'refill_rate' has incorrect type"),
        (lambda: TokenBucket(-1), ValueError, "capacity"),
        (lambda: TokenBucket(5, 0), ValueError, "refill_rate"),
        (lambda: TokenBucket(5, -2.0), ValueError, "refill_rate"),
        (lambda: TokenBucket(5, float("inf")), ValueError, "refill_rate"),
        (lambda: TokenBucket(5, float("nan")), ValueError, "refill_rate"),
        (lambda: TokenBucket().consume(1.0), TypeError, "Argument 'tokens' has incorrect type"),
        (lambda: TokenBucket().consume(True), TypeError, "Argument 'tokens'"),
        (lambda: TokenBucket().consume(-1), ValueError, "tokens"),
        (lambda: TokenBucket().wait_for_token(2.0), TypeError, "Argument 'tokens'"),
        (lambda: TokenBucket().wait_for_token(-1), ValueError, "tokens"),
        (lambda: TokenBucket().wait_for_token(1, "5"), TypeError, "Argument 'timeout'"),
        (lambda: TokenBucket().wait_for_token(1, float("inf")), ValueError, "timeout"),
        (lambda: TokenBucket().wait_for_token(1, float("nan")), ValueError, "timeout"),
    ],
)
def test_bad_arguments_are_refused(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_attributes_keep_their_rules():
    bucket = TokenBucket(5, 60)
    bucket.capacity = 8
    bucket.note = "callers may add attributes"
    assert bucket.capacity == 8 and bucket.note
    with pytest.raises(TypeError):
        bucket.capacity = 2.5
    with pytest.raises(ValueError):
        bucket.refill_rate = 0.0
    with pytest.raises(ValueError):
        bucket.tokens = float("nan")
    assert bucket.refill_rate == 60.0


def test_wait_for_token_sleeps_for_the_shortfall(clock):
    bucket = TokenBucket()
    for _ in range(100):
        bucket.consume()
    assert asyncio.run(bucket.wait_for_token()) is True
    assert clock.sleeps[0] == pytest.approx(0.6) and sum(clock.sleeps) == pytest.approx(0.6)
    assert bucket.available_tokens() == pytest.approx(0.0, abs=1e-5)


def test_wait_for_token_timeouts(clock):
    bucket = TokenBucket()
    assert asyncio.run(bucket.wait_for_token(timeout=0)) is False
    assert asyncio.run(bucket.wait_for_token(timeout=-3)) is False
    assert bucket.tokens == 100.0 and clock.sleeps == []
    start = clock.now
    assert asyncio.run(bucket.wait_for_token(tokens=150)) is False
    assert 30 <= clock.now - start <= 31
    assert set(clock.sleeps) == {1.0}  # capped at one second per sleep


def test_wait_for_token_takes_tokens_that_arrived_without_sleeping(monkeypatch):
    # every clock reading is one second later: the take fails, the re-check finds the token
    readings = iter(START + i for i in range(100))
    monkeypatch.setattr(time, "time", lambda: next(readings))
    slept = []
    monkeypatch.setattr(asyncio, "sleep", lambda s: slept.append(s))
    bucket = TokenBucket(1, 60.0)
    bucket.consume()
    bucket.tokens = 0.0
    bucket.last_refill = START + 100  # the first refill finds the clock behind: nothing earned
    assert asyncio.run(bucket.wait_for_token(timeout=30.0)) is True
    assert slept == []


@pytest.mark.parametrize("patched_clock", [False, True], ids=["native_clock", "patched_clock"])
def test_threads_never_overspend(monkeypatch, patched_clock):
    if patched_clock:
        monkeypatch.setattr(time, "time", lambda: START)
    bucket = TokenBucket(2000, 1e-9)
    taken = []
    barrier = threading.Barrier(8)

    def draw():
        barrier.wait()
        taken.append(sum(bucket.consume() for _ in range(400)))

    threads = [threading.Thread(target=draw) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(taken) == 2000
    assert 0.0 <= bucket.available_tokens() < 1e-6


def test_waiting_for_the_lock_releases_the_gil():
    bucket = TokenBucket(5, 60)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (bucket.consume(), done.set()))
    with bucket._lock:
        assert bucket._lock.locked()
        worker.start()
        # this thread keeps running Python while the worker waits for the lock
        assert not done.wait(0.2)
    worker.join(5)
    assert done.is_set() and not bucket._lock.locked()
    with pytest.raises(RuntimeError):
        bucket._lock.release()


# ---------------------------------------------------------------- records


def test_fetch_priority_and_price_update_records():
    assert [(p.name, p.value) for p in FetchPriority] == [("HIGH", 1), ("MEDIUM", 2), ("LOW", 3)]
    assert FetchPriority.HIGH != 1
    when = dt.datetime(2024, 1, 2, 10, 15)
    update = PriceUpdate("OGDC", 101.5, when)
    assert (update.change, update.change_percent, update.volume, update.bid, update.ask) == (0.0, 0.0, 0, 0.0, 0.0)
    assert update == PriceUpdate(symbol="OGDC", price=101.5, timestamp=when)
    assert update.to_dict() == {
        "symbol": "OGDC",
        "price": 101.5,
        "timestamp": "2024-01-02T10:15:00",
        "change": 0.0,
        "change_percent": 0.0,
        "volume": 0,
        "bid": 0.0,
        "ask": 0.0,
    }
    update.timestamp += dt.timedelta(milliseconds=250)
    assert update.to_dict()["timestamp"] == "2024-01-02T10:15:00.250000"


# ---------------------------------------------------------------- PriceFetcherQueue


class FakeService:
    """get_price(symbol): a quote per symbol (default one), an error, or nothing; calls recorded."""

    QUOTE = {"price": 100.0, "change": 1.0, "change_percent": 1.0, "volume": 10, "bid": 99.9, "ask": 100.1}

    def __init__(self, quotes=None, default=QUOTE, error=None):
        self.quotes = quotes or {}
        self.default = default
        self.error = error
        self.calls = []

    def get_price(self, symbol):
        self.calls.append(symbol)
        if self.error is not None:
            raise self.error
        return self.quotes.get(symbol, self.default)


STAT_KEYS = ["total_requests", "cache_hits", "cache_misses", "rate_limit_hits", "errors"]


def test_fresh_queue(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    service = FakeService()
    queue = PriceFetcherQueue(service, max_rpm=40, batch_size=5)
    assert queue.data_service is service and queue.max_rpm == 40
    assert queue.batch_size == 1 and queue.enable_batching is False  # batching off: one per request
    assert queue.safety_buffer == 1.1 and queue.cache_ttl == dt.timedelta(seconds=30)
    assert (queue.tickers, queue.priority_map, queue.price_cache, queue.cache_timestamps) == (set(), {}, {}, {})
    assert queue.is_running is False and queue._fetch_task is None and queue.update_callbacks == []
    assert queue.token_bucket.capacity == 40 and queue.token_bucket.refill_rate == 40.0
    assert queue.get_stats() == {**dict.fromkeys(STAT_KEYS, 0), "active_tickers": 0, "cached_prices": 0,
                                 "current_interval_ms": 600.0, "available_tokens": 40.0}
    assert list(queue.get_stats()) == STAT_KEYS + ["active_tickers", "cached_prices", "current_interval_ms",
                                                   "available_tokens"]
    assert messages(caplog) == ["TokenBucket initialized: 40 capacity, 40.0 tokens/min",
                                "PriceFetcherQueue initialized: max_rpm=40, batch_size=1"]
    stats = queue.get_stats()
    stats["errors"] = 9
    assert queue.stats["errors"] == 0
    assert PriceFetcherQueue(data_service=service, enable_batching=1, batch_size=5).batch_size == 5


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"max_rpm": 1.5}, TypeError, "Argument 'max_rpm' has incorrect type (expected int, got float)"),
        ({"max_rpm": True}, TypeError, "Argument 'max_rpm'"),
        ({"batch_size": None}, TypeError, "Argument 'batch_size'"),
        ({"cache_ttl_seconds": "30"}, TypeError, "Argument 'cache_ttl_seconds'"),
        ({"safety_buffer": "1.1"}, TypeError, "Argument 'safety_buffer'"),
        ({"max_rpm": 0}, ValueError, "max_rpm"),
        ({"batch_size": 0, "enable_batching": True}, ValueError, "batch_size"),
        ({"batch_size": -2}, ValueError, "batch_size"),
        ({"cache_ttl_seconds": -1}, ValueError, "cache_ttl_seconds"),
        ({"safety_buffer": 0}, ValueError, "safety_buffer"),
        ({"safety_buffer": float("nan")}, ValueError, "safety_buffer"),
    ],
)
def test_queue_settings_are_checked_before_anything_is_built(kwargs, error, text, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error) as info:
        PriceFetcherQueue(FakeService(), **kwargs)
    assert text in str(info.value)
    assert messages(caplog) == []


def test_settings_are_keyword_only():
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        PriceFetcherQueue(FakeService(), 100)
    with pytest.raises(TypeError, match="unexpected keyword argument 'rpm'"):
        PriceFetcherQueue(FakeService(), rpm=100)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data_service'"):
        PriceFetcherQueue()


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.add_ticker(b"OGDC"),
        lambda q: q.add_ticker("OGDC", priority=1),
        lambda q: q.remove_ticker(None),
        lambda q: q.set_tickers(("OGDC",)),
        lambda q: q.set_tickers(["OGDC", 7]),
        lambda q: q.set_tickers(["OGDC"], "HIGH"),
        lambda q: q.get_cached_price(1),
        lambda q: q.fetch_price(["OGDC"]),
    ],
)
def test_wrong_argument_kinds_leave_the_queue_unchanged(call):
    queue = PriceFetcherQueue(FakeService())
    queue.add_ticker("HBL")
    with pytest.raises(TypeError, match="Argument '(symbol|symbols|priority)' has incorrect type"):
        call(queue)
    assert queue.tickers == {"HBL"} and queue.priority_map == {"HBL": FetchPriority.MEDIUM}


def test_ticker_operations(clock, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    queue = PriceFetcherQueue(FakeService())
    queue.add_ticker("ogdc")
    assert queue.tickers == {"OGDC"} and queue.priority_map == {"OGDC": FetchPriority.MEDIUM}
    queue.add_ticker("OGDC", FetchPriority.HIGH)
    assert queue.tickers == {"OGDC"} and queue.priority_map["OGDC"] is FetchPriority.HIGH
    assert "Added ticker ogdc (priority=MEDIUM), total=1" in messages(caplog, logging.DEBUG)
    assert "Added ticker OGDC (priority=HIGH), total=1" in messages(caplog, logging.DEBUG)

    caplog.clear()
    queue.set_tickers(["ogdc", "OGDC", "hbl"], priority=FetchPriority.LOW)
    assert queue.tickers == {"OGDC", "HBL"}
    assert queue.priority_map == {"OGDC": FetchPriority.LOW, "HBL": FetchPriority.LOW}
    assert messages(caplog, logging.INFO) == ["Set 3 tickers for fetching"]

    asyncio.run(queue.fetch_price("hbl"))
    asyncio.run(queue.fetch_price("ubl"))
    queue.set_tickers(["OGDC"])
    assert queue.tickers == {"OGDC"} and set(queue.price_cache) == {"HBL", "UBL"}
    assert queue.get_stats()["cached_prices"] == 2

    caplog.clear()
    queue.remove_ticker("hbl")
    queue.remove_ticker("ogdc")
    queue.remove_ticker("NONE")
    assert queue.tickers == set() and queue.priority_map == {}
    assert set(queue.price_cache) == set(queue.cache_timestamps) == {"UBL"}
    assert queue._current_interval_ms == 600.0
    assert messages(caplog, logging.DEBUG)[-3:] == [
        "Removed ticker hbl, total=1", "Removed ticker ogdc, total=0", "Removed ticker NONE, total=0"]

    queue.set_tickers([])
    assert queue.tickers == set() and queue.priority_map == {} and queue._current_interval_ms == 600.0


@pytest.mark.parametrize(
    "count, batching, batch_size, interval",
    [
        (0, False, 1, 600.0),
        (1, False, 1, 60000.0 * 1.1),
        (10, False, 1, 6000.0 * 1.1),
        (100, False, 1, 660.0),
        (1000, False, 1, 100.0),
        (100, False, 10, 660.0),
        (100, True, 10, 6600.0),
        (5, True, 10, 60000.0 * 1.1),
    ],
)
def test_fetch_interval(count, batching, batch_size, interval, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    queue = PriceFetcherQueue(FakeService(), enable_batching=batching, batch_size=batch_size)
    queue.set_tickers([f"S{i}" for i in range(count)])
    assert queue._current_interval_ms == pytest.approx(interval)
    assert queue.get_stats()["current_interval_ms"] == queue._current_interval_ms
    if count:
        assert f"Updated fetch interval: {interval:.0f}ms for {count} tickers" in messages(caplog, logging.DEBUG)


def test_cache_lifetime(clock):
    queue = PriceFetcherQueue(FakeService(), cache_ttl_seconds=30)
    update = asyncio.run(queue.fetch_price("ogdc"))
    clock.advance(30)
    assert queue.get_cached_price("ogdc") is update  # exactly the lifetime: still served
    assert queue.stats["cache_hits"] == 1
    clock.advance(0.001)
    before = dict(queue.stats)
    assert queue.get_cached_price("OGDC") is None
    assert queue.price_cache == {} and queue.cache_timestamps == {} and queue.stats == before
    assert queue.get_cached_price("HBL") is None


def test_fetch_price_paths(clock):
    service = FakeService()
    queue = PriceFetcherQueue(service, max_rpm=10)
    seen = []
    queue.register_callback(seen.append)

    first = asyncio.run(queue.fetch_price("ogdc"))
    assert first == PriceUpdate("OGDC", 100.0, dt.datetime.fromtimestamp(START), 1.0, 1.0, 10, 99.9, 100.1)
    assert service.calls == ["OGDC"] and seen == [first]
    assert queue.price_cache == {"OGDC": first}
    assert queue.cache_timestamps == {"OGDC": dt.datetime.fromtimestamp(START)}
    assert queue.stats == {"total_requests": 1, "cache_hits": 0, "cache_misses": 1, "rate_limit_hits": 0,
                           "errors": 0}
    assert queue.token_bucket.available_tokens() == 9.0

    # a cache hit: no token, no request, no callback, only cache_hits
    assert asyncio.run(queue.fetch_price("OGDC")) is first
    assert service.calls == ["OGDC"] and seen == [first] and queue.token_bucket.available_tokens() == 9.0
    assert queue.stats["cache_hits"] == 1 and queue.stats["cache_misses"] == 1

    # told not to use the cache: still counted as a miss, requested afresh
    again = asyncio.run(queue.fetch_price("ogdc", use_cache=False))
    assert again is not first and queue.stats["cache_misses"] == 2 and queue.stats["total_requests"] == 2
    assert seen == [first, again]


@pytest.mark.parametrize(
    "quote, expected",
    [
        ({}, None),
        (None, None),
        ({"price": 50.0}, PriceUpdate("HBL", 50.0, dt.datetime.fromtimestamp(START))),
        ({"volume": 7, "bid": 1.0, "other": "ignored"}, PriceUpdate("HBL", 0.0, dt.datetime.fromtimestamp(START),
                                                                     volume=7, bid=1.0)),
    ],
)
def test_quotes_missing_keys_or_empty(clock, quote, expected):
    service = FakeService(default=quote)
    queue = PriceFetcherQueue(service)
    seen = []
    queue.register_callback(seen.append)
    assert asyncio.run(queue.fetch_price("hbl")) == expected
    assert queue.stats["total_requests"] == 1 and queue.stats["errors"] == 0
    assert seen == ([expected] if expected else [])
    assert queue.price_cache == ({"HBL": expected} if expected else {})


def test_service_errors_are_counted_and_logged(clock, caplog):
    queue = PriceFetcherQueue(FakeService(error=RuntimeError("boom")))
    queue.register_callback(pytest.fail)
    assert asyncio.run(queue.fetch_price("luck")) is None
    assert queue.stats == {"total_requests": 1, "cache_hits": 0, "cache_misses": 1, "rate_limit_hits": 0,
                           "errors": 1}
    assert messages(caplog, logging.ERROR) == ["Error fetching price for LUCK: boom"]
    assert queue.price_cache == {}


def test_cancellation_is_not_an_error(clock):
    queue = PriceFetcherQueue(FakeService(error=asyncio.CancelledError()))
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(queue.fetch_price("luck"))
    assert queue.stats["errors"] == 0


def test_callbacks_are_isolated_from_each_other(clock, caplog):
    queue = PriceFetcherQueue(FakeService())
    seen = []

    def broken(update):
        raise ValueError("bad callback")

    queue.register_callback(broken)
    queue.register_callback(seen.append)
    queue.register_callback(broken)
    update = asyncio.run(queue.fetch_price("ppl"))
    assert seen == [update] and queue.price_cache == {"PPL": update}
    assert messages(caplog, logging.ERROR) == ["Callback error: bad callback"] * 2
    assert queue.stats["errors"] == 0


def test_no_token_within_ten_seconds(clock, caplog):
    queue = PriceFetcherQueue(FakeService(), max_rpm=1)
    asyncio.run(queue.fetch_price("ffc"))
    cached = queue.price_cache["FFC"]
    start = clock.now
    assert asyncio.run(queue.fetch_price("ffc", use_cache=False)) is None
    assert 10 <= clock.now - start <= 11
    assert queue.stats == {"total_requests": 1, "cache_hits": 0, "cache_misses": 2, "rate_limit_hits": 1,
                           "errors": 0}
    assert messages(caplog, logging.WARNING) == ["Rate limit reached, could not fetch FFC"]
    assert queue.price_cache == {"FFC": cached}


def test_fetches_draw_on_the_shared_budget(clock):
    queue = PriceFetcherQueue(FakeService(), max_rpm=60)
    for i in range(60):
        asyncio.run(queue.fetch_price(f"S{i}"))
    assert clock.sleeps == []
    start = clock.now
    assert asyncio.run(queue.fetch_price("LAST")) is not None
    assert clock.now - start == pytest.approx(1.0, abs=0.01)  # one token refills in a second
    assert queue.stats["total_requests"] == 61 and queue.stats["rate_limit_hits"] == 0


# ---------------------------------------------------------------- the poll loop


async def run_until(queue, predicate, limit=10_000):
    await queue.start()
    for _ in range(limit):
        if predicate():
            break
        await REAL_SLEEP(0)
    await queue.stop()


def test_loop_polls_by_priority_and_paces_each_poll(clock):
    service = FakeService()
    queue = PriceFetcherQueue(service, max_rpm=1000)
    queue.add_ticker("l1", FetchPriority.LOW)
    queue.add_ticker("m1")
    queue.add_ticker("h1", FetchPriority.HIGH)
    queue.add_ticker("m2")
    queue.add_ticker("h2", FetchPriority.HIGH)
    asyncio.run(run_until(queue, lambda: len(service.calls) >= 10))
    rank = {"H": 1, "M": 2, "L": 3}
    for one_pass in (service.calls[:5], service.calls[5:10]):
        assert sorted(one_pass) == ["H1", "H2", "L1", "M1", "M2"]
        assert [rank[s[0]] for s in one_pass] == sorted(rank[s[0]] for s in one_pass)
    interval = 60000.0 / 5 * 1.1 / 1000.0
    assert clock.sleeps[:9] == [pytest.approx(interval)] * 9
    assert queue.stats["cache_misses"] == queue.stats["total_requests"] >= 10


def test_loop_without_tickers_idles(clock):
    service = FakeService()
    queue = PriceFetcherQueue(service)
    asyncio.run(run_until(queue, lambda: len(clock.sleeps) >= 3))
    assert clock.sleeps[:3] == [1.0, 1.0, 1.0] and service.calls == []


def test_loop_survives_errors(clock, caplog):
    queue = PriceFetcherQueue(FakeService())
    queue.add_ticker("OGDC")
    failures = []

    async def failing_fetch(symbol, use_cache=True):
        failures.append(symbol)
        raise KeyError("lost")

    queue.fetch_price = failing_fetch
    asyncio.run(run_until(queue, lambda: len(failures) >= 2))
    errors = [r for r in caplog.records if r.getMessage() == "Error in fetch loop: 'lost'"]
    assert errors and errors[0].levelno == logging.ERROR and errors[0].exc_info[0] is KeyError
    assert clock.sleeps[0] == 1.0  # the pause after a failed pass
    assert queue.stats["errors"] == 0


def test_start_and_stop(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    service = FakeService()
    queue = PriceFetcherQueue(service)
    queue.add_ticker("HUBC")

    async def scenario():
        await queue.stop()  # never started: nothing
        assert messages(caplog)[-1].startswith("PriceFetcherQueue initialized")
        await queue.start()
        task = queue._fetch_task
        await queue.start()
        assert queue._fetch_task is task and queue.is_running
        while not service.calls:
            await REAL_SLEEP(0)
        await queue.stop()
        assert task.done() and queue._fetch_task is task and not queue.is_running
        await queue.start()
        assert queue._fetch_task is not task
        await queue.stop()

    asyncio.run(scenario())
    tail = messages(caplog)[2:]
    assert tail[:5] == ["Price fetch queue started", "Fetch queue already running", "Starting price fetch loop",
                        "Price fetch loop stopped", "Price fetch queue stopped"]
    assert messages(caplog, logging.WARNING) == ["Fetch queue already running"]


def test_stop_before_the_loop_began(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    queue = PriceFetcherQueue(FakeService())

    async def scenario():
        await queue.start()
        await queue.stop()

    asyncio.run(scenario())
    assert messages(caplog)[2:] == ["Price fetch queue started", "Price fetch queue stopped"]
    assert queue._fetch_task.done()


def test_ticker_operations_from_another_thread_while_running(clock):
    service = FakeService()
    queue = PriceFetcherQueue(service, max_rpm=1000)
    queue.add_ticker("A")

    async def scenario():
        await queue.start()
        while not service.calls:
            await REAL_SLEEP(0)
        worker = threading.Thread(target=lambda: (queue.add_ticker("B", FetchPriority.HIGH), queue.get_stats()))
        worker.start()
        worker.join()
        while "B" not in service.calls:
            await REAL_SLEEP(0)
        await queue.stop()

    asyncio.run(scenario())
    assert queue.tickers == {"A", "B"}


# ---------------------------------------------------------------- demonstration


def test_importing_the_module_runs_no_demonstration():
    code = textwrap.dedent(
        """
        import sys
        import talvex.data.quotepump as qp
        assert "talvex.data.quotedesk" not in sys.modules
        coro = qp.main()
        assert "talvex.data.quotedesk" not in sys.modules
        coro.close()
        print("clean")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "clean\n"


@pytest.fixture
def fake_terminal(monkeypatch):
    """A stand-in talvex.data.quotedesk whose PSXTerminalService answers from a table."""
    module = types.ModuleType("talvex.data.quotedesk")

    class PSXTerminalService:
        quotes = {}
        error = None
        built = []

        def __init__(self, *args, **kwargs):
            self.built.append((args, kwargs))

        def get_price(self, symbol):
            if self.error is not None:
                raise self.error
            return self.quotes.get(symbol)

    module.PSXTerminalService = PSXTerminalService
    monkeypatch.setitem(sys.modules, "talvex.data.quotedesk", module)
    return PSXTerminalService


class RecordingQueue(PriceFetcherQueue):
    built = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.built.append((args, kwargs, self))


def test_demonstration_run(fake_terminal, monkeypatch, capsys):
    monkeypatch.setattr(qp, "_DEMO_SECONDS", 0.05)
    monkeypatch.setattr(qp, "PriceFetcherQueue", RecordingQueue)
    RecordingQueue.built.clear()
    fake_terminal.quotes = {s: {"price": 123.45, "change_percent": 1.2} for s in
                            ["OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"]}
    asyncio.run(qp.main())

    assert fake_terminal.built == [((), {})]
    (args, kwargs, queue), = RecordingQueue.built
    assert kwargs == {"max_rpm": 100, "safety_buffer": 1.1, "batch_size": 1, "cache_ttl_seconds": 30}
    assert isinstance(args[0], fake_terminal) and len(args) == 1
    assert queue.priority_map == dict.fromkeys(fake_terminal.quotes, FetchPriority.HIGH)
    assert queue.is_running is False and queue._fetch_task.done()

    lines = capsys.readouterr().out.splitlines()
    stats_at = lines.index("📈 Statistics:")
    assert lines[stats_at - 1] == ""
    updates = lines[: stats_at - 1]
    assert updates and all(u.startswith("📊 ") and u.endswith(": Rs. 123.45 (+1.20%)") for u in updates)
    stats = queue.get_stats()
    assert lines[stats_at + 1:] == [f"  {k}: {v}" for k, v in list(stats.items())[:-1]] + [
        lines[-1]] and lines[-1].startswith("  available_tokens: ")
    assert len(lines) == stats_at + 1 + 9


@pytest.mark.parametrize(
    "symbol, price, change, line",
    [
        ("OGDC", 123.45, 1.2, "📊 OGDC: Rs. 123.45 (+1.20%)"),
        ("HBL", 99.999, -0.456, "📊 HBL: Rs. 100.00 (-0.46%)"),
        ("UBL", 250, 0.0, "📊 UBL: Rs. 250.00 (+0.00%)"),
    ],
)
def test_demonstration_update_line(fake_terminal, monkeypatch, capsys, symbol, price, change, line):
    monkeypatch.setattr(qp, "_DEMO_SECONDS", 0)
    callbacks = []

    class Capturing(PriceFetcherQueue):
        def register_callback(self, callback):
            callbacks.append(callback)

    monkeypatch.setattr(qp, "PriceFetcherQueue", Capturing)
    asyncio.run(qp.main())
    capsys.readouterr()
    (on_price_update,) = callbacks
    assert on_price_update.__name__ == "on_price_update"
    on_price_update(PriceUpdate(symbol, price, dt.datetime(2024, 1, 2), change_percent=change))
    assert capsys.readouterr().out == line + "\n"


def test_demonstration_without_network(fake_terminal, monkeypatch, capsys):
    monkeypatch.setattr(qp, "_DEMO_SECONDS", 0.05)
    fake_terminal.error = ConnectionError("network unreachable")
    asyncio.run(qp.main())
    out = capsys.readouterr().out
    assert "📊" not in out
    assert out.startswith("\n📈 Statistics:\n  total_requests: ")
    assert "  errors: 0\n" not in out and "  cache_hits: 0\n" in out


def test_demonstration_errors_leave_main(fake_terminal, monkeypatch, capsys):
    def refuse(*args, **kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(fake_terminal, "__init__", refuse)
    with pytest.raises(RuntimeError, match="no client"):
        asyncio.run(qp.main())
    assert capsys.readouterr().out == ""


REPLAY_SYMBOLS = {"OGDC", "HUBC", "PPL", "ENGRO", "LUCK", "MCB"}


def test_demonstration_against_the_market_replay(market_replay, monkeypatch, tmp_path, capsys):
    monkeypatch.setenv("TALVEX_CACHE_DB", str(tmp_path / "cache.db"))
    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", market_replay.url)
    import talvex.data.quotedesk as quotedesk

    class UnpacedClient(quotedesk.PSXTerminalService):
        """The real client without its 0.6 s pause between requests (the replay needs none)."""

        def __init__(self):
            super().__init__()
            self._min_request_interval = 0.0

    monkeypatch.setattr(quotedesk, "PSXTerminalService", UnpacedClient)
    # compressed time: the demonstration's minute lasts 1.2 s and the pause between polls shrinks alike
    monkeypatch.setattr(asyncio, "sleep", lambda seconds, result=None: REAL_SLEEP(seconds / 50, result))
    asyncio.run(qp.main())

    lines = capsys.readouterr().out.splitlines()
    stats_at = lines.index("📈 Statistics:")
    stats = dict(line.strip().split(": ", 1) for line in lines[stats_at + 1:])
    assert list(stats)[:5] == STAT_KEYS and stats["active_tickers"] == "10"
    updates = lines[: stats_at - 1]
    pattern = re.compile(r"📊 ([A-Z]+): Rs\. \d+\.\d\d \([+-]\d+\.\d\d%\)")
    assert all(pattern.fullmatch(u) and pattern.fullmatch(u).group(1) in REPLAY_SYMBOLS for u in updates)
    requests, errors = int(stats["total_requests"]), int(stats["errors"])
    assert requests >= 2 and len(updates) == requests - errors
    if requests >= 6:  # one pass over ten tickers: some the replay serves, some it does not know
        assert updates and errors
    assert int(stats["cached_prices"]) == len({u.split()[1] for u in updates})


def test_console_script_runs_the_demonstration(tmp_path):
    (entry,) = importlib.metadata.entry_points(group="console_scripts", name="talvex-poll")
    assert entry.load() is qp._run_main
    code = textwrap.dedent(
        """
        import sys, types
        module = types.ModuleType("talvex.data.quotedesk")
        class PSXTerminalService:
            def get_price(self, symbol):
                return {"price": 10, "change_percent": -1}
        module.PSXTerminalService = PSXTerminalService
        sys.modules[module.__name__] = module
        import talvex.data.quotepump as qp
        qp._DEMO_SECONDS = 0.05
        before = list(sys.path)
        qp._run_main()
        assert sys.path == before
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert ": Rs. 10.00 (-1.00%)" in out.stdout and "📈 Statistics:" in out.stdout
