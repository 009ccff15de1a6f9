import logging
import sys
import types
from datetime import datetime, timedelta, timezone

import pytest

from support.http_server import http_server  # noqa: F401  (fixture)
from talvex.utils import bourseoracle as bo
from talvex.utils.bourseclock import PSXMarketHours
from talvex.utils.bourseoracle import MarketHoursResponse, MarketHoursService, get_bourseoracle

TOKEN = "s3cret-T0KEN-value"
STATUS_WORDS = {"weekend", "open", "pre_market", "post_market", "closed"}
PKT = timezone(timedelta(hours=5))


class Clock:
    def __init__(self, t=1_800_000_000.0):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr("time.time", c)
    return c


@pytest.fixture
def no_settings(monkeypatch):
    monkeypatch.setattr(bo, "settings", types.SimpleNamespace())


@pytest.fixture
def svc(http_server, clock, no_settings):
    return MarketHoursService(http_server.url, TOKEN)


def status_requests(server):
    return [r for r in server.requests if r.path.endswith("/market/status")]


# ---------------------------------------------------------------- configuration and fallback

@pytest.mark.parametrize("settings", [None, types.SimpleNamespace()])
def test_without_backend_answers_locally(monkeypatch, settings):
    monkeypatch.setattr(bo, "settings", settings)
    s = MarketHoursService()
    assert (s.backend_url, s.api_token, s.cache_ttl) == (None, None, 300)
    assert s._cache is None and s._cache_time == 0.0 and s.is_using_fallback() is False
    r = s.get_status()
    assert r.status_text == "Local Calculation" and r.status in STATUS_WORDS
    assert r.session_start is None and r.session_end is None
    assert isinstance(r.next_market_open, datetime) and r.next_market_open.utcoffset() == timedelta(hours=5)
    assert s.is_using_fallback() is True and s._cache is r


def test_url_and_token_come_from_settings_unless_given(http_server, monkeypatch, clock):
    monkeypatch.setattr(bo, "settings", types.SimpleNamespace(backend_url=http_server.url, api_token=TOKEN))
    http_server.script("/market/status", body={"is_open": True, "status": "OPN"})
    s = MarketHoursService("", None, 60)
    assert (s.backend_url, s.api_token, s.cache_ttl) == (http_server.url, TOKEN, 60)
    r = s.get_status()
    assert (r.is_open, r.status) == (True, "OPN") and not s.is_using_fallback()
    (req,) = http_server.requests
    assert req.method == "GET" and req.path == "/market/status" and req.body == b""
    assert req.headers["X-Talvex-Token"] == TOKEN
    assert MarketHoursService("http://elsewhere", "other").backend_url == "http://elsewhere"


def test_local_answer_follows_the_timetable(monkeypatch, no_settings):
    class Fixed(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2026, 12, 14, 9, 35, tzinfo=tz)  # Monday, 5 minutes into the session

    monkeypatch.setattr(bo, "datetime", Fixed)
    r = MarketHoursService().get_status()
    assert (r.is_open, r.status, r.can_paper_trade) == (True, "open", True)
    assert r.can_trade is False  # the first delayed data batch has not arrived yet
    assert (r.is_weekend, r.is_pre_market, r.is_post_market) == (False, False, False)
    assert r.timestamp == "2026-12-14T09:35:00+05:00"
    assert r.next_market_open == datetime(2026, 12, 15, 9, 30, tzinfo=PKT)

    def no_zone(name):
        raise ValueError("no zone data")

    monkeypatch.setattr(bo, "ZoneInfo", no_zone)
    r = MarketHoursService().get_status()
    assert r.timestamp == "2026-12-14T09:35:00" and r.status == "open"


def test_timetable_error_reaches_caller_and_keeps_cache(monkeypatch, no_settings, clock):
    s = MarketHoursService(cache_ttl_seconds=10)
    first = s.get_status()

    class Broken(PSXMarketHours):
        @classmethod
        def is_market_open(cls, dt=None):
            raise RuntimeError("timetable broke")

    monkeypatch.setattr(bo, "PSXMarketHours", Broken)
    clock.t += 10
    with pytest.raises(RuntimeError, match="timetable broke"):
        s.get_status()
    assert s._cache is first and s._cache_time == clock.t - 10 and s.is_using_fallback()


# ---------------------------------------------------------------- backend answer shapes

@pytest.mark.parametrize(
    "status, body",
    [
        (500, {"is_open": True}),
        (404, {}),
        (200, [1, 2]),
        (200, b'"open"'),
        (200, b"null"),
        (200, b"not json"),
        (200, {"is_open": True, "next_market_open": 5}),
        (200, {"session_end": ["2025-01-06"]}),
    ],
)
def test_unusable_answers_fall_back(svc, http_server, status, body):
    http_server.script("/market/status", status=status, body=body)
    r = svc.get_status()
    assert r.status_text == "Local Calculation" and svc.is_using_fallback()
    assert len(status_requests(http_server)) == 1


