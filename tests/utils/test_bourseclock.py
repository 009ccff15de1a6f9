from datetime import datetime, timedelta, timezone

import pytest

from talvex.utils import bourseclock
from talvex.utils.bourseclock import PSX_TIMEZONE, PSXMarketHours as P

# 2026-12-14 is a Monday.
MON, TUE, THU, FRI, SAT, SUN = (datetime(2026, 12, d) for d in (14, 15, 17, 18, 19, 20))


def at(day, h, m=0, s=0, us=0):
    return day.replace(hour=h, minute=m, second=s, microsecond=us)


@pytest.mark.parametrize(
    "moment, status",
    [
        (at(MON, 9, 29, 59), "pre_market"), (at(MON, 9, 30), "open"), (at(MON, 15, 29, 59), "open"),
        (at(MON, 15, 30), "post_market"), (at(MON, 0, 0), "pre_market"), (at(MON, 23, 59, 59), "post_market"),
        (at(FRI, 9, 16, 59), "pre_market"), (at(FRI, 9, 17), "open"), (at(FRI, 11, 59, 59, 999999), "open"),
        (at(FRI, 12, 0), "closed"), (at(FRI, 14, 14, 59), "closed"), (at(FRI, 14, 15), "open"),
        (at(FRI, 16, 29, 59), "open"), (at(FRI, 16, 30), "post_market"),
        (at(SAT, 10, 0), "weekend"), (at(SUN, 23, 59), "weekend"),
    ],
)
def test_status_table(moment, status):
    assert P.get_trading_status(moment) == status
    assert P.is_market_open(moment) == (status == "open") == P.can_paper_trade(moment)
    assert P.is_pre_market(moment) == (status == "pre_market")
    assert P.is_post_market(moment) == (status == "post_market")
    assert P.is_weekend(dt=moment) == (status == "weekend")


def test_weekend_is_never_anything_else():
    for m in (at(SAT, 10), at(SUN, 0), at(SUN, 12)):
        assert not any(f(m) for f in (P.is_pre_market, P.is_post_market, P.is_market_open,
                                      P.can_paper_trade, P.can_start_trading))


def test_zones():
    assert P.is_market_open(at(MON, 9, 30))  # naive = PKT wall clock
    assert P.is_market_open(datetime(2026, 12, 14, 4, 30, tzinfo=timezone.utc))
    sunday_utc = datetime(2026, 12, 13, 23, 0, tzinfo=timezone.utc)
    assert not P.is_weekend(sunday_utc) and P.is_pre_market(sunday_utc)
    converted = P._to_pkt(sunday_utc)
    assert converted.tzinfo is PSX_TIMEZONE and (converted.hour, converted.day) == (4, 14)
    assert P._to_pkt(at(MON, 8)).tzinfo is PSX_TIMEZONE and P._to_pkt(at(MON, 8)).hour == 8
    assert P._to_pkt(None).tzinfo is PSX_TIMEZONE


@pytest.mark.parametrize(
    "moment, expected",
    [
        (at(MON, 8), at(MON, 9, 30)), (at(MON, 9, 30), at(TUE, 9, 30)), (at(MON, 16), at(TUE, 9, 30)),
        (at(THU, 10), at(FRI, 9, 17)), (at(THU, 16), at(FRI, 9, 17)), (at(FRI, 9), at(FRI, 9, 17)),
        (at(FRI, 13), at(MON + timedelta(days=7), 9, 30)), (at(FRI, 17), at(MON + timedelta(days=7), 9, 30)),
        (at(SAT, 23, 59), at(MON + timedelta(days=7), 9, 30)), (at(SUN, 23, 59, 59, 5), at(MON + timedelta(days=7), 9, 30)),
    ],
)
def test_next_market_open(moment, expected):
    got = P.get_next_market_open(moment)
    assert got == expected.replace(tzinfo=PSX_TIMEZONE)
    assert got.tzinfo is PSX_TIMEZONE and got.second == 0 and got.microsecond == 0


@pytest.mark.parametrize(
    "moment, ok",
    [
        (at(MON, 9, 44, 59), False), (at(MON, 9, 45), True), (at(FRI, 9, 31, 59), False),
        (at(FRI, 9, 32), True), (at(FRI, 12, 30), False), (at(FRI, 14, 15), True), (at(MON, 15, 30), False),
    ],
)
def test_can_start_trading(moment, ok):
    assert P.can_start_trading(moment) is ok


