import sys
import types
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

import pytest

from talvex.utils import bourseoracle, clockkit as ck

# 2026-12-14 is a Monday.
MON, TUE, WED, FRI, SAT, SUN = (datetime(2026, 12, d) for d in (14, 15, 16, 18, 19, 20))
NEXT_MON = MON + timedelta(days=7)


def at(day, h, m=0, s=0, us=0, tz=None):
    return day.replace(hour=h, minute=m, second=s, microsecond=us, tzinfo=tz)


@pytest.fixture
def env(monkeypatch):
    monkeypatch.delenv("TALVEX_TZ", raising=False)
    monkeypatch.delenv("TALVEX_ALIGN_MIN", raising=False)
    return monkeypatch


@pytest.fixture
def no_settings(env):
    env.setattr(ck, "settings", None)


@pytest.fixture
def frozen(monkeypatch):
    """Freeze clockkit's notion of now: frozen(moment)."""

    def set_now(moment):
        monkeypatch.setattr(ck, "now_tz", lambda: moment)

    return set_now


@pytest.fixture
def status_down(monkeypatch):
    monkeypatch.setitem(sys.modules, "talvex.utils.bourseoracle", None)


# ---------------------------------------------------------------- zone

def test_zone_from_environment_when_settings_is_none(no_settings, env):
    assert ck.now_tz().tzinfo == ZoneInfo("Asia/Karachi")
    env.setenv("TALVEX_TZ", "Europe/London")
    assert ck.now_tz().tzinfo == ZoneInfo("Europe/London")


def test_zone_from_settings_ignores_environment(env):
    env.setenv("TALVEX_TZ", "Europe/London")
    env.setattr(ck, "settings", types.SimpleNamespace())
    assert ck.now_tz().tzinfo == ZoneInfo("Asia/Karachi")
    env.setattr(ck, "settings", types.SimpleNamespace(timezone="America/New_York"))
    now = ck.now_tz()
    assert now.tzinfo == ZoneInfo("America/New_York")
    assert abs(now - datetime.now(timezone.utc)) < timedelta(minutes=1)


def test_unknown_zone_ends_in_utc(no_settings, env):
    env.setenv("TALVEX_TZ", "Nowhere/Atlantis")
    assert ck.now_tz().tzinfo == ZoneInfo("UTC")


def test_malformed_zone_name_reaches_caller(no_settings, env):
    env.setenv("TALVEX_TZ", "../etc/passwd")
    with pytest.raises(ValueError):
        ck.now_tz()


def test_zone_lookup_chain(no_settings, env):
    calls = []

    def missing(name):
        calls.append(name)
        if name == "UTC":
            return timezone.utc
        raise ZoneInfoNotFoundError(name)

    env.setattr(ck, "ZoneInfo", missing)
    import dateutil.tz

    found = timezone(timedelta(hours=5), "from-gettz")
    env.setattr(dateutil.tz, "gettz", lambda name: found if name == "Asia/Karachi" else None)
    # ZoneInfo twice (before and after loading tzdata), then dateutil's gettz finds it.
    assert ck.now_tz().tzinfo is found and calls == ["Asia/Karachi"] * 2
    # gettz answering none or failing: UTC.
    env.setenv("TALVEX_TZ", "Nowhere/Atlantis")
    assert ck.now_tz().tzinfo is timezone.utc
    env.setattr(dateutil.tz, "gettz", lambda name: 1 / 0)
    assert ck.now_tz().tzinfo is timezone.utc
    # tzdata missing after a failed first look-up: that import error reaches the caller.
    env.setitem(sys.modules, "tzdata", None)
    with pytest.raises(ImportError):
        ck.now_tz()


# ---------------------------------------------------------------- market open

def test_is_market_open_asks_status_client(monkeypatch):
    client = types.SimpleNamespace(is_market_open=lambda: "backend says so")
    monkeypatch.setattr(bourseoracle, "get_bourseoracle", lambda: client)
    assert ck.is_market_open(at(SAT, 3)) == "backend says so"


@pytest.mark.parametrize(
    "moment, is_open",
    [
        (at(WED, 9, 0), True), (at(WED, 8, 59, 59, 999999), False), (at(WED, 15, 30), True),
        (at(WED, 15, 30, 0, 1), False), (at(WED, 15, 30, 1), False), (at(FRI, 12, 30), True),
        (at(SAT, 11), False), (at(SUN, 10), False),
        (at(WED, 10, tz=timezone.utc), True), (at(WED, 16, tz=ZoneInfo("Asia/Karachi")), False),
    ],
)
def test_is_market_open_local_window(no_settings, status_down, moment, is_open):
    assert ck.is_market_open(moment) is is_open


