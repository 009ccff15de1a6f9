import logging
import os
import subprocess
import sys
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
    code = "import talvex.data.quotedesk as q; print(q.PRICE_TTL_SECONDS)"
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


def test_requests_are_paced_per_client(server, monkeypatch):
    server.envelope("/symbols", [])
    s = qd.PSXTerminalService(server.url)
    departures = []
    send = s.session.get

    def timed(*args, **kwargs):
        departures.append(time.time())
        return send(*args, **kwargs)

    monkeypatch.setattr(s.session, "get", timed)
    for _ in range(3):
        s._make_request("/symbols")
    arrivals = [r.arrived for r in server.requests]
    assert len(arrivals) == 3
    assert all(b - a >= 0.6 - 1e-3 for a, b in zip(departures, departures[1:]))
    assert all(b - a >= 0.5 for a, b in zip(arrivals, arrivals[1:]))  # loopback delivery adds only jitter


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
    server.envelope("/fundamentals/OGDC", {"price": 1}, delay=0.5)
    server.envelope("/klines/OGDC/1d", [{"close": 1}], delay=0.5)
    start = time.monotonic()
    svc.get_price("OGDC")
    assert time.monotonic() - start < 0.95  # one after the other would take 1 s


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


# ---------------------------------------------------------------- kline time rules

NOW = 1_700_000_000.0
DAY = 86_400_000


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (1_700_000_000, "1700000000000"),
        (1_700_000_000_123, "1700000000123"),
        (1_700_000_000.75, "1700000000000"),
        (0, None),
        (-5, None),
        ("", None),
        ("   ", None),
        (" 1D ", None),
        ("15m", None),
        ("1700000000", "1700000000000"),
        ("0001700000000", "1700000000000"),
        ("0", "0"),
        ("2023-11-14T22:13:20Z", "1700000000000"),
        ("2023-11-14T22:13:20+00:00", "1700000000000"),
        ("2023-11-14 22:13:20", "1700000000000"),
        ("2023-11-15T03:13:20+05:00", "1700000000000"),
        ("2023-11-14", "1699920000000"),
        ("2023-11-14T22:13:20.500", "1700000000500"),
        ("not a date", None),
        (b"1700000000", None),
        ([1], None),
    ],
)
def test_kline_query_timestamp(value, expected):
    assert qd._to_psx_kline_query_ts(value) == expected


def test_kline_query_timestamp_of_date_times():
    import datetime as dt

    naive = dt.datetime(2023, 11, 14, 22, 13, 20, 500000)
    assert qd._to_psx_kline_query_ts(naive) == "1700000000500"
    karachi = dt.datetime(2023, 11, 15, 3, 13, 20, tzinfo=dt.timezone(dt.timedelta(hours=5)))
    assert qd._to_psx_kline_query_ts(karachi) == "1700000000000"
    with pytest.raises(ValueError):
        qd._to_psx_kline_query_ts(float("nan"))


@pytest.mark.parametrize(
    "interval, normalised, omit",
    [(" 1H ", "1h", True), ("4h", "4h", True), ("1D", "1d", True), ("", "1d", True), ("2h", "1d", True),
     ("daily", "1d", True), ("1m", "1m", False), (" 5M", "5m", False), ("15m", "15m", False)],
)
def test_kline_interval_rules(interval, normalised, omit):
    assert qd._normalize_psx_kline_interval(interval) == normalised
    assert qd._psx_kline_omit_start_use_latest_only(interval) is omit


@pytest.mark.parametrize("interval, days", [("1m", 5), ("5m", 20), ("15m", 60), ("1h", 150), ("4h", 540),
                                            ("1d", 100), ("weekly", 100)])
def test_default_kline_start(clock, interval, days):
    assert qd.default_psx_kline_start_ms(interval) == str(int(NOW * 1000) - days * DAY)


