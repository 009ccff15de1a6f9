import dataclasses
import json
import os
import pathlib
import re
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from talvex.trader_core.execution import daybook
from talvex.trader_core.execution.daybook import SessionManager, TradingSession

UTC = timezone.utc
T0 = datetime(2026, 3, 2, 4, 30, 0, 250000, tzinfo=UTC)


class Clock:
    """Replaces the module's datetime: now() returns the queued instants in turn."""

    def __init__(self):
        self.instants = []
        clock = self

        class FakeDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                t = clock.instants.pop(0)
                return t.astimezone(tz) if tz else t

        self.cls = FakeDatetime

    def queue(self, *instants):
        self.instants.extend(instants)


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(daybook, "datetime", c.cls)
    return c


@pytest.fixture
def manager(tmp_path):
    return SessionManager(bot_id="bot1", log_dir=tmp_path)


def registry(manager):
    return [json.loads(line) for line in manager.sessions_file.read_text(encoding="utf-8").splitlines()]


def info(manager, session_id):
    return (manager.log_dir / session_id / "session_info.json").read_text(encoding="utf-8")


def test_new_manager(tmp_path):
    m = SessionManager("bot1", str(tmp_path / "logs"))
    assert m.log_dir == tmp_path / "logs" / "bot1" and m.log_dir.is_dir()
    assert m.sessions_file == m.log_dir / "sessions.jsonl"
    assert m.active_pointer == m.log_dir / "active_session.json"
    assert m.current_session is None
    assert m.get_active_session() is None and m.get_latest_session() is None and m.get_all_sessions() == []
    assert m.end_session() is None and os.listdir(m.log_dir) == []
    assert m.get_session_dir("abc") == m.log_dir / "abc" and not (m.log_dir / "abc").exists()


@pytest.mark.parametrize("bot_id", ["", ".", "..", "a/b", "../up", "a\0b"])
def test_bot_ids_that_are_not_one_directory_are_refused(tmp_path, bot_id):
    with pytest.raises(ValueError):
        SessionManager(bot_id, tmp_path / "logs")
    assert not (tmp_path / "logs").exists()


@pytest.mark.parametrize("session_id", ["", ".", "..", "x/y", "../../etc", "a\0", "\udcff/x"])
def test_session_dir_refuses_unsafe_ids(manager, session_id):
    with pytest.raises(ValueError):
        manager.get_session_dir(session_id)


def test_ids_holding_undecoded_file_name_bytes(tmp_path):
    # "\udcff" is how Python names a file-name byte that is not UTF-8
    m = SessionManager("bot\udcff", tmp_path)
    assert m.log_dir == tmp_path / "bot\udcff" and m.log_dir.is_dir()
    assert m.get_session_dir("...\udcff") == m.log_dir / "...\udcff"


def test_start_then_end(manager, clock, capsys):
    clock.queue(T0)
    s = manager.start_session(mode="paper-live", initial_cash=1000000, symbols=["OGDC", "HBL"],
                              config={"cycle_minutes": 5, "position_notional": 10000.0, "warm_start": False})
    assert re.fullmatch(r"20260302_043000_[0-9a-f]{8}", s.session_id) and len(s.session_id) == 24
    assert s == TradingSession(s.session_id, "bot1", T0, None, "paper-live", 1000000.0, ["OGDC", "HBL"],
                               {"cycle_minutes": 5, "position_notional": 10000.0, "warm_start": False})
    assert manager.current_session is s
    session_dir = manager.log_dir / s.session_id
    assert capsys.readouterr().out.splitlines() == [
        f"[SessionManager] Created session directory: {session_dir}",
        f"[SessionManager] Wrote session info: {session_dir / 'session_info.json'}",
        f"[SessionManager] Appended to sessions registry: {manager.sessions_file}",
        f"[SessionManager] Updated active session pointer: {manager.active_pointer}",
    ]
    assert info(manager, s.session_id) == (
        "{\n"
        f'  "session_id": "{s.session_id}",\n'
        '  "bot_id": "bot1",\n'
        '  "start_time": "2026-03-02T04:30:00.250000+00:00",\n'
        '  "end_time": null,\n'
        '  "mode": "paper-live",\n'
        '  "initial_cash": 1000000.0,\n'
        '  "symbols": [\n'
        '    "OGDC",\n'
        '    "HBL"\n'
        "  ],\n"
        '  "config": {\n'
        '    "cycle_minutes": 5,\n'
        '    "position_notional": 10000.0,\n'
        '    "warm_start": false\n'
        "  }\n"
        "}"
    )
    pointer = manager.active_pointer.read_text(encoding="utf-8")
    assert pointer == f'{{\n  "session_id": "{s.session_id}",\n  "updated_at": "2026-03-02T04:30:00.250000+00:00"\n}}'

    t1 = T0 + timedelta(hours=6)
    clock.queue(t1)
    assert manager.end_session() is None
    assert capsys.readouterr().out == ""
    assert manager.current_session is s and s.end_time == t1
    text = manager.sessions_file.read_text(encoding="utf-8")
    first, second = text.splitlines()
    assert text.endswith("\n") and first.startswith('{"session_id": "') and ', "end_time": null, ' in first
    assert json.loads(second)["end_time"] == "2026-03-02T10:30:00.250000+00:00"
    assert json.loads(info(manager, s.session_id))["end_time"] == "2026-03-02T10:30:00.250000+00:00"
    assert manager.active_pointer.read_text(encoding="utf-8") == pointer
    assert manager.get_all_sessions() == [s]