def test_is_market_open_local_window_from_settings(env, status_down, frozen):
    env.setattr(ck, "settings", types.SimpleNamespace(bourseclock=types.SimpleNamespace(open_hour=10, close_minute=0)))
    assert ck.is_market_open(at(WED, 9, 59)) is False and ck.is_market_open(at(WED, 10)) is True
    assert ck.is_market_open(at(WED, 15)) is True and ck.is_market_open(at(WED, 15, 0, 1)) is False
    frozen(at(TUE, 12))
    assert ck.is_market_open() is True and ck.is_market_open(None) is True


def test_is_market_open_falls_back_when_client_fails(no_settings, monkeypatch):
    def boom():
        raise ConnectionError("down")

    monkeypatch.setattr(bourseoracle, "get_bourseoracle", boom)
    assert ck.is_market_open(at(WED, 10)) is True

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(bourseoracle, "get_bourseoracle", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ck.is_market_open(at(WED, 10))


def test_host_helpers_still_work():
    from talvex.trader_core import utils

    assert utils.now_tz().tzinfo is not None
    assert isinstance(utils.is_market_open(), bool)


# ---------------------------------------------------------------- alignment

@pytest.mark.parametrize(
    "align, now, minutes",
    [
        (15, at(MON, 10, 7, 30), 7), (15, at(MON, 10, 14, 30), 0), (15, at(MON, 10, 15), 15),
        (15, at(MON, 10, 59, 59, 500000), 0), (15, at(MON, 11), 15),
        (7, at(MON, 10, 58), 5), (90, at(MON, 10, 20), 70), (60, at(MON, 23, 30), 30),
        (-5, at(MON, 10, 7), 0), (15.9, at(MON, 10, 7, 30), 7),
        (15, at(MON, 10, 7, 30, tz=ZoneInfo("Asia/Karachi")), 7),
    ],
)
def test_minutes_until_next_alignment(frozen, align, now, minutes):
    frozen(now)
    assert ck.minutes_until_next_alignment(align) == minutes


def test_alignment_argument_rules(frozen):
    frozen(at(MON, 10, 7))
    with pytest.raises(ZeroDivisionError):
        ck.minutes_until_next_alignment(0)
    for bad in ("15", [15]):
        with pytest.raises(TypeError, match=r"^Argument 'alignment_minutes' has incorrect type \(expected int, got "):
            ck.minutes_until_next_alignment(bad)
        with pytest.raises(TypeError, match="'alignment_minutes'"):
            ck.is_alignment_minute(bad, at(MON, 10))


@pytest.mark.parametrize(
    "align, moment, expected",
    [
        (15, at(MON, 10, 45, 4), True), (15, at(MON, 10, 45, 5), False), (15, at(MON, 10, 46), False),
        (7, at(MON, 11, 56), True), (7, at(MON, 11, 0), True), (7, at(MON, 11, 3), False),
        (45, at(MON, 10, 45), True), (90, at(MON, 11, 30), False), (90, at(MON, 11, 0, 4, 999999), True),
        (2**70, at(MON, 11, 0), True), (2**70, at(MON, 11, 1), False), (1e30, at(MON, 11, 0), True),
    ],
)
def test_is_alignment_minute(align, moment, expected):
    assert ck.is_alignment_minute(align, moment) is expected
    assert ck.is_alignment_minute(alignment_minutes=align, at=moment) is expected


@pytest.mark.parametrize(
    "settings, env_value, expected",
    [
        (None, None, 15), (None, "30", 30), (None, " 20 ", 20),
        (types.SimpleNamespace(), "30", 15), (types.SimpleNamespace(alignment_minutes=5), "30", 5),
    ],
)
def test_configured_alignment(env, frozen, settings, env_value, expected):
    env.setattr(ck, "settings", settings)
    if env_value is not None:
        env.setenv("TALVEX_ALIGN_MIN", env_value)
    frozen(at(MON, 10, 0, 30))
    assert ck.minutes_until_next_alignment() == expected - 1
    assert ck.is_alignment_minute(at=at(MON, 10, expected)) is True
    assert ck.is_alignment_minute(None, at(MON, 10, 1)) is (expected == 1)


@pytest.mark.parametrize("value", ["abc", "", "1.5"])
def test_bad_align_environment_raises(no_settings, env, frozen, value):
    env.setenv("TALVEX_ALIGN_MIN", value)
    frozen(at(MON, 10))
    with pytest.raises(ValueError):
        ck.minutes_until_next_alignment()
    with pytest.raises(ValueError):
        ck.is_alignment_minute()
    assert ck.minutes_until_next_alignment(15) == 15  # an explicit alignment needs no configuration


# ---------------------------------------------------------------- session window

def test_session_window_keeps_date_and_zone(no_settings):
    t = at(SAT, 20, 15, 42, 500000, tz=ZoneInfo("Europe/London"))
    start, end = ck.today_session_window(t)
    assert (start, end) == (at(SAT, 9, tz=t.tzinfo), at(SAT, 15, 30, tz=t.tzinfo))
    assert start.tzinfo is t.tzinfo
    start, end = ck.today_session_window(at=at(MON, 3))
    assert start.tzinfo is None and (start, end) == (at(MON, 9), at(MON, 15, 30))


@pytest.mark.parametrize(
    "bourseclock, window",
    [
        (types.SimpleNamespace(open_hour=10), ((10, 0), (15, 30))),
        (types.SimpleNamespace(open_hour=9, open_minute=45, close_hour=14, close_minute=5), ((9, 45), (14, 5))),
        (None, ((9, 0), (15, 30))),  # settings without a bourseclock attribute
    ],
)
def test_session_window_from_settings(env, bourseclock, window):
    settings = types.SimpleNamespace() if bourseclock is None else types.SimpleNamespace(bourseclock=bourseclock)
    env.setattr(ck, "settings", settings)
    start, end = ck.today_session_window(at(TUE, 12))
    assert ((start.hour, start.minute), (end.hour, end.minute)) == window


def test_session_window_values_read_at_each_call(env):
    clock = types.SimpleNamespace(open_hour=9, open_minute=15)
    env.setattr(ck, "settings", types.SimpleNamespace(bourseclock=clock))
    assert ck.today_session_window(at(TUE, 12))[0] == at(TUE, 9, 15)
    clock.open_hour = 11
    assert ck.today_session_window(at(TUE, 12))[0] == at(TUE, 11, 15)
    clock.close_hour = 24
    with pytest.raises(ValueError):
        ck.today_session_window(at(TUE, 12))


def test_session_window_keeps_fold_and_subclass(no_settings):
    import pandas as pd

    start, end = ck.today_session_window(datetime(2026, 11, 1, 1, 30, fold=1))
    assert (start.fold, end.fold) == (1, 1)
    start, end = ck.today_session_window(pd.Timestamp("2026-12-16 12:00", tz="Asia/Karachi"))
    assert isinstance(start, pd.Timestamp) and str(start) == "2026-12-16 09:00:00+05:00"
    assert ck.next_market_open(pd.Timestamp("2026-12-18 16:00")) == pd.Timestamp("2026-12-21 09:00")


def test_session_window_defaults_to_now(no_settings, frozen):
    frozen(at(WED, 23, 59, tz=timezone.utc))
    assert ck.today_session_window() == (at(WED, 9, tz=timezone.utc), at(WED, 15, 30, tz=timezone.utc))


# ---------------------------------------------------------------- next opening

@pytest.mark.parametrize(
    "after, expected",
    [
        (at(MON, 8, 59), at(MON, 9)), (at(MON, 9), at(TUE, 9)), (at(MON, 12), at(TUE, 9)),
        (at(FRI, 8), at(FRI, 9)), (at(FRI, 16), at(NEXT_MON, 9)), (at(SAT, 8), at(NEXT_MON, 9)),
        (at(SUN, 23, 59), at(NEXT_MON, 9)),
        (at(FRI, 16, tz=timezone.utc), at(NEXT_MON, 9, tz=timezone.utc)),
    ],
)
def test_next_market_open(no_settings, after, expected):
    got = ck.next_market_open(after)
    assert got == expected and got.tzinfo is expected.tzinfo


def test_next_market_open_uses_configured_window_and_now(env, frozen):
    env.setattr(ck, "settings", types.SimpleNamespace(bourseclock=types.SimpleNamespace(open_hour=10)))
    frozen(at(SAT, 12))
    assert ck.next_market_open() == at(NEXT_MON, 10)
    assert ck.next_market_open(after=at(MON, 9, 59)) == at(MON, 10)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ck.now_tz(1), r"^now_tz\(\) takes 0 positional arguments but 1 was given$"),
        (lambda: ck.today_session_window(MON, MON), r"^today_session_window\(\) takes from 0 to 1 positional arguments but 2 were given$"),
        (lambda: ck.is_alignment_minute(15, MON, 1), r"^is_alignment_minute\(\) takes from 0 to 2 positional"),
        (lambda: ck.next_market_open(at=MON), r"^next_market_open\(\) got an unexpected keyword argument 'at'$"),
        (lambda: ck.is_market_open(MON, at=MON), r"^is_market_open\(\) got multiple values for argument 'at'$"),
    ],
)
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()