def test_resolve_kline_start(clock):
    assert qd.resolve_psx_kline_start_ms(None, "5m") == str(int(NOW * 1000) - 20 * DAY)
    assert qd.resolve_psx_kline_start_ms("1d", "1m") == str(int(NOW * 1000) - 5 * DAY)
    assert qd.resolve_psx_kline_start_ms("1600000000", "5m") == "1600000000000"


# ---------------------------------------------------------------- intraday and history


def query(server, i=-1):
    from urllib.parse import parse_qsl, urlsplit

    parts = urlsplit(server.requests[i].path)
    return parts.path, parse_qsl(parts.query)


KLINES = [{"timestamp": 1_700_000_000_000, "open": 1, "high": 3, "low": 0.5, "close": 2, "volume": 10},
          {"timestamp": 1_700_000_060_000, "open": 2, "high": 2, "low": 2, "close": 2.5, "volume": 0}]


def test_intraday(svc, server, clock):
    server.envelope("/klines/OGDC/1m", KLINES)
    rows = svc.get_intraday("ogdc", 30)
    assert rows == [
        {"timestamp": 1_700_000_000_000, "price": 2, "volume": 10, "open": 1, "high": 3, "low": 0.5},
        {"timestamp": 1_700_000_060_000, "price": 2.5, "volume": 0, "open": 2, "high": 2, "low": 2},
    ]
    assert list(rows[0]) == ["timestamp", "price", "volume", "open", "high", "low"]
    assert query(server) == ("/klines/OGDC/1m", [("limit", "100"), ("start", str(int(NOW * 1000) - 5 * DAY))])
    entry = svc.cache.get("intraday::ogdc")
    assert entry.value == rows and entry.expires_at.timestamp() == pytest.approx(time.time() + 60, abs=5)
    assert svc.get_intraday("OGDC") == rows
    assert svc.get_intraday("OGDC", use_cache=False) == rows
    assert len(server.requests) == 2
    with pytest.raises(TypeError):
        svc.get_intraday("OGDC", 2, False)  # use_cache is keyword-only


def test_intraday_payload_that_is_not_a_list_is_cached_empty(svc, server):
    server.envelope("/klines/OGDC/1m", {"candles": []})
    assert svc.get_intraday("OGDC") == []
    assert svc.get_intraday("OGDC") == []
    assert len(server.requests) == 1


def test_intraday_failures(svc, server):
    with pytest.raises(DataProviderError, match=r"^Data not found: /klines/OGDC/1m$"):
        svc.get_intraday("OGDC", use_cache=False)
    server.envelope("/klines/OGDC/1m", [5])
    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: "):
        svc.get_intraday("OGDC")
    assert svc.cache.get("intraday::ogdc") is None


def test_intraday_ignores_rows_of_another_shape_under_its_key(svc, server):
    svc.cache.set("intraday::ogdc", [{"TIME": "10:00", "PRICE": 1}], 60)
    server.envelope("/klines/OGDC/1m", KLINES)
    assert svc.get_intraday("OGDC")[0]["price"] == 2
    assert svc.cache.get("intraday::ogdc").value[0]["price"] == 2


@pytest.mark.parametrize(
    "interval, start, end, params",
    [
        ("1d", "2023-11-01", "2023-11-14", [("limit", "100")]),
        ("1H", "2023-11-01", None, [("limit", "100")]),
        # an end date alone includes its whole day; an end with a time of day is that instant
        ("15m", "2023-11-01", "2023-11-14", [("limit", "100"), ("start", "1698796800000"), ("end", "1700006399999")]),
        ("1m", "2023-11-14", " 2023-11-14 ", [("limit", "100"), ("start", "1699920000000"), ("end", "1700006399999")]),
        ("5m", "2023-11-14T00:00:00", "2023-11-14T00:00:00", [("limit", "100"), ("start", "1699920000000"),
                                                             ("end", "1699920000000")]),
        ("5m", "2023-11-14", "2023-11-14T10:30:00+05:00", [("limit", "100"), ("start", "1699920000000"),
                                                          ("end", "1699939800000")]),
        ("5m", None, "1699920000", [("limit", "100"), ("start", str(int(NOW * 1000) - 20 * DAY)),
                                    ("end", "1699920000000")]),
        ("5m", None, None, [("limit", "100"), ("start", str(int(NOW * 1000) - 20 * DAY))]),
        ("1m", "garbage", "garbage", [("limit", "100"), ("start", str(int(NOW * 1000) - 5 * DAY))]),
    ],
)
def test_historical_parameters_per_timeframe(svc, server, clock, interval, start, end, params):
    tf = qd._normalize_psx_kline_interval(interval)
    server.envelope(f"/klines/OGDC/{tf}", [])
    result = svc.get_historical("OGDC", start, end, interval)
    assert result == {"symbol": "OGDC", "interval": tf, "data": []}
    assert query(server) == (f"/klines/OGDC/{tf}", params)
    key = qd._build_cache_key("historical", "OGDC", start, end, tf)
    assert svc.cache.get(key).value == result