def test_ending_twice_appends_again(manager, clock):
    t1, t2 = T0 + timedelta(hours=1), T0 + timedelta(hours=2)
    clock.queue(T0, t1, t2)
    s = manager.start_session("live-warm", 5.0, [])
    manager.end_session()
    manager.end_session()
    assert [r["end_time"] for r in registry(manager)] == [None, t1.isoformat(), t2.isoformat()]
    assert manager.get_all_sessions()[0].end_time == t2 == s.end_time


def test_ids_differ_within_one_second_and_use_utc(manager, clock):
    karachi = timezone(timedelta(hours=5))
    clock.queue(datetime(2026, 3, 2, 9, 30, tzinfo=karachi), datetime(2026, 3, 2, 9, 30, tzinfo=karachi))
    a = manager.start_session("paper-live", 1, ["A"], None)
    b = manager.start_session("paper-live", 1, ["A"], {})
    assert a.session_id[:16] == b.session_id[:16] == "20260302_043000_" and a.session_id != b.session_id
    assert a.start_time.tzinfo == UTC and a.start_time.isoformat() == "2026-03-02T04:30:00+00:00"
    assert a.config == {} and b.config == {}
    assert json.loads(info(manager, a.session_id))["config"] == {}
    # two sessions, the first never ended, the pointer names the second
    assert json.loads(manager.active_pointer.read_text())["session_id"] == b.session_id
    # equal start instants keep the order of their registry lines
    assert [s.session_id for s in manager.get_all_sessions()] == [a.session_id, b.session_id]
    assert manager.get_all_sessions()[0].end_time is None


def test_random_part_comes_from_uuid4(manager, clock, monkeypatch):
    monkeypatch.setattr(daybook, "uuid", type("U", (), {"uuid4": staticmethod(
        lambda: uuid.UUID("0123abcd-0000-4000-8000-000000000000"))}))
    clock.queue(T0)
    assert manager.start_session("m", 1, []).session_id == "20260302_043000_0123abcd"


def test_pointer_adoption_by_a_fresh_manager(tmp_path, clock):
    first = SessionManager("bot1", tmp_path)
    clock.queue(T0, T0 + timedelta(hours=1))
    s = first.start_session("paper-live", 100.0, ["A"])
    first.end_session()

    fresh = SessionManager("bot1", tmp_path)
    adopted = fresh.get_active_session()
    assert adopted == s and fresh.current_session is adopted
    assert fresh.get_active_session() is adopted  # kept, no file read
    clock.queue(T0 + timedelta(hours=3))
    fresh.end_session()
    assert [r["end_time"] for r in registry(fresh)][-1] == (T0 + timedelta(hours=3)).isoformat()
    assert fresh.get_latest_session().end_time == T0 + timedelta(hours=3)


@pytest.mark.parametrize(
    "pointer",
    [
        "{}",
        '{"session_id": null}',
        '{"session_id": ""}',
        '{"session_id": "20260302_043000_missing0"}',
        "{broken",
        # ids that would leave the bot directory name no session
        '{"session_id": "../other"}',
        '{"session_id": ".."}',
        '{"session_id": "a\\u0000b"}',
    ],
)
def test_pointer_without_a_session(manager, pointer):
    manager.active_pointer.write_text(pointer, encoding="utf-8")
    assert manager.get_active_session() is None and manager.current_session is None


