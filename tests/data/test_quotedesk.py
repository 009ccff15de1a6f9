import logging
import threading
import time
import pytest
import requests

import talvex.data.quotedesk as qd
from support.http_server import Answer, http_server  # noqa: F401  (fixture)
from talvex.data.cache.ttlshelf import SQLiteCache
from talvex.utils.exceptions import DataProviderError, SymbolNotFoundError

LOGGER = "talvex.data.quotedesk"


@pytest.fixture(autouse=True)
def isolated(tmp_path, monkeypatch):
    monkeypatch.setenv("TALVEX_CACHE_DB", str(tmp_path / "cache.db"))
    for name in ("PSX_TERMINAL_BASE_URL", "PSX_TERMINAL_BASE"):
        monkeypatch.delenv(name, raising=False)


class Clock:
    """Stands in for the module's `time`: a settable clock and a record of sleeps."""

    def __init__(self, now=1_700_000_000.0):
        self.now = now
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(qd, "time", c)
    return c


@pytest.fixture
def server(http_server):  # noqa: F811
    return http_server


@pytest.fixture
def svc(server):
    s = qd.PSXTerminalService(server.url)
    s._min_request_interval = 0  # pacing has its own test
    return s


def paths(server):
    return [r.path for r in server.requests]


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# ---------------------------------------------------------------- module values and construction


def test_module_values():
    assert (qd.PRICE_TTL_SECONDS, qd.INTRADAY_TTL_SECONDS, qd.HISTORICAL_TTL_SECONDS, qd.METADATA_TTL_SECONDS) == (
        30,
        60,
        3600,
        86400,
    )
    assert qd._PSX_KLINE_TF_TOKENS == frozenset({"1m", "5m", "15m", "1h", "4h", "1d"})
    assert qd.AsyncPSXTerminalService is qd.PSXTerminalService
    assert qd.PSXTerminalService.__module__ == LOGGER and qd.PSXTerminalService.__bases__ == (object,)


@pytest.mark.parametrize(
    "value, expected, error",
    [(" 45 ", 45, None), ("+5", 5, None), ("-3", -3, None), ("0", 0, None), ("1.5", None, ValueError),
     ("abc", None, ValueError)],
)
def test_lifetime_variables_are_read_at_load(value, expected, error):
    import subprocess
    import sys

    code = "import talvex.data.quotedesk as q; print(q.PRICE_TTL_SECONDS)"
    import os

    env = dict(os.environ, PSX_TERMINAL_PRICE_TTL=value)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    if error is None:
        assert out.returncode == 0 and out.stdout.strip() == str(expected)
    else:
        assert out.returncode != 0 and error.__name__ in out.stderr


