import csv
import json
import os

import pytest

from talvex.dashboard.replayview import SessionStateLoader


def jsonl(path, *items, tail=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    text = "".join((it if isinstance(it, str) else json.dumps(it)) + "\n" for it in items)
    path.write_text(text + tail, encoding="utf-8")


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value), encoding="utf-8")


def point(ts, equity, cash=1.0, positions_value=2.0):
    return {"timestamp": ts, "equity": equity, "cash": cash, "positions_value": positions_value}


@pytest.fixture
def bot(tmp_path):
    return tmp_path / "logs" / "bot1"


@pytest.fixture
def loader(tmp_path):
    return SessionStateLoader("bot1", tmp_path / "logs")


def empty_snapshot(status, bot_id="bot1"):
    return {
        "bot": {"id": bot_id, "symbols": []}, "status": status, "equity": 0.0, "cash": 0.0,
        "positions_value": 0.0, "positions": [], "prices": {}, "metrics": {}, "recent_trades": [],
        "last_cycle": {"timestamp": "", "trades": [], "batches": [], "total_fees": 0.0, "avg_slippage_bps": 0.0},
        "equity_history": [], "updated_at": "",
    }


def test_no_bot_directory_gives_empty_state(tmp_path, loader):
    assert str(loader.log_dir) == str(tmp_path / "logs" / "bot1") and loader.bot_id == "bot1"
    state = loader.load_latest_session()
    assert state == {"session_id": None, "session_info": {}, "equity_history": [], "trades": [],
                     "snapshot": empty_snapshot("no_data")}
    assert list(state) == ["session_id", "session_info", "equity_history", "trades", "snapshot"]
    assert list(state["snapshot"]) == list(empty_snapshot("x"))
    assert loader.load_all_sessions() == []
    assert not (tmp_path / "logs").exists()


def test_empty_bot_directory_falls_back_to_bot_files(bot, loader):
    bot.mkdir(parents=True)
    state = loader.load_latest_session()
    assert state["session_id"] == "file_telemetry" and state["snapshot"] == empty_snapshot("restored")


@pytest.mark.parametrize("pointer", ['{"session_id": ""}', '{"session_id": null}', "{not json", "{}",
                                     '{"session_id": "../elsewhere"}', '{"session_id": ".."}'])
def test_unusable_pointer_falls_back(bot, loader, pointer):
    jsonl(bot / "metrics.jsonl", point("t1", 5.0))
    (bot / "active_session.json").write_text(pointer)
    (bot.parent / "elsewhere").mkdir()
    assert loader.load_latest_session()["session_id"] == "file_telemetry"


def test_pointer_to_missing_session_gives_empty_state(bot, loader):
    jsonl(bot / "metrics.jsonl", point("t1", 5.0))
    write_json(bot / "active_session.json", {"session_id": "gone"})
    assert loader.load_latest_session()["snapshot"]["status"] == "no_data"

    (bot / "gone").mkdir()  # a session directory without files
    state = loader.load_latest_session()
    assert state["session_id"] == "gone" and state["session_info"] == {} and state["trades"] == []
    assert state["snapshot"] == empty_snapshot("restored")


def test_session_state(bot, loader):
    sdir = bot / "s1"
    write_json(bot / "active_session.json", {"session_id": "s1"})
    write_json(sdir / "session_info.json", {"session_id": "s1", "symbols": ["OGDC", "HUBC"]})
    jsonl(sdir / "equity_history.jsonl", point("t1", 10), "{broken", "", {"timestamp": "t2", "equity": 11.5,
                                                                           "extra": [1]})
    jsonl(sdir / "positions_snapshot.jsonl", {"positions": [{"symbol": "OGDC"}], "prices": {"OGDC": 1.5}},
          {"positions": [{"symbol": "HUBC", "qty": 3}], "prices": {"HUBC": 2}})
    (sdir / "trades.csv").write_text('symbol,qty,note\r\nOGDC,10,"a, ""b"""\r\nHUBC\r\n', encoding="utf-8")

    state = loader.load_latest_session()
    assert state["session_id"] == "s1" and state["session_info"]["symbols"] == ["OGDC", "HUBC"]
    assert state["equity_history"] == [point("t1", 10), {"timestamp": "t2", "equity": 11.5, "extra": [1]}]
    assert state["trades"] == [{"symbol": "OGDC", "qty": "10", "note": 'a, "b"'},
                               {"symbol": "HUBC", "qty": None, "note": None}]
    snap = state["snapshot"]
    assert snap["bot"] == {"id": "bot1", "symbols": ["OGDC", "HUBC"]} and snap["status"] == "restored"
    assert (snap["equity"], snap["cash"], snap["positions_value"]) == (11.5, 0.0, 0.0)
    assert snap["positions"] == [{"symbol": "HUBC", "qty": 3}] and snap["prices"] == {"HUBC": 2}
    assert snap["last_cycle"]["timestamp"] == snap["updated_at"] == "t2"
    assert snap["equity_history"] == state["equity_history"]


