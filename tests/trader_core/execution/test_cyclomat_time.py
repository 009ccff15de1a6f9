"""Engine exchange-time helpers: the cycle grid, exchange-time text, UTC timestamps and first trades."""

from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pandas as pd
import pytest
from support.engine_kit import PKT, pkt


def grid_engine(bare_engine, cyclomat, minutes, origin=None):
    return bare_engine(config=cyclomat.EngineConfig(cycle_minutes=minutes), _cycle_delta=timedelta(minutes=minutes),
                       _session_start=origin)


@pytest.mark.parametrize("minutes, origin, when, expected", [
    (15, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 2, 10, 7), pkt(2026, 3, 2, 10, 0)),
    (15, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 2, 10, 15), pkt(2026, 3, 2, 10, 15)),
    (15, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 2, 8, 55), pkt(2026, 3, 2, 9, 0)),
    (1, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 2, 10, 7, 59, 999999), pkt(2026, 3, 2, 10, 7)),
    (60, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 2, 11, 59), pkt(2026, 3, 2, 11, 0)),
    # the grid continues from the run's origin across a weekend (Friday -> Monday)
    (60, pkt(2026, 2, 27, 9, 0), pkt(2026, 3, 2, 10, 30), pkt(2026, 3, 2, 10, 0)),
    # 1440 minutes are 57 cycles of 25 minutes and 15 minutes: the next day's grid runs 08:45, 09:10, ...
    (25, pkt(2026, 3, 2, 9, 0), pkt(2026, 3, 3, 9, 5), pkt(2026, 3, 3, 8, 45)),
])
def test_intraday_grid(cyclomat, bare_engine, session_hours, minutes, origin, when, expected):
    engine = grid_engine(bare_engine, cyclomat, minutes, origin)
    assert engine._floor_to_cycle(when) == expected
    assert engine._session_start == origin


def test_intraday_grid_origin_taken_from_the_session_window(cyclomat, bare_engine, session_hours):
    engine = grid_engine(bare_engine, cyclomat, 15)
    assert engine._floor_to_cycle(pkt(2026, 3, 2, 11, 20)) == pkt(2026, 3, 2, 11, 15)
    assert engine._session_start == pkt(2026, 3, 2, 9, 0)
    # the origin stays on later days
    assert engine._floor_to_cycle(pkt(2026, 3, 3, 9, 20)) == pkt(2026, 3, 3, 9, 15)
    assert engine._session_start == pkt(2026, 3, 2, 9, 0)


@pytest.mark.parametrize("when, expected", [
    (pkt(2026, 3, 7, 11, 0), pkt(2026, 3, 9, 9, 0)),   # Saturday -> Monday's opening
    (pkt(2026, 3, 8, 23, 0), pkt(2026, 3, 9, 9, 0)),   # Sunday
    (pkt(2026, 3, 4, 8, 0), pkt(2026, 3, 4, 9, 0)),    # early Wednesday floors forward to its opening
    (pkt(2026, 3, 4, 14, 0), pkt(2026, 3, 4, 9, 0)),
])
@pytest.mark.parametrize("minutes", [1440, 2880])
def test_daily_grid(cyclomat, bare_engine, session_hours, minutes, when, expected):
    engine = grid_engine(bare_engine, cyclomat, minutes)
    assert engine._floor_to_cycle(when) == expected
    assert engine._session_start is None


def test_grid_errors(cyclomat, bare_engine, session_hours):
    engine = grid_engine(bare_engine, cyclomat, 15, pkt(2026, 3, 2, 9, 0))
    with pytest.raises(TypeError):
        engine._floor_to_cycle(datetime(2026, 3, 2, 10, 7))  # naive against the zoned origin
    engine = grid_engine(bare_engine, cyclomat, 0, pkt(2026, 3, 2, 9, 0))
    with pytest.raises(ValueError, match="cycle_minutes must be positive"):
        engine._floor_to_cycle(pkt(2026, 3, 2, 10, 7))


def test_format_local_time(cyclomat, bare_engine):
    engine = bare_engine()
    utc = datetime(2026, 3, 2, 5, 7, tzinfo=timezone.utc)
    assert engine._format_local_time(utc) == "10:07 PKT"
    assert isinstance(engine._local_tz, ZoneInfo) and str(engine._local_tz) == "Asia/Karachi"
    assert engine._format_local_time(datetime(2026, 3, 2, 10, 7)) == "10:07 PKT"  # naive = exchange time
    assert engine._format_local_time(utc, "%Y-%m-%d %H:%M:%S") == "2026-03-02 10:07:00"
    assert engine._format_local_time(utc, fmt="%H") == "10"
    with pytest.raises(TypeError, match="'fmt'"):
        engine._format_local_time(utc, 5)