def test_pointer_to_an_escaping_session_is_not_followed(tmp_path):
    outside = tmp_path / "logs" / "victim"
    outside.mkdir(parents=True)
    (outside / "session_info.json").write_text(json.dumps({
        "session_id": "victim", "bot_id": "x", "start_time": T0.isoformat(), "end_time": None,
        "mode": "m", "initial_cash": 1.0, "symbols": [], "config": {}}))
    m = SessionManager("bot1", tmp_path / "logs")
    m.active_pointer.write_text('{"session_id": "../victim"}')
    assert m.get_active_session() is None


def test_session_info_with_an_unsafe_id_is_no_session(manager, clock):
    clock.queue(T0)
    s = manager.start_session("m", 1, [])
    path = manager.log_dir / s.session_id / "session_info.json"
    path.write_text(json.dumps(dict(s.to_dict(), session_id="../../elsewhere")))
    fresh = SessionManager("bot1", manager.log_dir.parent)
    assert fresh.get_active_session() is None and fresh.current_session is None


@pytest.mark.parametrize(
    "pointer, info_text, error",
    [
        ("[1]", None, AttributeError),
        ('{"session_id": 5}', None, TypeError),
        (None, "[1]", TypeError),
        (None, "drop end_time", TypeError),
        (None, "bad start", ValueError),
    ],
)
def test_pointer_failures_that_propagate(manager, clock, pointer, info_text, error):
    clock.queue(T0)
    s = manager.start_session("m", 1, [])
    manager.current_session = None
    if pointer is not None:
        manager.active_pointer.write_text(pointer)
    path = manager.log_dir / s.session_id / "session_info.json"
    if info_text == "drop end_time":
        d = s.to_dict()
        del d["end_time"]
        path.write_text(json.dumps(d))
    elif info_text == "bad start":
        path.write_text(json.dumps(dict(s.to_dict(), start_time="yesterday")))
    elif info_text is not None:
        path.write_text(info_text)
    with pytest.raises(error):
        manager.get_active_session()


def test_malformed_registry_lines_are_skipped(manager, clock):
    clock.queue(T0, T0 + timedelta(minutes=1))
    a = manager.start_session("m", 1, ["A"])
    b = manager.start_session("m", 2, ["B"])
    good = [json.dumps(a.to_dict()), json.dumps(b.to_dict())]
    no_start = {k: v for k, v in a.to_dict().items() if k != "start_time"}
    lines = [
        good[0], "", "   ", "{broken json", "[1, 2, 3]", json.dumps(no_start),
        json.dumps(dict(a.to_dict(), extra=1)),
        json.dumps(dict(a.to_dict(), start_time=12345)),
        json.dumps(dict(a.to_dict(), session_id="../../escape")),
        json.dumps(dict(a.to_dict(), session_id=7)),
        good[1] + "\r",
    ]
    manager.sessions_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    assert manager.get_all_sessions() == [b, a]


def test_registry_start_time_that_is_not_iso_fails(manager, clock):
    clock.queue(T0)
    a = manager.start_session("m", 1, [])
    with manager.sessions_file.open("a", encoding="utf-8") as f:
        f.write(json.dumps(dict(a.to_dict(), session_id="other", start_time="not a date")) + "\n")
    with pytest.raises(ValueError):
        manager.get_all_sessions()
    with pytest.raises(ValueError):
        manager.get_latest_session()


def test_registry_order_and_supersession(manager):
    def rec(sid, minutes, end=None):
        return TradingSession(sid, "bot1", T0 + timedelta(minutes=minutes), end, "m", 1.0, [], {})

    rows = [rec("s1", 5), rec("s2", 1), rec("s3", 9), rec("s1", 5, T0 + timedelta(hours=1)), rec("s4", 5)]
    manager.sessions_file.write_text("".join(json.dumps(r.to_dict()) + "\n" for r in rows))
    got = manager.get_all_sessions()
    # newest first; s1 and s4 start together and keep the order of their last lines
    assert [s.session_id for s in got] == ["s3", "s1", "s4", "s2"]
    assert got[1].end_time == T0 + timedelta(hours=1)
    assert manager.get_latest_session().session_id == "s3"