def test_redirect_is_not_followed(svc, http_server):
    http_server.script("/market/status", status=302, headers={"Location": "/elsewhere"})
    http_server.script("/elsewhere", body={"is_open": True})
    assert svc.get_status().status_text == "Local Calculation"
    assert [r.path for r in http_server.requests] == ["/market/status"]


def test_empty_object_gives_defaults(svc, http_server):
    http_server.script("/market/status", body={})
    r = svc.get_status()
    assert vars(r) == {
        "is_open": False, "status": "CLS", "status_text": "Market Closed", "timestamp": "",
        "is_weekend": False, "can_trade": False, "can_paper_trade": False, "is_pre_market": False,
        "is_post_market": False, "next_market_open": None, "session_start": None, "session_end": None,
    }
    assert list(vars(r))[:4] == ["is_open", "status", "status_text", "timestamp"]
    assert not svc.is_using_fallback()


def test_backend_values_pass_unchanged(svc, http_server):
    http_server.script("/market/status", body={
        "is_open": "yes", "can_trade": None, "can_paper_trade": 1, "status": "OPN", "extra": 1,
        "next_market_open": "2025-01-06T09:30:00+05:00", "session_start": "2025-01-06T09:30:00Z",
        "session_end": "",
    })
    assert svc.is_market_open() == "yes"
    assert svc.can_trade_now() is None and svc.can_paper_trade_now() == 1
    r = svc.get_status()
    assert r.next_market_open == datetime(2025, 1, 6, 9, 30, tzinfo=PKT)
    assert r.next_market_open.utcoffset() == timedelta(hours=5)
    assert r.session_start is None and r.session_end is None and not hasattr(r, "extra")
    assert len(status_requests(http_server)) == 1  # the three calls shared one cached answer


def test_base_url_with_trailing_slash_gets_two_slashes(http_server, clock, no_settings):
    http_server.script("//market/status", body={"is_open": True})
    s = MarketHoursService(http_server.url + "/", TOKEN)
    assert s.get_status().is_open is True
    assert http_server.requests[0].path == "//market/status"


# ---------------------------------------------------------------- cache timing

def test_cache_ttl_by_wall_clock(svc, http_server, clock):
    http_server.script("/market/status", status=500, body={})
    start = clock.t
    first = svc.get_status()
    assert svc._cache_time == start and svc.is_using_fallback()
    for dt in (10, 299.9):
        clock.t = start + dt
        assert svc.get_status() is first
    assert len(status_requests(http_server)) == 1
    clock.t = start + 300
    http_server.script("/market/status", body={"is_open": True})
    second = svc.get_status()
    assert second is not first and second.is_open is True and svc._cache_time == start + 300
    assert len(status_requests(http_server)) == 2 and not svc.is_using_fallback()


def test_force_refresh_asks_again_and_replaces_cache(svc, http_server, clock):
    http_server.script("/market/status", body={"status": "A"})
    first = svc.get_status()
    http_server.script("/market/status", body={"status": "B"})
    assert svc.get_status(force_refresh=0) is first
    forced = svc.get_status(force_refresh="yes")
    assert forced.status == "B" and svc._cache is forced
    assert len(status_requests(http_server)) == 2


# ---------------------------------------------------------------- the request itself

class FakeResponse:
    def __init__(self, status_code, body):
        self.status_code, self._body = status_code, body

    def raise_for_status(self):
        if not 200 <= self.status_code < 300:
            raise RuntimeError(f"status {self.status_code}")
        return self

    def json(self):
        return self._body


class FakeHttpx(types.ModuleType):
    """httpx as far as the client uses it: a one-shot get with headers and a time-out."""

    def __init__(self, raise_exc=None, status=200, body=None):
        super().__init__("httpx")
        self.calls = []
        self.raise_exc = raise_exc
        self.answer = (status, {"is_open": True} if body is None else body)

    def get(self, url, *, headers=None, timeout=None):
        self.calls.append((url, {"headers": headers, "timeout": timeout}))
        if self.raise_exc:
            raise self.raise_exc
        return FakeResponse(*self.answer)


