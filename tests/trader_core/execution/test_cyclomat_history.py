"""Engine intraday history: column names, epoch and text times, the day choice, cut-offs, publishing."""

from datetime import date, datetime, timezone

import pandas as pd
import pytest
from support.engine_kit import PKT, Recorder, pkt

TODAY = date(2024, 5, 2)
NOON = pkt(2024, 5, 2, 12, 0)


class Service:
    def __init__(self, rows):
        self.rows, self.calls = rows, []

    def get_intraday(self, symbol, **kwargs):
        self.calls.append((symbol, kwargs))
        if isinstance(self.rows, BaseException):
            raise self.rows
        return self.rows


@pytest.fixture
def engine(bare_engine, lines):
    def make(rows, **attrs):
        base = dict(service=Service(rows), _using_websocket=False, _trading_mode=None, _intraday_cache={},
                    _today_date=TODAY, _local_tz=PKT, _last_seen_ts={}, _telemetry=Recorder(),
                    _paper_logger=None)
        base.update(attrs)
        return bare_engine(**base)

    return make


def load(engine, **kw):
    kw.setdefault("up_to", NOON)
    kw.setdefault("use_cache", False)
    kw.setdefault("publish", False)
    return engine._load_symbol_history("OGDC", **kw)


def utc(*args):
    return pd.Timestamp(datetime(*args, tzinfo=timezone.utc))


@pytest.mark.parametrize("stamp", [1_714_628_460_000, 1_714_628_460, "2024-05-02 05:41", "2024-05-02T10:41:00+05:00",
                                   "2 May 2024 05:41", pd.Timestamp("2024-05-02 10:41", tz="Asia/Karachi")])
def test_times_are_read_as_utc(engine, stamp):
    df = load(engine([{"timestamp": stamp, "price": 10, "volume": 5}]))
    assert list(df["ts"]) == [utc(2024, 5, 2, 5, 41)]
    assert str(df["ts"].dt.tz) == "UTC"


def test_exact_1e12_is_seconds_and_naive_text_is_utc(engine):
    # as milliseconds it would be 2001-09-09 01:46:40 UTC; as seconds it is no readable time
    later = 1_000_000_000_001
    eng = engine([{"ts": 1_000_000_000_000, "price": 1}, {"ts": later, "price": 2}],
                 _today_date=date(2001, 9, 9), _local_tz=timezone.utc)
    assert load(eng, up_to=datetime(2001, 9, 10, tzinfo=timezone.utc)).empty
    eng = engine([{"ts": later, "price": 2}], _today_date=date(2001, 9, 9), _local_tz=timezone.utc)
    assert list(load(eng, up_to=datetime(2001, 9, 10, tzinfo=timezone.utc))["price"]) == [2]
    eng = engine([{"ts": "2024-05-02 10:31", "price": 1}])
    assert list(load(eng, up_to=pkt(2024, 5, 2, 15, 31))["ts"]) == [utc(2024, 5, 2, 10, 31)]


def test_columns_renamed_and_volume_filled(engine):
    eng = engine([{"timestamp": 1_714_628_460, "ts": "2024-05-02T05:42:00Z", "price": 1.5, "volume": "x"},
                  {"ts": "2024-05-02T05:43:00Z", "price": None, "volume": 1}])
    df = load(eng)
    assert list(df.columns) == ["timestamp", "ts", "price", "volume"]
    assert df.to_dict("list") == {"timestamp": [1_714_628_460], "ts": [utc(2024, 5, 2, 5, 42)], "price": [1.5],
                                  "volume": [0.0]}
    df = load(engine([{"timestamp": "2024-05-02T05:42:00Z", "PRICE": 2.0, "VOLUME": 7}]))
    assert df[["price", "volume"]].to_dict("list") == {"price": [2.0], "volume": [7]}
    df = load(engine([{"timestamp": "2024-05-02T05:42:00Z", "PRICE": 2.0, "open": 1.0}]))
    assert list(df.columns) == ["ts", "price", "open", "volume"] and list(df["volume"]) == [0]
    with pytest.raises(KeyError):
        load(engine([{"time": 1, "price": 1}]))


def test_empty_answer_changes_nothing(engine, cyclomat):
    for rows in ([], None):
        eng = engine(rows, _today_date=None)
        df = load(eng)
        assert list(df.columns) == ["ts", "price", "volume"] and df.empty
        assert eng._today_date is None and eng._last_seen_ts == {} and eng._symbol_first_trade_time == {}
    assert eng.service.calls == [("OGDC", {"lookback_days": 2, "use_cache": False})]


def rows(*times, day=2):
    return [{"ts": datetime(2024, 5, day, h, m, tzinfo=PKT).isoformat(), "price": 100.0 + i, "volume": 10}
            for i, (h, m) in enumerate(times)]