def test_historical_rows_and_cache(svc, server):
    server.envelope("/klines/OGDC/1d", KLINES)
    result = svc.get_historical("ogdc", interval="weekly")
    assert list(result) == ["symbol", "interval", "data"]
    assert (result["symbol"], result["interval"]) == ("ogdc", "1d")
    assert result["data"][0] == {"Date": "2023-11-14T22:13:20+00:00", "Open": 1, "High": 3, "Low": 0.5, "Close": 2,
                                 "Volume": 10, "timestamp": 1_700_000_000_000}
    assert svc.cache.get("historical::ogdc::none::none::1d") is not None
    assert svc.get_historical("OGDC") == result
    svc.get_historical("OGDC", use_cache=False)
    assert len(server.requests) == 2


@pytest.mark.parametrize(
    "timestamp, date, kept",
    [
        (1_700_000_000_000, "2023-11-14T22:13:20+00:00", 1_700_000_000_000),
        (1_700_000_000_123, "2023-11-14T22:13:20.123000+00:00", 1_700_000_000_123),
        (1_700_000_000_123.9, "2023-11-14T22:13:20.123000+00:00", 1_700_000_000_123.9),
        ("1700000000000", "2023-11-14T22:13:20+00:00", "1700000000000"),
        (" 1.7e12 ", "2023-11-14T22:13:20+00:00", " 1.7e12 "),
        ("2023-11-14T22:13:20+05:00", "2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20+05:00"),
        ("2023-11-14T22:13:20Z", "1970-01-01T00:00:00+00:00", "2023-11-14T22:13:20Z"),
        (None, "1970-01-01T00:00:00+00:00", None),
        ("absent", "1970-01-01T00:00:00+00:00", 0),
        ([1], "1970-01-01T00:00:00+00:00", [1]),
        (1_700_000_000, "1970-01-20T16:13:20+00:00", 1_700_000_000),
        (-1500, "1969-12-31T23:59:58.500000+00:00", -1500),
    ],
)
def test_bar_times(svc, server, timestamp, date, kept):
    kline = {"close": 1} if timestamp == "absent" else {"close": 1, "timestamp": timestamp}
    server.envelope("/klines/OGDC/1d", [kline])
    row = svc.get_historical("OGDC", use_cache=False)["data"][0]
    assert (row["Date"], row["timestamp"]) == (date, kept)


def test_bar_time_no_date_can_hold_fails(svc, server):
    server.envelope("/klines/OGDC/1d", [{"timestamp": 10**20}])
    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: "):
        svc.get_historical("OGDC")


# ---------------------------------------------------------------- symbols and indices


def test_symbols(svc, server):
    server.envelope("/symbols", ["OGDC", "PPL", 5, None, {"s": 1}])
    assert svc.get_symbols() == ["OGDC", "PPL"]
    server.envelope("/symbols", {"OGDC": 1})
    svc.cache.set("symbols", [{"symbol": "OGDC"}], 60)  # the velquin adapter's shape
    assert svc.get_symbols() == []
    assert svc.get_symbols() == []
    assert len(server.requests) == 2
    assert svc.cache.get("symbols").expires_at.timestamp() == pytest.approx(time.time() + 86400, abs=5)