def test_zone_falls_back_when_it_cannot_be_built(cyclomat, bare_engine, monkeypatch):
    monkeypatch.setattr(cyclomat, "settings", SimpleNamespace(timezone="No/Such_Zone"))
    engine = bare_engine()
    utc = datetime(2026, 3, 2, 5, 7, tzinfo=timezone.utc)
    assert engine._format_local_time(utc) == "05:07 UTC"
    assert engine._format_local_time(datetime(2026, 3, 2, 10, 7)) == "10:07 "
    assert engine._local_tz is None  # nothing stored: the next call tries again
    naive = engine._to_utc_timestamp("2026-03-02 09:30")
    assert naive == pd.Timestamp("2026-03-02 09:30") and naive.tzinfo is None
    # a settings object without a zone means Asia/Karachi
    monkeypatch.setattr(cyclomat, "settings", SimpleNamespace())
    assert engine._format_local_time(utc) == "10:07 PKT"


def test_to_utc_timestamp(cyclomat, bare_engine):
    engine = bare_engine()
    ts = engine._to_utc_timestamp(datetime(2026, 3, 2, 9, 30))
    assert isinstance(ts, pd.Timestamp) and ts == pd.Timestamp("2026-03-02 04:30", tz="UTC")
    assert str(ts.tz) == "UTC"
    zoned = engine._to_utc_timestamp(pd.Timestamp("2026-03-02 09:30", tz="America/New_York"))
    assert zoned == pd.Timestamp("2026-03-02 14:30", tz="UTC")
    assert engine._to_utc_timestamp("2026-03-02T10:00:00+05:00") == pd.Timestamp("2026-03-02 05:00", tz="UTC")
    for missing in (None, pd.NaT, float("nan")):
        with pytest.raises(ValueError, match="^Cannot convert NaT to UTC timestamp$"):
            engine._to_utc_timestamp(missing)


def test_first_trade_of_the_day(cyclomat, bare_engine, capsys):
    engine = bare_engine()
    first = pd.Timestamp("2026-03-02 04:31:05", tz="UTC")
    assert engine._record_symbol_first_trade("OGDC", first, 101.5) is None
    assert capsys.readouterr().out == "[OGDC] First trade today: 09:31:05 PKT @ 101.50\n"
    stored = engine._symbol_first_trade_time["OGDC"]
    assert type(stored) is datetime and stored == first and stored.utcoffset() == timedelta(hours=5)
    assert engine._symbol_open_price_today == {"OGDC": 101.5}
    assert engine._get_symbol_session_start("OGDC") is stored
    assert engine._get_symbol_session_start("ogdc") is None

    engine._record_symbol_first_trade("OGDC", pd.Timestamp("2026-03-02 05:00", tz="UTC"), 99)
    assert capsys.readouterr().out == "" and engine._symbol_open_price_today == {"OGDC": 101.5}

    engine._record_symbol_first_trade("HBL", first, 7)
    assert type(engine._symbol_open_price_today["HBL"]) is float
    capsys.readouterr()
    with pytest.raises(TypeError, match="'price'"):
        engine._record_symbol_first_trade("MCB", first, "1.5")
    with pytest.raises(TypeError, match="'symbol'"):
        engine._record_symbol_first_trade(b"MCB", first, 1.5)
    with pytest.raises(TypeError, match="'symbol'"):
        engine._get_symbol_session_start(None)
    with pytest.raises(TypeError):  # a naive stamp while the zone is known
        engine._record_symbol_first_trade("MCB", pd.Timestamp("2026-03-02 05:00"), 1.5)
    assert "MCB" not in engine._symbol_first_trade_time and capsys.readouterr().out == ""


def test_log_daily_first_trades(cyclomat, bare_engine, capsys):
    engine = bare_engine(symbols=["OGDC", "HBL", "MCB"])
    engine._log_daily_first_trades()
    assert capsys.readouterr().out == "No first trades recorded yet today.\n"
    engine._symbol_first_trade_time.update(OGDC=pkt(2026, 3, 2, 9, 31), MCB=pkt(2026, 3, 2, 9, 45),
                                           XYZ=pkt(2026, 3, 2, 9, 0))
    engine._symbol_open_price_today.update(OGDC=101.456)
    engine._log_daily_first_trades()
    assert capsys.readouterr().out == (
        "Today's first trades (PKT):\n"
        "[OGDC] 09:31 PKT @ 101.46\n"
        "[HBL] No trades yet today.\n"
        "[MCB] 09:45 PKT @ n/a\n")