def test_request_options_and_library_loaded_each_attempt(monkeypatch, clock, no_settings):
    fake = FakeHttpx()
    monkeypatch.setitem(sys.modules, "httpx", fake)
    s = MarketHoursService("http://backend", TOKEN)
    assert s.get_status().is_open is True
    (url, kw), = fake.calls
    assert url == "http://backend/market/status"
    assert kw["headers"] == {"X-Talvex-Token": TOKEN}
    assert kw["timeout"] == 5.0 and type(kw["timeout"]) is float
    fake.answer = (301, {"is_open": True})  # the response's own status check refuses it
    assert s.get_status(True).status_text == "Local Calculation"
    monkeypatch.setitem(sys.modules, "httpx", None)  # the library can no longer be loaded
    assert s.get_status(True).status_text == "Local Calculation" and s.is_using_fallback()


def test_clock_is_the_module_time_global(monkeypatch, no_settings):
    stamps = iter([1000.0, 1299.5, 1300.0])
    monkeypatch.setattr(bo, "time", types.SimpleNamespace(time=lambda: next(stamps)))
    s = MarketHoursService()
    first = s.get_status()
    assert s._cache_time == 1000.0 and s.get_status() is first
    assert s.get_status() is not first and s._cache_time == 1300.0


def test_interruptions_pass_through(monkeypatch, clock, no_settings):
    monkeypatch.setitem(sys.modules, "httpx", FakeHttpx(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        MarketHoursService("http://backend", TOKEN).get_status()


def test_token_never_shows(http_server, clock, no_settings, caplog):
    caplog.set_level(logging.DEBUG)
    bad = "tok\r\nX-Evil: 1" + TOKEN  # not a valid header value: the client refuses it
    s = MarketHoursService(http_server.url, bad)
    r = s.get_status()
    assert s.is_using_fallback() and http_server.requests == []
    http_server.script("/market/status", status=500, body="error")
    s2 = MarketHoursService(http_server.url, TOKEN)
    r2 = s2.get_status()
    texts = [caplog.text, repr(s), repr(r), repr(s2), repr(r2), str(s2)]
    assert not any(TOKEN in t for t in texts)
    assert http_server.requests[0].headers["x-talvex-token"] == TOKEN


@pytest.mark.parametrize(
    "token, sent",
    [
        ("a b\tc", True),
        ("a\x7fb\x01c", True),  # control characters other than blanks go through as the client allows
        (" lead", False),
        ("trail\t", False),
        ("line\nbreak", False),
        ("caf\u00e9", False),  # text must encode as ASCII
        ("nul\0", False),
    ],
)
def test_token_sent_only_when_the_client_can_send_it(http_server, clock, no_settings, token, sent):
    http_server.script("/market/status", body={"status": "OPN"})
    s = MarketHoursService(http_server.url, token)
    assert (s.get_status().status == "OPN") is sent and s.is_using_fallback() is not sent
    assert len(http_server.requests) == int(sent)


def test_missing_httpx_error_does_not_chain_into_later_errors(monkeypatch, clock, no_settings):
    monkeypatch.setitem(sys.modules, "httpx", FakeHttpx(ValueError("bad header " + TOKEN)))

    class Broken(PSXMarketHours):
        @classmethod
        def is_market_open(cls, dt=None):
            raise RuntimeError("timetable broke")

    monkeypatch.setattr(bo, "PSXMarketHours", Broken)
    with pytest.raises(RuntimeError) as info:
        MarketHoursService("http://backend", TOKEN).get_status()
    assert info.value.__context__ is None and info.value.__cause__ is None


# ---------------------------------------------------------------- process-wide instance

def test_get_bourseoracle_is_one_instance(monkeypatch):
    monkeypatch.setattr(bo, "_global_service", None)
    monkeypatch.setattr(bo, "settings", types.SimpleNamespace(backend_url="http://a", api_token="t"))
    first = get_bourseoracle()
    monkeypatch.setattr(bo, "settings", types.SimpleNamespace(backend_url="http://b", api_token="u"))
    assert get_bourseoracle() is first and bo._global_service is first
    assert (first.backend_url, first.api_token, first.cache_ttl) == ("http://a", "t", 300)


# ---------------------------------------------------------------- argument rules

@pytest.mark.parametrize(
    "kwargs, name, got",
    [
        ({"backend_url": 1}, "backend_url", "int"),
        ({"api_token": b"t"}, "api_token", "bytes"),
        ({"cache_ttl_seconds": "300"}, "cache_ttl_seconds", "str"),
        ({"cache_ttl_seconds": None}, "cache_ttl_seconds", "NoneType"),
    ],
)
def test_service_argument_types(kwargs, name, got, no_settings):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected \w+, got {got}\)$"):
        MarketHoursService(**kwargs)


@pytest.mark.parametrize("ttl, stored", [(7.9, 7), (-2.5, -2), (True, 1), (60, 60), (10**30, 10**30), (1e20, 10**20)])
def test_ttl_converted_to_int(ttl, stored, no_settings):
    s = MarketHoursService(cache_ttl_seconds=ttl)
    assert s.cache_ttl == stored and type(s.cache_ttl) is int


@pytest.mark.parametrize("data", [None, [], "x", type("D", (dict,), {})()])
def test_record_needs_exactly_a_dict(data):
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict"):
        MarketHoursResponse(data)


def test_record_datetime_members_must_be_text_or_null():
    with pytest.raises(TypeError, match="'dt_str'"):
        MarketHoursResponse({"session_start": 1.5})
    assert MarketHoursResponse({"session_start": None, "is_open": None}).is_open is None


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2025-01-06T09:30:00+05:00", datetime(2025, 1, 6, 9, 30, tzinfo=PKT)),
        ("2025-01-06T09:30:00Z", None),
        ("", None),
        (None, None),
        ("2025-01-06", datetime(2025, 1, 6)),
        ("2025-01-06T", None),
        ("2025-01-06 09", datetime(2025, 1, 6, 9)),
        ("2025-01-06T09:30", datetime(2025, 1, 6, 9, 30)),
        ("2025-01-06T09:30:15.250", datetime(2025, 1, 6, 9, 30, 15, 250000)),
        ("2025-01-06T09:30:15.123456", datetime(2025, 1, 6, 9, 30, 15, 123456)),
        ("2025-01-06T09.500", datetime(2025, 1, 6, 9, 0, 0, 500000)),
        ("2025-01-06T09:30:15.1234", None),
        ("2025-01-06T09:30:15.1", None),
        ("2025-01-06T09:30:00-03:30:15", datetime(2025, 1, 6, 9, 30, tzinfo=timezone(-timedelta(hours=3, minutes=30, seconds=15)))),
        ("2025-01-06T09:30:00+05:00:00.000001", datetime(2025, 1, 6, 9, 30, tzinfo=timezone(timedelta(hours=5, microseconds=1)))),
        ("2025-01-06T09:30:00+0500", None),
        ("2025-01-06T09:30:00+24:00", None),
        ("2025-02-29", None),
        ("2024-02-29", datetime(2024, 2, 29)),
        ("2025-01-06T24:00", None),
        ("2025-01-06T09:60", None),
        ("20250106", None),
        ("2025-W02-1", None),
        (" 2025-01-06", None),
        ("2025-01-06T09:30:00+05:00 ", None),
        ("2025-01-06\u00e909:30", datetime(2025, 1, 6, 9, 30)),
        ("2025-01-06T09:30:00\ud800", None),
        ("2025-01-06\ud80009:30", datetime(2025, 1, 6, 9, 30)),  # any one character separates
    ],
)
def test_parse_datetime(text, expected):
    got = MarketHoursResponse._parse_datetime(text)
    assert got == expected
    if expected is not None:
        assert got.utcoffset() == expected.utcoffset()