def index_tick(symbol, **extra):
    tick = {"symbol": symbol, "price": 500.5, "change": 25, "changePercent": 0.25, "high": 510, "low": 490}
    tick.update(extra)
    return tick


def script_indices(server, skip=()):
    for code in ("KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"):
        if code not in skip:
            server.envelope(f"/ticks/IDX/{code}", index_tick(code))


def test_indices_with_one_failure(svc, server, caplog):
    script_indices(server, skip=("KSE30",))
    rows = svc.get_indices()
    assert [r["symbol"] for r in rows] == ["KSE100", "ALLSHR", "KMI30", "KMIALLSHR"]
    assert rows[0] == {"symbol": "KSE100", "name": "KSE100", "value": 500.5, "change": 25, "change_pct": 25.0,
                       "high": 510, "low": 490}
    assert messages(caplog, logging.WARNING)[-1] == "Failed to fetch index KSE30: Data not found: /ticks/IDX/KSE30"
    assert paths(server) == [f"/ticks/IDX/{c}" for c in ("KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR")]


def test_index_rows_change_percent(svc, server, caplog):
    server.envelope("/ticks/IDX/KSE100", {"symbol": "KSE100", "price": 1})
    server.envelope("/ticks/IDX/KSE30", index_tick("KSE30", changePercent=1))
    server.envelope("/ticks/IDX/ALLSHR", index_tick("ALLSHR", changePercent=None))
    server.envelope("/ticks/IDX/KMI30", {})
    server.envelope("/ticks/IDX/KMIALLSHR", [1])
    rows = svc.get_indices()
    assert [(r["symbol"], r["change_pct"]) for r in rows] == [("KSE100", 0), ("KSE30", 100)]
    assert [m.split(":")[0] for m in messages(caplog, logging.WARNING)] == ["Failed to fetch index ALLSHR",
                                                                           "Failed to fetch index KMIALLSHR"]


def test_indices_all_failing_are_not_cached(svc, server):
    assert svc.get_indices() == []
    assert svc.cache.get("indices") is None
    script_indices(server)
    assert len(svc.get_indices()) == 5


def test_index_overview_direct(svc, server):
    server.envelope("/ticks/IDX/KSE100", index_tick("KSE100"))
    overview = svc.get_index_overview("kse100")
    assert overview == dict(index_tick("KSE100"), change_pct=25.0)
    assert svc.cache.get("index::kse100").value == overview
    server.envelope("/ticks/IDX/KMI30", index_tick("KMI30", change_pct=7))
    assert svc.get_index_overview("KMI30")["change_pct"] == 7


def test_index_overview_fallback(svc, server, caplog):
    script_indices(server)
    server.queue("/ticks/IDX/KSE30", [(200, {"success": True, "data": [1, 2]})])  # not a mapping: unusable
    caplog.clear()
    overview = svc.get_index_overview("KSE30")
    assert list(overview) == ["symbol", "name", "value", "change", "change_pct", "high", "low"]
    assert overview["symbol"] == "KSE30"
    assert messages(caplog, logging.ERROR) == []
    assert svc.get_index_overview("NOPE") == {}
    assert svc.cache.get("index::nope") is None  # the failed lookup is not kept
    requests_before = len(server.requests)
    svc.get_index_overview("NOPE")
    assert len(server.requests) == requests_before + 1


# ---------------------------------------------------------------- company reference data

SNAPSHOT_KEYS = ["symbol", "current", "change", "change_pct", "volume", "value", "high", "low", "bid_price",
                 "bid_volume", "ask_price", "ask_volume", "market_cap", "shares", "free_float", "free_float_pct",
                 "business_description", "key_people"]