def test_truncated_last_lines_are_skipped(bot, loader):
    sdir = bot / "s1"
    write_json(bot / "active_session.json", {"session_id": "s1"})
    jsonl(sdir / "equity_history.jsonl", point("t1", 10), tail='{"timestamp": "t2", "equ')
    jsonl(sdir / "positions_snapshot.jsonl", {"positions": [1], "prices": {"A": 1}})
    # The engine is mid-way through writing a line: cut inside a two-byte character.
    with open(sdir / "positions_snapshot.jsonl", "ab") as f:
        f.write('{"positions": ["é'.encode()[:-1])
    state = loader.load_latest_session()
    assert state["equity_history"] == [point("t1", 10)]
    assert state["snapshot"]["positions"] == [1] and state["snapshot"]["updated_at"] == "t1"

    # Text that is not UTF-8 anywhere else is an error, not a skipped line.
    with open(sdir / "equity_history.jsonl", "wb") as f:
        f.write(b'{"timestamp": "\xff"}\n{"timestamp": "t3"}\n')
    with pytest.raises(UnicodeDecodeError):
        loader.load_latest_session()


@pytest.mark.parametrize(
    "name, data",
    [
        ("equity_history.jsonl", b'{"timestamp": "t1"}\n{"timestamp": "\xff"}'),  # unterminated last line
        ("positions_snapshot.jsonl", b'{"positions": ["\xe0\x80"]}'),
        ("session_info.json", b'{"symbols": ["\xff"]}'),
        ("trades.csv", b"a,b\r\n1,\xff"),
    ],
)
def test_bytes_that_are_not_utf8_raise_even_in_last_line(bot, loader, name, data):
    write_json(bot / "active_session.json", {"session_id": "s1"})
    (bot / "s1").mkdir()
    (bot / "s1" / name).write_bytes(data)
    with pytest.raises(UnicodeDecodeError):
        loader.load_latest_session()


def test_pointer_that_is_not_utf8_raises(bot, loader):
    bot.mkdir(parents=True)
    (bot / "active_session.json").write_bytes(b'{"session_id": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        loader.load_latest_session()


def test_session_trades_rejected_by_csv_reader(bot, loader, monkeypatch):
    sdir = bot / "s1"
    sdir.mkdir(parents=True)
    (sdir / "trades.csv").write_text("a,b\r\n1,2\r\n3," + "x" * 50 + "\r\n", encoding="utf-8")
    (bot / "trades.csv").write_text("timestamp,symbol\r\nt1,A\r\nt2," + "y" * 50 + "\r\nt3,C\r\n")
    old = csv.field_size_limit(20)
    try:
        assert loader._load_trades(sdir) == []
        # The bot-level file keeps the entries read before the error.
        assert [t["timestamp"] for t in loader._load_file_telemetry_data()["trades"]] == ["t1"]
    finally:
        csv.field_size_limit(old)
    assert loader._load_trades(sdir) == [{"a": "1", "b": "2"}, {"a": "3", "b": "x" * 50}]
    (sdir / "trades.csv").write_text("a,b\r\n")
    assert loader._load_trades(sdir) == []


def test_bot_files_fallback(bot, loader):
    bot.mkdir(parents=True)
    (bot / "trades.csv").write_text("timestamp,symbol,side,quantity,price,extra\n"
                                    "t1,OGDC,BUY,10,101.5,x\n"
                                    "t2,HUBC\n")
    jsonl(bot / "metrics.jsonl", {"timestamp": "t1", "equity": 1, "cash": 2, "positions_value": 3, "x": 9},
          {"timestamp": "t2", "cash": 4}, "not json")
    state = loader.load_latest_session()
    assert state["session_id"] == "file_telemetry" and state["session_info"] == {}
    assert state["trades"] == [
        {"timestamp": "t1", "symbol": "OGDC", "side": "BUY", "quantity": "10", "price": "101.5",
         "pnl_realized": 0, "commission": 0, "note": ""},
        {"timestamp": "t2", "symbol": "HUBC", "side": None, "quantity": None, "price": None,
         "pnl_realized": 0, "commission": 0, "note": ""},
    ]
    assert state["equity_history"] == [
        {"timestamp": "t1", "equity": 1, "cash": 2, "positions_value": 3},
        {"timestamp": "t2", "equity": 0.0, "cash": 4, "positions_value": 0.0},
    ]
    snap = state["snapshot"]
    assert (snap["equity"], snap["cash"], snap["updated_at"], snap["positions"]) == (0.0, 4, "t2", [])
    assert type(state["trades"][0]["pnl_realized"]) is int

    (bot / "trades.csv").write_text("timestamp,realized_pnl\nt1,12.5\n")
    assert loader.load_latest_session()["trades"][0]["pnl_realized"] == "12.5"


def make_session(bot, sid, start=None, history=True):
    entry = {"session_id": sid}
    if start is not None:
        entry["start_time"] = start
    if history:
        jsonl(bot / sid / "equity_history.jsonl", point(f"{sid}-t", 1.0))
    else:
        (bot / sid).mkdir(parents=True)
    return entry


def test_all_sessions_newest_first_first_registry_line_wins(bot, loader):
    entries = [
        make_session(bot, "a", "2024-01-01T00:00:00+00:00"),
        make_session(bot, "b", "2024-01-03T00:00:00+00:00"),
        make_session(bot, "c"),  # no start time: sorts last
        make_session(bot, "d", "2024-01-02T00:00:00+00:00"),
    ]
    # "a" stands again with a later start time: only its first line counts.
    jsonl(bot / "sessions.jsonl", *entries, "", "{oops", {"session_id": ""}, {"session_id": "../x"},
          {"session_id": "a", "start_time": "2025-01-01T00:00:00+00:00"})
    states = loader.load_all_sessions()
    assert [s["session_id"] for s in states] == ["b", "d", "a", "c"]
    assert [s["session_id"] for s in loader.load_all_sessions(limit=2)] == ["b", "d"]
    assert [s["session_id"] for s in loader.load_all_sessions(-1)] == ["b", "d", "a"]
    assert loader.load_all_sessions(0) == []


def test_limit_applied_before_sessions_without_history_are_dropped(bot, loader):
    entries = [make_session(bot, f"s{i}", f"2024-01-0{i}", history=i <= 3) for i in range(1, 6)]
    jsonl(bot / "sessions.jsonl", *entries)
    assert [s["session_id"] for s in loader.load_all_sessions(limit=3)] == ["s3"]
    assert [s["session_id"] for s in loader.load_all_sessions()] == ["s3", "s2", "s1"]


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "a\0b"])
def test_path_ids_refused(tmp_path, loader, bad):
    with pytest.raises(ValueError):
        SessionStateLoader(bad, tmp_path)
    with pytest.raises(ValueError):
        loader._load_session_data(bad)