def test_operations_go_through_the_class():
    class Longer(P):
        MARKET_CLOSE_TIME_MON_THU = bourseclock.time(17, 0)

    assert Longer.get_trading_status(at(MON, 16)) == "open"
    assert P.get_trading_status(at(MON, 16)) == "post_market"


def test_bad_argument_is_not_caught():
    with pytest.raises((AttributeError, TypeError)):
        P.is_market_open("2026-12-14 10:00")


def test_patched_clock(monkeypatch):
    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2026, 12, 18, 13, 0, tzinfo=tz)

    monkeypatch.setattr(bourseclock, "datetime", Frozen)
    assert P.get_trading_status() == "closed"
    assert P.get_next_market_open() == datetime(2026, 12, 21, 9, 30, tzinfo=PSX_TIMEZONE)


def test_fractional_delay_in_subclass():
    class HalfMinute(P):
        DATA_DELAY_MINUTES = 0.5

    assert not HalfMinute.can_start_trading(at(MON, 9, 30, 29))
    assert HalfMinute.can_start_trading(at(MON, 9, 30, 30))


def test_call_shape_errors():
    with pytest.raises(TypeError, match=r"^PSXMarketHours\._to_pkt\(\) missing 1 required positional argument: 'dt'$"):
        P._to_pkt()
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        P.is_market_open(at(MON, 10), 1)


def test_without_zone_facility_moments_are_used_as_given(monkeypatch):
    monkeypatch.setattr(bourseclock, "PSX_TIMEZONE", None)
    utc_friday_break = datetime(2026, 12, 18, 12, 30, tzinfo=timezone.utc)  # 17:30 PKT, but read as given
    assert P._to_pkt(utc_friday_break) is utc_friday_break
    assert P.get_trading_status(utc_friday_break) == "closed"
    assert P.get_next_market_open(utc_friday_break) == datetime(2026, 12, 21, 9, 30, tzinfo=timezone.utc)
    assert P._to_pkt(None).tzinfo is None


@pytest.mark.parametrize(
    "prelude, expected",
    [
        # zoneinfo cannot be imported: the module loads without a zone.
        ("import sys; sys.modules['zoneinfo'] = None", "None"),
        # the zone database lacks Asia/Karachi: loading fails with its own error.
        ("import zoneinfo\n"
         "class Missing:\n"
         "    def __new__(cls, key):\n"
         "        raise zoneinfo.ZoneInfoNotFoundError(key)\n"
         "zoneinfo.ZoneInfo = Missing", "ZoneInfoNotFoundError"),
    ],
)
def test_loading_without_the_zone(prelude, expected):
    import subprocess
    import sys

    code = prelude + (
        "\ntry:\n"
        "    from talvex.utils.bourseclock import PSX_TIMEZONE\n"
        "    print(PSX_TIMEZONE)\n"
        "except Exception as e:\n"
        "    print(type(e).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == expected


def test_replaced_operations_are_used_by_the_others():
    holiday = at(TUE, 10)

    class WithHoliday(P):
        @classmethod
        def is_weekend(cls, dt=None):
            return cls._to_pkt(dt).date() == holiday.date() or super().is_weekend(dt)

    assert WithHoliday.get_trading_status(holiday) == "weekend"
    assert not any(f(holiday) for f in (WithHoliday.is_market_open, WithHoliday.can_paper_trade,
                                        WithHoliday.is_pre_market, WithHoliday.is_post_market,
                                        WithHoliday.can_start_trading))
    assert P.get_trading_status(holiday) == "open"

    seen = []

    class Traced(P):
        @classmethod
        def _to_pkt(cls, dt):
            seen.append(dt)
            return super()._to_pkt(dt)

    assert Traced.get_trading_status(at(FRI, 12, 30)) == "closed"
    assert seen[0] == at(FRI, 12, 30) and len(seen) > 1  # the other operations normalise through it too


def test_plain_datetime_subclasses_read_through_their_attributes():
    import pandas as pd

    ts = pd.Timestamp("2026-12-18 14:15:00")
    assert P.get_trading_status(ts) == "open" and P.can_start_trading(ts)
    assert P.get_next_market_open(ts) == datetime(2026, 12, 21, 9, 30, tzinfo=PSX_TIMEZONE)