def test_company_snapshot(svc, server):
    server.envelope("/ticks/REG/OGDC", {"symbol": "OGDC", "price": 250.5, "changePercent": 0.5, "bid": 250.4,
                                        "bidVol": 1200})
    server.envelope("/companies/OGDC", {"financialStats": {"marketCap": {"numeric": 9.5}, "shares": 5,
                                                           "freeFloat": {"raw": "x"}},
                                        "businessDescription": "Oil", "keyPeople": [{"name": "A"}]})
    snap = svc.get_company_snapshot("ogdc")
    assert list(snap) == SNAPSHOT_KEYS
    assert (snap["current"], snap["change_pct"], snap["bid_price"], snap["bid_volume"], snap["ask_price"]) == (
        250.5, 50.0, 250.4, 1200, None)
    assert (snap["market_cap"], snap["shares"], snap["free_float"], snap["free_float_pct"]) == (9.5, None, None, None)
    assert (snap["business_description"], snap["key_people"]) == ("Oil", [{"name": "A"}])
    assert svc.get_market_watch("OGDC") == snap
    assert svc.get_business_description("OGDC") == "Oil"
    assert len(server.requests) == 2


def test_company_snapshot_without_profile(svc, server):
    server.envelope("/ticks/REG/PPL", {"symbol": "PPL", "price": 80})
    snap = svc.get_company_snapshot("PPL")
    assert (snap["change_pct"], snap["market_cap"], snap["business_description"], snap["key_people"]) == (
        0, None, None, [])
    assert svc.cache.get("snapshot::ppl") is not None
    assert svc.get_business_description("PPL") is None


def test_bill_snapshot_is_one_request(svc, server):
    server.envelope("/ticks/BNB/P01", {"symbol": "P01", "price": 99})
    snap = svc.get_company_snapshot("P01")
    assert snap["market_cap"] is None and snap["key_people"] == []
    assert svc.get_company_fundamentals("P01") == {} and svc.get_company_information(" p01 ") == {}
    assert paths(server) == ["/ticks/BNB/P01"]


def test_company_snapshot_failures(svc, server):
    server.envelope("/ticks/REG/OGDC", {})
    with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: Symbol ogdc not found$"):
        svc.get_company_snapshot("ogdc")
    assert svc.cache.get("snapshot::ogdc") is None
    server.envelope("/ticks/REG/OGDC", {"symbol": "OGDC", "changePercent": "0.5"})
    with pytest.raises(DataProviderError):
        svc.get_company_snapshot("OGDC")


def test_fundamentals_and_metadata(svc, server):
    server.envelope("/ticks/REG/OGDC", {"symbol": "OGDC", "price": 250})
    with pytest.raises(DataProviderError):
        svc.get_company_fundamentals("OGDC")
    assert svc.get_metadata("OGDC") == {"symbol": "OGDC"}
    server.envelope("/fundamentals/OGDC", {"symbol": "OGDC-F", "pe": 4})
    meta = svc.get_metadata("OGDC")
    assert meta["symbol"] == "OGDC-F" and meta["pe"] == 4 and meta["current"] == 250
    server.envelope("/fundamentals/LUCK", {})
    assert svc.get_company_fundamentals("LUCK") == {}


def test_company_information(svc, server, caplog):
    server.envelope("/companies/OGDC", {"businessDescription": "Oil"})
    assert svc.get_company_information("  ogdc ") == {"businessDescription": "Oil"}
    assert svc.get_company_information("OGDC") == {"businessDescription": "Oil"}
    assert svc.get_company_information("") == {}
    assert paths(server) == ["/companies/OGDC"]
    assert svc.get_company_information("MISSING") == {}
    assert messages(caplog, logging.WARNING)[-1] == (
        "get_company_information failed for MISSING: Data not found: /companies/MISSING")
    assert svc.cache.get("company_info::missing") is None  # a failure is not kept for a day
    server.envelope("/companies/MISSING", {"businessDescription": "Found"})
    assert svc.get_company_information("MISSING") == {"businessDescription": "Found"}


@pytest.mark.parametrize("payload, expected", [([], []), ([{"d": 1}], [{"d": 1}]), ({"data": [{"d": 2}]}, [{"d": 2}]),
                                               ({"items": [1]}, []), (5, [])])