def test_torn_registry_tail_does_not_swallow_the_next_line(manager, clock):
    clock.queue(T0, T0 + timedelta(minutes=1))
    a = manager.start_session("m", 1, [])
    with manager.sessions_file.open("a", encoding="utf-8") as f:
        f.write('{"session_id": "half-writ')  # an append cut short
    b = manager.start_session("m", 1, [])
    assert manager.get_all_sessions() == [b, a]


def test_failed_session_info_write_keeps_previous_file(manager, clock, monkeypatch):
    clock.queue(T0, T0 + timedelta(hours=1))
    s = manager.start_session("m", 1, [])
    before = info(manager, s.session_id)

    def broken_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", broken_replace)
    with pytest.raises(OSError):
        manager.end_session()
    assert info(manager, s.session_id) == before
    assert sorted(os.listdir(manager.log_dir / s.session_id)) == ["session_info.json"]
    assert len(registry(manager)) == 1


def test_end_after_session_dir_removed(manager, clock):
    import shutil

    clock.queue(T0, T0 + timedelta(hours=1))
    s = manager.start_session("m", 1, [])
    shutil.rmtree(manager.log_dir / s.session_id)
    with pytest.raises(FileNotFoundError):
        manager.end_session()
    assert s.end_time == T0 + timedelta(hours=1)
    assert len(registry(manager)) == 1


@pytest.mark.parametrize(
    "args",
    [
        (None, 1.0, []),
        ("m", "1", []),
        ("m", 1.0, ("A",)),
        ("m", 1.0, [], [("a", 1)]),
    ],
)
def test_start_argument_errors_leave_no_trace(manager, clock, args):
    with pytest.raises(TypeError):
        manager.start_session(*args)
    assert os.listdir(manager.log_dir) == [] and manager.current_session is None


def test_unserialisable_config_fails_before_writing_files(manager, clock):
    clock.queue(T0)
    with pytest.raises(TypeError):
        manager.start_session("m", 1.0, ["A"], {"when": object()})
    assert not manager.sessions_file.exists() and not manager.active_pointer.exists()
    assert manager.current_session is None


def test_session_record():
    assert TradingSession.__doc__ == "Represents a single trading session with metadata."
    s = TradingSession("id", "b", T0, None, "m", 1.0, ["A"], {"k": [1]})
    d = s.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(TradingSession)]
    assert d["start_time"] == "2026-03-02T04:30:00.250000+00:00" and d["end_time"] is None
    d["symbols"].append("B")
    d["config"]["k"].append(2)
    assert s.symbols == ["A"] and s.config == {"k": [1]}
    back = TradingSession.from_dict(s.to_dict())
    assert back == s
    data = {**s.to_dict(), "end_time": "", "start_time": "2026-03-02T04:30:00"}
    frozen = dict(data)
    assert TradingSession.from_dict(data).end_time == "" and data == frozen
    with pytest.raises(KeyError):
        TradingSession.from_dict({"session_id": "x"})
    with pytest.raises(TypeError):
        TradingSession.from_dict([1])
    with pytest.raises(ValueError):
        TradingSession.from_dict(dict(s.to_dict(), end_time="late"))


def test_start_session_types(manager, clock):
    for bad in (None, 5):
        with pytest.raises(TypeError):
            manager.get_session_dir(bad)
    with pytest.raises(TypeError):
        SessionManager(None, pathlib.Path("."))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: SessionManager("b"), "SessionManager.__init__() missing 1 required positional argument: 'log_dir'"),
        (lambda m: m.start_session("m", 1.0), "SessionManager.start_session() missing 1 required positional argument: 'symbols'"),
        (lambda m: m.end_session(True), "SessionManager.end_session() takes 1 positional argument but 2 were given"),
        (lambda m: m.get_session_dir(sid="x"), "SessionManager.get_session_dir() got an unexpected keyword argument 'sid'"),
    ],
)
def test_call_errors_speak_like_python(manager, call, message):
    with pytest.raises(TypeError) as info:
        call(manager)
    assert str(info.value) == message
    assert os.listdir(manager.log_dir) == []


@pytest.mark.parametrize("listed, latest", [((), None), (("first", "second"), "first"), ([], None)])
def test_latest_session_takes_the_first_of_an_override(tmp_path, listed, latest):
    class Listing(SessionManager):
        def get_all_sessions(self):
            return listed

    assert Listing("b", tmp_path).get_latest_session() == latest