def test_argument_and_content_types(bot, loader):
    with pytest.raises(TypeError, match="'bot_id'"):
        SessionStateLoader(1, "logs")
    with pytest.raises(TypeError, match="'session_id'"):
        loader._load_session_data(5)
    with pytest.raises(TypeError, match="'limit'"):
        loader.load_all_sessions(2.5)
    with pytest.raises(TypeError, match="'positions_snapshot'"):
        loader._build_latest_snapshot([], [], {})
    # Files holding the wrong kind of JSON reach the caller.
    write_json(bot / "active_session.json", {"session_id": 7})
    with pytest.raises(TypeError):
        loader.load_latest_session()
    write_json(bot / "active_session.json", {"session_id": "s1"})
    write_json(bot / "s1" / "session_info.json", [1, 2])
    with pytest.raises(TypeError):
        loader.load_latest_session()
    jsonl(bot / "sessions.jsonl", {"session_id": "x", "start_time": None}, {"session_id": "y", "start_time": "t"})
    with pytest.raises(TypeError):
        loader.load_all_sessions()
    # An identifier that is not text fails only when its session is loaded.
    jsonl(bot / "y" / "equity_history.jsonl", point("t", 1.0))
    jsonl(bot / "sessions.jsonl", {"session_id": 7, "start_time": "a"}, {"session_id": "y", "start_time": "t"})
    assert [s["session_id"] for s in loader.load_all_sessions(1)] == ["y"]
    with pytest.raises(TypeError, match="'session_id'"):
        loader.load_all_sessions(2)


def test_ids_holding_undecoded_file_name_bytes(tmp_path, bot, loader):
    # A directory whose name is not UTF-8 is reached through its surrogate-escaped text.
    name = os.fsdecode(b"s\xff")
    jsonl(bot / name / "equity_history.jsonl", point("t1", 1.0))
    write_json(bot / "active_session.json", {"session_id": name})
    jsonl(bot / "sessions.jsonl", {"session_id": name, "start_time": "t"}, {"session_id": "x/" + name})
    assert loader.load_latest_session()["session_id"] == name
    assert [s["session_id"] for s in loader.load_all_sessions()] == [name]
    assert SessionStateLoader(name, tmp_path).log_dir == tmp_path / name
    with pytest.raises(ValueError):
        SessionStateLoader("a/" + name, tmp_path)