def test_dividends(svc, server, payload, expected):
    server.envelope("/dividends/OGDC", payload)
    assert svc.get_dividends("ogdc") == expected
    assert svc.cache.get("dividends::ogdc").value == expected


# ---------------------------------------------------------------- market statistics

STATS = {
    "totalVolume": 100, "totalValue": 200, "totalTrades": 3, "gainers": 4, "losers": 5, "unchanged": 6,
    "topGainers": [{"symbol": "AAA", "price": 10, "change": 1, "changePercent": 0.1, "volume": 7, "value": 70},
                   {"price": 1}, {"symbol": 5, "price": 2}],
    "topLosers": [{"symbol": "BBB", "price": 20, "changePercent": -0.05}, {"symbol": "AAA", "price": 11}],
    "topVolume": [{"symbol": "CCC", "price": 30}, {"symbol": "", "price": 0}],
}


def test_market_stats(svc, server):
    server.envelope("/stats/REG", {"totalVolume": 1})
    assert svc.get_market_stats() == {"totalVolume": 1}
    assert svc.get_market_stats("reg") == {"totalVolume": 1}
    assert paths(server) == ["/stats/REG"]
    server.envelope("/stats/BNB", [])
    assert svc.get_market_stats("bnb") == {}


def test_sectors(svc, server, caplog):
    server.envelope("/stats/sectors", {"Cement": {"totalVolume": 10, "gainers": 3}, "Odd": 5})
    assert svc.get_sectors() == [{"name": "Cement", "totalVolume": 10, "totalValue": None, "totalTrades": None,
                                  "gainers": 3, "losers": None, "unchanged": None, "avgChange": None,
                                  "avgChangePercent": None, "symbols": []}]
    assert svc.cache.get("stats::sectors") is not None


def test_sector_failures_are_not_cached(svc, server, caplog):
    assert svc.get_sectors() == []
    assert messages(caplog, logging.WARNING)[-1] == "Sectors endpoint error: Data not found: /stats/sectors"
    server.envelope("/stats/sectors", [1, 2])
    assert svc.get_sectors() == []
    assert messages(caplog, logging.ERROR)[-1].startswith("Error fetching sectors: ")
    assert svc.cache.get("stats::sectors") is None
    server.envelope("/stats/sectors", [])
    assert svc.get_sectors() == []
    assert svc.cache.get("stats::sectors").value == []


def test_live_summary(svc, server):
    server.envelope("/stats/REG", STATS)
    server.envelope("/ticks/IDX/KSE100", {"current": 0, "price": 100, "change": 2, "change_pct": None,
                                          "changePercent": 0.5})
    summary = svc.get_live_summary()
    assert list(summary) == ["kse100_value", "kse100_change", "kse100_change_pct", "total_volume", "total_value",
                             "total_trades", "gainers", "losers", "unchanged", "advancers", "decliners",
                             "top_gainers", "top_losers", "top_decliners", "top_volume"]
    assert (summary["kse100_value"], summary["kse100_change"], summary["kse100_change_pct"]) == (100, 2, 50.0)
    assert (summary["advancers"], summary["decliners"]) == (4, 5)
    assert summary["top_gainers"] == [{"symbol": "AAA", "current": 10, "price": 10, "change": 1,
                                       "change_percent": 10.0, "volume": 7, "value": 70}]
    assert [e["symbol"] for e in summary["top_losers"]] == ["BBB", "AAA"]
    assert summary["top_decliners"] == summary["top_losers"]
    assert [e["symbol"] for e in summary["top_volume"]] == ["CCC", ""]


def test_live_summary_without_kse100(svc, server):
    server.envelope("/stats/REG", {})
    summary = svc.get_live_summary()
    assert (summary["kse100_value"], summary["kse100_change"], summary["kse100_change_pct"]) == (None, None, 0)
    assert summary["total_volume"] is None and summary["top_gainers"] == []


