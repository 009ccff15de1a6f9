"""Rounding, order ids, the PSX timetable and data-source modes: talvex against
plain-Python equivalents of the same rules.

Run: python bench/bench_foundation.py
"""

import timeit
import uuid
from datetime import datetime, time, timedelta, timezone
from enum import Enum
from zoneinfo import ZoneInfo

from talvex.data.sourcegate import TradingMode
from talvex.utils import currency, tagmint
from talvex.utils.bourseclock import PSXMarketHours

PKT = ZoneInfo("Asia/Karachi")


def py_format_pkr(amount):
    return round(float(amount), 2)


def py_order_id_with_timestamp():
    return f"{datetime.now(timezone.utc).strftime('%Y%m%d%H%M%S')}-{str(uuid.uuid4())[:8]}"


class PyHours:
    OPEN, CLOSE = time(9, 30), time(15, 30)
    OPEN_FRI, BREAK_START, BREAK_END, CLOSE_FRI = time(9, 17), time(12, 0), time(14, 15), time(16, 30)

    @classmethod
    def _to_pkt(cls, dt):
        if dt is None:
            return datetime.now(PKT)
        return dt.replace(tzinfo=PKT) if dt.tzinfo is None else dt.astimezone(PKT)

    @classmethod
    def is_weekend(cls, dt=None):
        return cls._to_pkt(dt).weekday() >= 5

    @classmethod
    def is_market_open(cls, dt=None):
        dt = cls._to_pkt(dt)
        if dt.weekday() >= 5:
            return False
        t = dt.time()
        if dt.weekday() == 4:
            return cls.OPEN_FRI <= t < cls.BREAK_START or cls.BREAK_END <= t < cls.CLOSE_FRI
        return cls.OPEN <= t < cls.CLOSE

    @classmethod
    def is_pre_market(cls, dt=None):
        dt = cls._to_pkt(dt)
        return dt.weekday() < 5 and dt.time() < (cls.OPEN_FRI if dt.weekday() == 4 else cls.OPEN)

    @classmethod
    def is_post_market(cls, dt=None):
        dt = cls._to_pkt(dt)
        return dt.weekday() < 5 and dt.time() >= (cls.CLOSE_FRI if dt.weekday() == 4 else cls.CLOSE)

    @classmethod
    def get_trading_status(cls, dt=None):
        dt = cls._to_pkt(dt)
        if cls.is_weekend(dt):
            return "weekend"
        if cls.is_market_open(dt):
            return "open"
        if cls.is_pre_market(dt):
            return "pre_market"
        if cls.is_post_market(dt):
            return "post_market"
        return "closed"

    @classmethod
    def get_next_market_open(cls, dt=None):
        dt = cls._to_pkt(dt)
        opening = cls.OPEN_FRI if dt.weekday() == 4 else cls.OPEN
        if dt.weekday() < 5 and dt.time() < opening:
            return dt.replace(hour=opening.hour, minute=opening.minute, second=0, microsecond=0)
        day = dt + timedelta(days=1)
        while day.weekday() >= 5:
            day += timedelta(days=1)
        opening = cls.OPEN_FRI if day.weekday() == 4 else cls.OPEN
        return day.replace(hour=opening.hour, minute=opening.minute, second=0, microsecond=0)


class PyMode(Enum):
    LIVE = "live"
    BACKTEST = "backtest"
    WARM_START = "warm_start"

    @property
    def requires_websocket(self):
        return self in (PyMode.LIVE, PyMode.WARM_START)


def per_call(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e9


def row(label, ours, theirs, number=200_000):
    a, b = per_call(ours, number), per_call(theirs, number)
    print(f"{label:<40} talvex {a:8.0f} ns  python {b:8.0f} ns  ratio {b / a:5.2f}x")


if __name__ == "__main__":
    friday_break = datetime(2026, 12, 18, 12, 30)
    row("format_pkr(2.675)", lambda: currency.format_pkr(2.675), lambda: py_format_pkr(2.675))
    row("generate_order_id_with_timestamp()", tagmint.generate_order_id_with_timestamp,
        py_order_id_with_timestamp, 50_000)
    row("get_trading_status (Friday break)", lambda: PSXMarketHours.get_trading_status(friday_break),
        lambda: PyHours.get_trading_status(friday_break), 50_000)
    row("get_next_market_open (Friday break)", lambda: PSXMarketHours.get_next_market_open(friday_break),
        lambda: PyHours.get_next_market_open(friday_break), 50_000)
    row("TradingMode.LIVE.requires_websocket", lambda: TradingMode.LIVE.requires_websocket,
        lambda: PyMode.LIVE.requires_websocket)