def test_today_up_to_cutoff_first_trade_and_last_seen(engine, lines):
    eng = engine(rows((9, 31), (12, 0), (12, 1)) + rows((15, 0), day=1))
    df = load(eng)
    assert list(df["price"]) == [100.0, 101.0]  # the trade at the cut-off stays; yesterday's goes
    assert list(df.index) == [0, 1] and "ts_local" not in df and "ts_date" not in df
    assert eng._symbol_first_trade_time["OGDC"] == pkt(2024, 5, 2, 9, 31)
    assert eng._last_seen_ts == {"OGDC": pd.Timestamp(pkt(2024, 5, 2, 12, 0)).tz_convert("UTC")}
    assert lines == ["[OGDC] First trade today: 09:31:00 PKT @ 100.00"]


def test_session_start_filter_is_inclusive(engine):
    eng = engine(rows((9, 20), (9, 31), (10, 0)), _symbol_first_trade_time={"OGDC": pkt(2024, 5, 2, 9, 31)})
    assert list(load(eng)["price"]) == [101.0, 102.0]


def test_yesterday_only_with_and_without_fallback(engine, lines):
    eng = engine(rows((14, 0), (15, 0), day=1))
    df = load(eng)
    assert df.empty and list(df.columns) == ["ts", "price", "volume"] and eng._last_seen_ts == {}
    df = load(eng, fallback_to_recent=True, up_to=pkt(2024, 5, 2, 9, 0))
    assert list(df["price"]) == [100.0, 101.0]  # no cut-off on the fallback day
    assert lines == ["[OGDC] No data for today. Falling back to most recent data: 2024-05-01"]
    assert eng._symbol_first_trade_time == {}
    eng._symbol_first_trade_time["OGDC"] = pkt(2024, 5, 2, 9, 30)
    assert load(eng, fallback_to_recent=True).empty


def test_publish_only_new_trades_of_today(engine):
    telemetry = Recorder()
    eng = engine(rows((9, 31), (10, 0)), _telemetry=telemetry)
    load(eng, publish=True)
    assert telemetry.calls == [("publish_intraday", ("OGDC", [
        {"ts": "2024-05-02T04:31:00+00:00", "price": 100.0, "volume": 10.0},
        {"ts": "2024-05-02T05:00:00+00:00", "price": 101.0, "volume": 10.0}]), {})]
    eng.service.rows = rows((9, 31), (10, 0), (10, 5))
    load(eng, publish=True)
    assert telemetry.calls[1][1][1] == [{"ts": "2024-05-02T05:05:00+00:00", "price": 102.0, "volume": 10.0}]
    load(eng, publish=True)  # nothing new: nothing published
    assert len(telemetry.calls) == 2
    # without publish the trades still count as seen
    eng.service.rows = rows((9, 31), (10, 0), (10, 5), (10, 6))
    load(eng)
    load(eng, publish=True)
    assert len(telemetry.calls) == 2


def test_fetch_failure_answers_the_cache(engine, cyclomat, lines):
    paper = Recorder()
    cached = pd.DataFrame({"ts": [], "price": [], "volume": [], "x": []})
    failure = cyclomat.DataProviderError("down")
    eng = engine(failure, _intraday_cache={"OGDC": cached}, _paper_logger=paper, _today_date=None)
    assert load(eng) is cached
    assert lines == ["Intraday fetch failed for OGDC: down"]
    assert paper.calls == [("log_system", (), {"event": "data_provider_error", "message": lines[0],
                                               "level": "error", "context": {"symbol": "OGDC"}})]
    assert eng._today_date is None
    eng._intraday_cache.clear()
    assert list(load(eng).columns) == ["ts", "price", "volume"]
    eng.service.rows = RuntimeError("other")
    with pytest.raises(RuntimeError):
        load(eng)


def test_live_stream_engine_refuses(engine, cyclomat):
    eng = engine([], _using_websocket=True, _trading_mode=cyclomat.sourcegate.TradingMode.LIVE)
    with pytest.raises(RuntimeError, match=r"^ARCHITECTURE VIOLATION: Cannot call _load_symbol_history\(\) for OGDC "
                                           r"in WebSocket LIVE mode\.") as info:
        load(eng)
    assert "  history_df = self.service.get_bar_history(symbol)\n" in str(info.value)
    assert eng.service.calls == []
    eng = engine([], _using_websocket=True, _trading_mode=cyclomat.sourcegate.TradingMode.BACKTEST
                 if hasattr(cyclomat.sourcegate.TradingMode, "BACKTEST") else None)
    assert load(eng).empty


def test_keyword_only_arguments(engine):
    eng = engine([])
    with pytest.raises(TypeError):
        eng._load_symbol_history("OGDC", NOON, False, False)
    with pytest.raises(TypeError):
        eng._load_symbol_history("OGDC", up_to=NOON, use_cache=False)