@pytest.mark.parametrize(
    "arg, env, expected",
    [
        ("http://given", {"PSX_TERMINAL_BASE_URL": "http://env"}, "http://given"),
        ("", {"PSX_TERMINAL_BASE_URL": "http://env", "PSX_TERMINAL_BASE": "http://base"}, "http://env"),
        (None, {"PSX_TERMINAL_BASE_URL": "", "PSX_TERMINAL_BASE": "http://base"}, ""),
        (None, {"PSX_TERMINAL_BASE": "http://base"}, "http://base"),
        (None, {}, "https://psxterminal.com/api"),
    ],
)
def test_base_url_precedence(monkeypatch, arg, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    s = qd.PSXTerminalService(arg)
    assert s.base_url == expected


def test_construction_fields(caplog, tmp_path):
    caplog.set_level(logging.INFO, LOGGER)
    cache = SQLiteCache(str(tmp_path / "own.db"))
    s = qd.PSXTerminalService("http://x", timeout=7.9, cache=cache)
    assert (s.base_url, s.timeout, s.cache) == ("http://x", 7, cache)
    assert s._last_request_time == 0 and s._min_request_interval == 0.6
    assert s._mem_tick_cache == {}
    assert isinstance(s.session, requests.Session)
    assert s.session.headers["Accept"] == "application/json"
    assert s.session.headers["User-Agent"].startswith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")
    assert messages(caplog, logging.INFO) == ["PSXTerminalService initialized with base_url: http://x"]
    assert isinstance(qd.PSXTerminalService().cache, SQLiteCache)


def test_construction_refuses_a_base_url_that_is_not_text():
    with pytest.raises(TypeError, match=r"Argument 'base_url' has incorrect type \(expected str, got int\)"):
        qd.PSXTerminalService(5)


def test_destruction_closes_the_session():
    s = qd.PSXTerminalService("http://x")
    closed = []
    s.session.close = lambda: closed.append(True)
    del s
    assert closed == [True]
    broken = qd.PSXTerminalService("http://x")
    broken.session.close = lambda: 1 / 0
    broken.__del__()  # never raises


# ---------------------------------------------------------------- transport


def test_requests_are_paced_per_client(server):
    server.envelope("/symbols", [])
    s = qd.PSXTerminalService(server.url)
    for _ in range(3):
        s._make_request("/symbols")
    arrivals = [r.arrived for r in server.requests]
    assert len(arrivals) == 3
    assert all(b - a >= 0.59 for a, b in zip(arrivals, arrivals[1:]))


def test_pacing_sleeps_only_the_rest_of_the_interval(svc, server, clock):
    server.envelope("/symbols", [])
    svc._min_request_interval = 0.6
    svc._make_request("/symbols")
    assert clock.sleeps == [] and svc._last_request_time == clock.now
    clock.now += 0.25
    svc._make_request("/symbols")
    assert clock.sleeps == [pytest.approx(0.35)]
    clock.now += 1.0
    svc._make_request("/symbols")
    assert len(clock.sleeps) == 1
    clock.now -= 100  # a clock that stepped back
    svc._make_request("/symbols")
    assert clock.sleeps[-1] == pytest.approx(0.6)


def test_query_string_and_url(svc, server):
    server.envelope("/klines/X/1d", [])
    svc._make_request("/klines/X/1d", {"limit": 100, "start": None, "end": "a b"})
    assert paths(server) == ["/klines/X/1d?limit=100&end=a+b"]
    server.envelope("//symbols", [1])
    svc.base_url = server.url + "/"
    assert svc._make_request("/symbols") == [1]
    assert paths(server)[-1] == "//symbols"


@pytest.mark.parametrize(
    "body, expected",
    [
        ({"success": True}, {}),
        ({"success": True, "data": None}, None),
        ({"success": True, "data": [1, 2]}, [1, 2]),
        ({"success": 1, "data": "x"}, "x"),
        ({"success": "yes", "data": 0}, 0),
    ],
)
def test_envelope_data(svc, server, body, expected):
    server.script("/e", body=body)
    assert svc._make_request("/e") == expected


@pytest.mark.parametrize("success", [False, None, 0, "", [], {}, "absent"])
def test_envelope_without_success(svc, server, success):
    body = {"data": [1]} if success == "absent" else {"success": success, "data": [1]}
    server.script("/e", body=body)
    with pytest.raises(DataProviderError, match=r"^API returned success=false for /e$") as info:
        svc._make_request("/e")
    assert info.value.__cause__ is None
    assert len(server.requests) == 1


def test_bodies_that_are_not_envelopes(svc, server):
    server.script("/text", body="<html>")
    with pytest.raises(DataProviderError, match=r"^Invalid JSON response from /text$") as info:
        svc._make_request("/text")
    assert isinstance(info.value.__cause__, ValueError)
    server.script("/list", body=[1, 2])
    with pytest.raises(TypeError):
        svc._make_request("/list")
    assert len(server.requests) == 2


def test_503_then_200_backs_off_once(svc, server, clock, caplog):
    server.queue("/s", [(503, {}), (200, {"success": True, "data": {"ok": 1}})])
    assert svc._make_request("/s") == {"ok": 1}
    assert clock.sleeps == [1.0]
    assert messages(caplog, logging.WARNING) == ["Service unavailable (503) for /s, retrying in 1.0s (attempt 1/5)"]


def test_503_and_429_back_off_to_the_last_attempt(svc, server, clock, caplog):
    server.script("/busy", status=503, body={})
    with pytest.raises(DataProviderError, match=r"^Service unavailable \(503\) for /busy after 5 retries$") as info:
        svc._make_request("/busy")
    assert isinstance(info.value.__cause__, requests.HTTPError)
    assert clock.sleeps == [1.0, 2.0, 4.0, 8.0]
    assert messages(caplog, logging.ERROR) == ["Max retries exceeded for /busy after 5 attempts"]
    clock.sleeps.clear()
    caplog.clear()
    server.script("/limit", status=429, body={})
    with pytest.raises(DataProviderError, match=r"^Rate limit exceeded \(429\) for /limit$"):
        svc._make_request("/limit")
    assert clock.sleeps == [3, 6, 12, 24]
    assert messages(caplog, logging.WARNING)[0] == "Rate limit exceeded (429) for /limit, waiting 3s"
    assert len(server.requests) == 10


def test_404_and_other_statuses_are_final(svc, server, clock, caplog):
    with pytest.raises(DataProviderError, match=r"^Data not found: /missing$"):
        svc._make_request("/missing")
    assert messages(caplog, logging.WARNING) == ["Data not found for /missing (404)"]
    server.script("/broken", status=500, body={})
    with pytest.raises(DataProviderError, match=r"^Request failed for /broken: 500 Server Error: .*/broken$"):
        svc._make_request("/broken")
    assert len(server.requests) == 2 and clock.sleeps == []


def test_max_retries_one_and_zero(svc, server, clock, caplog):
    server.script("/busy", status=503, body={})
    with pytest.raises(DataProviderError, match="after 1 retries"):
        svc._make_request("/busy", max_retries=1)
    assert messages(caplog, logging.ERROR) == ["Max retries exceeded for /busy after 1 attempts"]
    with pytest.raises(DataProviderError, match=r"^Failed to fetch /busy after 0 attempts$") as info:
        svc._make_request("/busy", max_retries=0)
    assert info.value.__cause__ is None
    assert len(server.requests) == 1 and clock.sleeps == []


def test_timeouts_are_retried_after_one_second(svc, clock, caplog, monkeypatch):
    calls = []

    def timing_out(url, **kw):
        calls.append(kw["timeout"])
        raise requests.exceptions.ReadTimeout("slow")

    monkeypatch.setattr(svc.session, "get", timing_out)
    with pytest.raises(DataProviderError, match=r"^Request timeout for /t$") as info:
        svc._make_request("/t", max_retries=3)
    assert isinstance(info.value.__cause__, requests.Timeout)
    assert calls == [30, 30, 30] and clock.sleeps == [1.0, 1.0]
    assert messages(caplog, logging.WARNING) == [
        "Timeout for /t, retrying (attempt 1/3)",
        "Timeout for /t, retrying (attempt 2/3)",
    ]
    with pytest.raises(DataProviderError, match=r"^Request timeout for /t$"):
        svc._make_request("/t", max_retries=1)
    assert clock.sleeps == [1.0, 1.0]


def test_transport_failures_are_final(monkeypatch, server):
    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", "")
    s = qd.PSXTerminalService()
    with pytest.raises(DataProviderError, match=r"^Request failed for /symbols: ") as info:
        s._make_request("/symbols")
    assert isinstance(info.value.__cause__, requests.RequestException)


# ---------------------------------------------------------------- response cache


@pytest.mark.parametrize(
    "args, key",
    [
        (("symbols",), "symbols"),
        (("price", "OGDC"), "price::ogdc"),
        (("price", None), "price::none"),
        (("price", "None"), "price::none"),
        (("historical", "OGDC", None, None, "1d"), "historical::ogdc::none::none::1d"),
        (("stats", "REG"), "stats::reg"),
        (("Price", 5, True), "Price::5::true"),
    ],
)
def test_build_cache_key(args, key):
    assert qd._build_cache_key(*args) == key


def test_build_cache_key_refuses_a_kind_that_is_not_text():
    with pytest.raises(TypeError, match="'kind'"):
        qd._build_cache_key(1, "a")


def test_cached_call_stores_everything_but_none(svc, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    calls = []

    def empty():
        calls.append(1)
        return []

    def nothing():
        calls.append(2)
        return None

    assert svc._get_cached_or_call("k1", 30, empty) == []
    assert svc._get_cached_or_call("k1", 30, empty) == []
    assert svc._get_cached_or_call("k2", 30, nothing) is None
    assert svc._get_cached_or_call("k2", 30, nothing) is None
    assert calls == [1, 2, 2]
    assert svc.cache.get("k2") is None
    assert messages(caplog, logging.DEBUG) == [
        "Cache MISS: k1, calling function...",
        "Cache HIT: k1",
        "Cache MISS: k2, calling function...",
        "Cache MISS: k2, calling function...",
    ]


def test_cached_call_passes_arguments_and_returns_the_fetched_value(svc):
    import datetime as dt

    when = dt.datetime(2024, 1, 2, 3, 4, 5)
    assert svc._get_cached_or_call("k", 30, lambda a, b=0: {"at": when, "n": a + b}, 1, b=2) == {"at": when, "n": 3}
    assert svc._get_cached_or_call("k", 30, lambda: 1 / 0) == {"at": str(when), "n": 3}


def test_cached_call_with_a_lifetime_of_zero_always_fetches(svc):
    calls = []
    for _ in range(2):
        svc._get_cached_or_call("k", 0, lambda: calls.append(1) or [1])
    assert calls == [1, 1]


def test_live_entry_is_served_offline_and_expired_one_is_not(monkeypatch, tmp_path, caplog):
    s = qd.PSXTerminalService("http://127.0.0.1:9", cache=SQLiteCache(str(tmp_path / "c.db")))
    s.cache.set("live", {"v": 1}, 60)
    s.cache.set("old", {"v": 2}, -1)
    assert s._get_cached_or_call("live", 30, lambda: s._make_request("/live", max_retries=1)) == {"v": 1}

    def fetch_old():
        return s._make_request("/old", max_retries=1)

    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: Request failed for /old: ") as info:
        s._get_cached_or_call("old", 30, fetch_old)
    assert isinstance(info.value.__cause__, DataProviderError)
    assert messages(caplog, logging.ERROR)[0].startswith("Error calling fetch_old: Request failed for /old: ")
    assert s.cache.get("old").value == {"v": 2}


def test_cached_call_wraps_symbol_not_found(svc, caplog):
    def fetch_x():
        raise SymbolNotFoundError("Symbol X not found")

    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: Symbol X not found$") as info:
        svc._get_cached_or_call("k", 30, fetch_x)
    assert type(info.value) is DataProviderError and isinstance(info.value.__cause__, SymbolNotFoundError)
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_x: Symbol X not found"]


def test_cache_read_failures_pass_unchanged(svc):
    class Broken:
        def get(self, key):
            raise OSError("disk")

    svc.cache = Broken()
    with pytest.raises(OSError, match="disk"):
        svc._get_cached_or_call("k", 30, lambda: 1)


# ---------------------------------------------------------------- quotes


@pytest.mark.parametrize(
    "symbol, segment",
    [("P01", "BNB"), ("p12", "BNB"), ("  P9X ", "BNB"), ("PPL", "REG"), ("OGDC", "REG"), ("P", "REG"), ("", "REG"),
     (None, "REG")],
)
def test_market_segment(symbol, segment):
    assert qd._psx_ticks_market(symbol) == segment


QUOTE_KEYS = ["symbol", "price", "change", "change_percent", "volume", "high", "low", "bid", "ask", "market_state",
              "st", "timestamp", "last_updated"]
TICK = {"symbol": "P01", "price": 100, "change": 1, "changePercent": 0.015, "volume": 10, "high": 101, "low": 99,
        "bid": 0, "ask": 101, "st": "OPN", "timestamp": 1_700_000_000}


def test_tick_road_quote(svc, server):
    server.envelope("/ticks/BNB/P01", TICK)
    quote = svc.get_price("p01")
    assert quote == {
        "symbol": "P01", "price": 100, "change": 1, "change_percent": 1.5, "volume": 10, "high": 101, "low": 99,
        "bid": 99.95, "ask": 100.05, "market_state": "OPN", "st": "OPN", "timestamp": 1_700_000_000,
        "last_updated": "2023-11-14T22:13:20+00:00",
    }
    assert list(quote) == QUOTE_KEYS
    assert paths(server) == ["/ticks/BNB/P01"]


def test_tick_road_keeps_bid_and_ask_without_a_price(svc, server, clock):
    server.envelope("/ticks/BNB/P02", {"symbol": "P02", "price": 0, "ask": 5})
    quote = svc.get_price("P02")
    assert (quote["bid"], quote["ask"], quote["change_percent"]) == (0.0, 5.0, 0)
    assert quote["timestamp"] is None and quote["last_updated"] == "2023-11-14T22:13:20+00:00"


def test_tick_road_empty_tick(svc, server):
    server.envelope("/ticks/BNB/P03", {})
    with pytest.raises(SymbolNotFoundError, match=r"^Symbol p03 not found$"):
        svc.get_price("p03", use_cache=False)
    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: Symbol p03 not found$"):
        svc.get_price("p03")
    assert svc._mem_tick_cache == {} and svc.cache.get("price::p03") is None


def test_synthesis_road_quote(svc, server):
    server.envelope("/fundamentals/OGDC", {"change": 2.5, "changePercent": 1.234})
    server.envelope("/klines/OGDC/1d", [{"close": 250, "volume": 1234.9, "high": 0, "timestamp": 1_700_000_000_123}])
    quote = svc.get_price("ogdc")
    assert quote == {
        "symbol": "OGDC", "price": 250, "change": 2.5, "change_percent": 1.23, "volume": 1234, "high": 250,
        "low": 250, "bid": 249.88, "ask": 250.12, "market_state": "UNKNOWN", "st": "UNKNOWN",
        "timestamp": 1_700_000_000.123, "last_updated": "2023-11-14T22:13:20.123000+00:00",
    }
    assert sorted(paths(server)) == ["/fundamentals/OGDC", "/klines/OGDC/1d?limit=1"]


def test_synthesis_with_one_half_missing(svc, server, clock, caplog):
    server.envelope("/fundamentals/PPL", {"price": 80, "change": 1})
    server.envelope("/klines/PPL/1d", {"not": "a list"})
    quote = svc.get_price("PPL")
    assert (quote["price"], quote["volume"], quote["high"], quote["low"]) == (80, 0, 80, 80)
    assert quote["timestamp"] == clock.now and (quote["bid"], quote["ask"]) == (79.96, 80.04)
    server.envelope("/klines/LUCK/1d", [{"close": 0}])
    server.envelope("/fundamentals/LUCK", {"symbol": "LUCK"})
    quote = svc.get_price("LUCK")
    assert (quote["price"], quote["bid"], quote["ask"], quote["change"], quote["change_percent"]) == (
        0.0, 0.0, 0.0, 0.0, 0.0)
    assert messages(caplog, logging.WARNING) == []


def test_synthesis_failing_on_both_halves(svc, server, caplog):
    with pytest.raises(SymbolNotFoundError, match=r"^Symbol zzz not found \(synthesis failed\)$"):
        svc.get_price("zzz", use_cache=False)
    assert sorted(m for m in messages(caplog, logging.WARNING) if m.startswith("Fallback")) == [
        "Fallback synthesis fetch failed for /fundamentals/ZZZ: Data not found: /fundamentals/ZZZ",
        "Fallback synthesis fetch failed for /klines/ZZZ/1d: Data not found: /klines/ZZZ/1d",
    ]
    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: Symbol zzz not found"):
        svc.get_price("zzz")


def test_quote_halves_are_fetched_concurrently(svc, server):
    server.envelope("/fundamentals/OGDC", {"price": 1}, delay=0.3)
    server.envelope("/klines/OGDC/1d", [{"close": 1}], delay=0.3)
    start = time.monotonic()
    svc.get_price("OGDC")
    assert time.monotonic() - start < 0.55


def test_one_second_memory_across_letter_case(svc, server, clock):
    server.envelope("/ticks/BNB/P01", TICK)
    first = svc.get_price("p01")
    clock.now += 0.99
    assert svc.get_price("P01") is first
    assert len(server.requests) == 1
    clock.now += 0.01  # one second after the store: the shared cache answers
    second = svc.get_price("P01")
    assert second == first and second is not first
    assert len(server.requests) == 1


def test_use_cache_false_always_fetches_and_refreshes_memory(svc, server, clock):
    server.envelope("/ticks/BNB/P01", TICK)
    svc.get_price("P01")
    forced = svc.get_price("P01", use_cache=False)
    assert len(server.requests) == 2
    assert svc.get_price("P01") is forced
    assert svc.cache.get("price::p01").value["price"] == 100
    with pytest.raises(TypeError, match="'symbol'"):
        svc.get_price(None)


def test_quotes_share_one_cache_entry_per_symbol_case(svc, server, clock):
    server.envelope("/ticks/BNB/P01", TICK)
    svc.get_price("p01")
    assert svc.cache.get("price::p01") is not None
    svc._mem_tick_cache.clear()
    svc.get_price("P01")
    assert len(server.requests) == 1


def test_symbols_are_percent_encoded_in_paths(svc, server):
    server.envelope("/fundamentals/A%2FB%3FC", {"price": 3})
    server.envelope("/klines/A%2FB%3FC/1d", [])
    assert svc.get_price("a/b?c")["price"] == 3
    with pytest.raises(DataProviderError, match=r"^Invalid symbol for PSX Terminal request: '\.\.'$"):
        svc.get_price("..", use_cache=False)
    assert sorted(paths(server)) == ["/fundamentals/A%2FB%3FC", "/klines/A%2FB%3FC/1d?limit=1"]


def test_value_of_another_shape_under_the_price_key_is_a_miss(svc, server):
    server.envelope("/ticks/BNB/P01", TICK)
    svc.cache.set("price::p01", [{"symbol": "P01"}], 60)
    assert svc.get_price("P01")["price"] == 100
    assert svc.cache.get("price::p01").value["bid"] == 99.95


# ---------------------------------------------------------------- batch prices


@pytest.fixture
def quotes(svc, monkeypatch):
    calls = []
    table = {"OGDC": {"price": 250, "change": 1, "change_percent": 0.5, "volume": 7, "bid": 249.88, "ask": 250.12},
             "PPL": {"price": 0.0}, "ZERO": {}}

    def fake(symbol, use_cache=True):
        calls.append((symbol, use_cache))
        if symbol not in table:
            raise DataProviderError("PSX Terminal API call failed: nope")
        return table[symbol]

    monkeypatch.setattr(svc, "get_price", fake)
    return calls


def test_latest_prices(svc, quotes):
    assert svc.get_latest_prices(["ogdc", "PPL", "BAD", "ZERO", "OGDC"], use_cache=False) == {"OGDC": 250.0,
                                                                                              "PPL": 0.0}
    assert quotes == [("OGDC", False), ("PPL", False), ("BAD", False), ("ZERO", False), ("OGDC", False)]
    assert svc.get_latest_prices([]) == {}
    with pytest.raises(TypeError):
        svc.get_latest_prices(None)


def test_market_watch_bulk(svc, quotes):
    watch = svc.get_market_watch_bulk(("ogdc", "BAD", "ZERO", "PPL"))
    assert list(watch) == ["OGDC", "PPL"]
    assert watch["OGDC"] == {"symbol": "OGDC", "current_price": 250, "current": 250, "change": 1,
                             "change_percent": 0.5, "volume": 7, "bid": 249.88, "ask": 250.12}
    assert watch["PPL"]["current_price"] == 0.0 and watch["PPL"]["bid"] is None
    assert [c[1] for c in quotes] == [True] * 4


def test_latest_prices_end_to_end(svc, server):
    server.envelope("/ticks/BNB/P01", TICK)
    assert svc.get_latest_prices(["p01", "NOPE"]) == {"P01": 100.0}


def test_quote_memory_is_thread_safe(svc, server):
    server.envelope("/ticks/BNB/P01", TICK)
    svc.get_price("P01")
    errors = []

    def worker():
        try:
            for _ in range(200):
                svc.get_price("P01")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