def test_live_summary_reads_the_level_of_an_index_row(svc, server):
    server.envelope("/stats/REG", {})
    script_indices(server, skip=("KSE100",))
    server.queue("/ticks/IDX/KSE100", [(404, {}), (200, {"success": True, "data": index_tick("KSE100")})])
    summary = svc.get_live_summary()
    assert (summary["kse100_value"], summary["kse100_change"], summary["kse100_change_pct"]) == (500.5, 25, 25.0)


def test_top_list_item_that_is_not_a_mapping_fails(svc, server):
    server.envelope("/stats/REG", {"topGainers": [5]})
    server.envelope("/ticks/IDX/KSE100", index_tick("KSE100"))
    for call in (svc.get_live_summary, svc.get_all_prices):
        with pytest.raises(DataProviderError, match=r"^PSX Terminal API call failed: "):
            call()


def test_all_prices(svc, server):
    server.envelope("/stats/REG", STATS)
    prices = svc.get_all_prices()
    assert prices == {"symbols": [
        {"symbol": "AAA", "price": 10, "change": 1, "change_pct": 10.0, "volume": 7},
        {"symbol": 5, "price": 2, "change": None, "change_pct": 0, "volume": None},
        {"symbol": "BBB", "price": 20, "change": None, "change_pct": -5.0, "volume": None},
        {"symbol": "CCC", "price": 30, "change": None, "change_pct": 0, "volume": None},
    ]}
    server.envelope("/stats/REG", {})
    svc.cache.set("all_prices", [{"symbol": "X"}], 60)  # the velquin adapter's shape
    assert svc.get_all_prices() == {"symbols": []}


def test_statistics_paths_are_percent_encoded(svc, server):
    server.envelope("/stats/A%2FB", {"x": 1})
    assert svc.get_market_stats("a/b") == {"x": 1}


# ---------------------------------------------------------------- hostile answers


def test_deeply_nested_body_is_invalid_json(svc, server):
    # Deeper than the JSON decoder follows on every supported Python (3.13 decodes
    # 3,000 levels; 3.11 gives up before).
    deep = 100_000
    server.script("/deep", body="[" * deep + "]" * deep)
    with pytest.raises(DataProviderError, match=r"^Invalid JSON response from /deep$") as info:
        svc._make_request("/deep")
    assert isinstance(info.value.__cause__, RecursionError)
    server.script("/deep-object", body='{"success": true, "data": ' + '{"a": ' * deep + "1" + "}" * deep + "}")
    with pytest.raises(DataProviderError, match=r"^Invalid JSON response from /deep-object$"):
        svc._make_request("/deep-object")


class TricklingServer:
    """Answers every request with a 200 whose JSON body arrives one byte every `gap` seconds."""

    def __init__(self, gap=0.25):
        import socket

        self.gap = gap
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.stopped = threading.Event()
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        body = b'{"success": true, "data": [' + b"1, " * 20 + b"1]}"
        try:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
            for i in range(len(body)):
                if self.stopped.wait(self.gap):
                    break
                conn.sendall(body[i : i + 1])
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopped.set()
        self.sock.close()


def test_an_attempt_never_outlasts_its_timeout(clock, caplog):
    trickle = TricklingServer()
    try:
        s = qd.PSXTerminalService(trickle.url, timeout=1)
        s._min_request_interval = 0
        started = time.monotonic()
        with pytest.raises(DataProviderError, match=r"^Request timeout for /slow$") as info:
            s._make_request("/slow", max_retries=2)
        took = time.monotonic() - started
    finally:
        trickle.close()
    # two attempts of at most one second each (the body alone would take 16 s)
    assert took < 4.0 and trickle.accepted == 2
    assert isinstance(info.value.__cause__, requests.Timeout)
    assert messages(caplog, logging.WARNING) == ["Timeout for /slow, retrying (attempt 1/2)"]
    assert clock.sleeps == [1.0]


def test_a_conversion_failure_is_told_in_words(svc, monkeypatch):
    class Answer:
        status_code = "200"  # not a number

    monkeypatch.setattr(svc.session, "get", lambda url, **kw: Answer())
    with pytest.raises(TypeError) as info:
        svc._make_request("/x")
    assert "std::" not in str(info.value)