@pytest.mark.parametrize("bad", [1, 1.5, b"2025-01-06", ["2025-01-06"]])
def test_parse_datetime_argument_type(bad):
    with pytest.raises(TypeError, match=r"^Argument 'dt_str' has incorrect type \(expected str"):
        MarketHoursResponse._parse_datetime(bad)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MarketHoursService(None, None, 300, 1), r"^MarketHoursService.__init__\(\) takes from 1 to 4 positional arguments but 5 were given$"),
        (lambda: MarketHoursService(url="x"), r"^MarketHoursService.__init__\(\) got an unexpected keyword argument 'url'$"),
        (lambda: MarketHoursService(None, backend_url="x"), r"got multiple values for argument 'backend_url'$"),
        (lambda: MarketHoursResponse(), r"^MarketHoursResponse.__init__\(\) missing 1 required positional argument: 'data'$"),
        (lambda: MarketHoursService().get_status(False, 1), r"^MarketHoursService.get_status\(\) takes from 1 to 2 positional"),
        (lambda: MarketHoursService().get_status(refresh=True), r"^MarketHoursService.get_status\(\) got an unexpected keyword argument 'refresh'$"),
        (lambda: MarketHoursService.get_status(force_refresh=True), r"^MarketHoursService.get_status\(\) missing 1 required positional argument: 'self'$"),
        (lambda: MarketHoursService().is_market_open(1), r"^MarketHoursService.is_market_open\(\) takes 1 positional argument but 2"),
        (lambda: get_bourseoracle(1), r"^get_bourseoracle\(\) takes 0 positional arguments but 1 was given$"),
    ],
)
def test_call_shape_errors(no_settings, call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_keyword_arguments():
    r = MarketHoursResponse(data={"status": "OPN"})
    assert r.status == "OPN" and MarketHoursResponse._parse_datetime(dt_str="2025-01-06") == datetime(2025, 1, 6)
