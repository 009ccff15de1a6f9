import dataclasses
import json
import os
import pathlib
from datetime import datetime, timedelta, timezone

import pytest

from talvex.trader_core.execution import mockledger
from talvex.trader_core.execution.mockledger import PaperAccountManager, PaperAccountState

PKT = timezone(timedelta(hours=5))
NOW = datetime(2026, 3, 2, 10, 15, 30, 123456, tzinfo=PKT)


@pytest.fixture
def lines(monkeypatch):
    """Console lines written through the module's log_line; the clock is fixed."""
    out = []
    monkeypatch.setattr(mockledger, "log_line", out.append)
    monkeypatch.setattr(mockledger, "now_tz", lambda: NOW)
    return out


@pytest.fixture
def manager(tmp_path, lines):
    return PaperAccountManager(user_id="u1", bot_id="b1", data_dir=tmp_path / "accounts")


def write(manager, obj):
    manager.account_file.write_text(obj if isinstance(obj, str) else json.dumps(obj), encoding="utf-8")


def stored(manager):
    return json.loads(manager.account_file.read_text(encoding="utf-8"))


ACCOUNT = {"user_id": "u1", "bot_id": "b1", "cash": 900.0, "positions": {"OGDC": {"qty": 10, "avg_cost": 10.0}},
           "equity": 1000.0, "last_update": "2026-03-01T15:00:00+05:00", "account_id": "acc-7",
           "initial_capital": 100000.0}


def test_state_is_a_dataclass_with_copying_dict_form():
    state = PaperAccountState("u", "b", 1.0, {"X": {"qty": 1}}, 2.0, "t")
    assert [f.name for f in dataclasses.fields(state)] == list(ACCOUNT)
    assert state.account_id is None and state.initial_capital is None
    d = state.to_dict()
    assert list(d) == list(ACCOUNT)
    d["positions"]["X"]["qty"] = 99
    assert state.positions == {"X": {"qty": 1}}
    assert PaperAccountState.from_dict(d) == dataclasses.replace(state, positions={"X": {"qty": 99}})
    assert repr(state).startswith("PaperAccountState(user_id='u'")


@pytest.mark.parametrize("data", [{"user_id": "u", "bot_id": "b"}, dict(ACCOUNT, extra=1), None, [1]])
def test_from_dict_refuses(data):
    with pytest.raises(TypeError):
        PaperAccountState.from_dict(data)


def test_defaults_and_attributes(tmp_path, monkeypatch, lines):
    monkeypatch.chdir(tmp_path)
    m = PaperAccountManager()
    assert (tmp_path / "user_data" / "accounts").is_dir()
    assert m.data_dir == pathlib.Path("user_data/accounts")
    assert m.account_file == pathlib.Path("user_data/accounts/default-default.json")
    assert (m.user_id, m.bot_id, m.default_cash) == ("default", "default", 1000000.0)
    assert type(PaperAccountManager(default_cash=5).default_cash) is float


@pytest.mark.parametrize("kwargs", [{"user_id": None}, {"bot_id": 5}, {"default_cash": "10"}, {"data_dir": None}])
def test_constructor_type_errors(tmp_path, kwargs):
    kwargs.setdefault("data_dir", tmp_path / "d")
    with pytest.raises(TypeError):
        PaperAccountManager(**kwargs)


@pytest.mark.parametrize("kwargs", [{"user_id": "../x"}, {"bot_id": "a/b"}, {"bot_id": "a\0b"}, {"user_id": "\udcff/"}])
def test_ids_with_path_separators_are_refused(tmp_path, kwargs):
    with pytest.raises(ValueError):
        PaperAccountManager(data_dir=tmp_path / "d", **kwargs)
    assert not (tmp_path / "d").exists()


def test_id_holding_an_undecoded_file_name_byte(tmp_path, lines):
    m = PaperAccountManager(user_id="u\udcff", bot_id="", data_dir=tmp_path)
    assert m.account_file == tmp_path / "u\udcff-.json"


def test_round_trip_and_exact_file_text(manager, lines):
    assert manager.load_account() is None and lines == []
    manager.save_account(5, {"OGDC": {"qty": 10, "avg_cost": 10.5}, "Ünï": {}}, 1000000, "acc-1", 250000)
    assert manager.account_file.read_bytes() == (
        b'{\n'
        b'  "user_id": "u1",\n'
        b'  "bot_id": "b1",\n'
        b'  "cash": 5.0,\n'
        b'  "positions": {\n'
        b'    "OGDC": {\n'
        b'      "qty": 10,\n'
        b'      "avg_cost": 10.5\n'
        b'    },\n'
        b'    "\\u00dcn\\u00ef": {}\n'
        b'  },\n'
        b'  "equity": 1000000.0,\n'
        b'  "last_update": "2026-03-02T10:15:30.123456+05:00",\n'
        b'  "account_id": "acc-1",\n'
        b'  "initial_capital": 250000.0\n'
        b'}'
    )
    state = manager.load_account()
    assert state == PaperAccountState("u1", "b1", 5.0, {"OGDC": {"qty": 10, "avg_cost": 10.5}, "Ünï": {}},
                                      1000000.0, NOW.isoformat(), "acc-1", 250000.0)
    assert lines == []
    assert not [p for p in manager.data_dir.iterdir() if p.name != "u1-b1.json"]  # no temporary left


def test_empty_positions_and_non_finite_numbers(manager):
    manager.save_account(float("nan"), {}, float("inf"))
    text = manager.account_file.read_text()
    assert '"cash": NaN,' in text and '"positions": {},' in text and '"equity": Infinity,' in text
    assert manager.load_account().equity == float("inf")


def test_bot_mismatch_returns_none_with_warning(manager, lines):
    write(manager, dict(ACCOUNT, bot_id="x9"))
    assert manager.load_account() is None
    assert lines == ["[WARN] Loaded account state has bot_id=x9, expected b1. State mismatch - returning None."]


def test_other_user_id_loads(manager):
    write(manager, dict(ACCOUNT, user_id="someone"))
    assert manager.load_account().user_id == "someone"


def test_optional_fields_may_be_missing(manager):
    data = {k: v for k, v in ACCOUNT.items() if k not in ("account_id", "initial_capital")}
    write(manager, data)
    state = manager.load_account()
    assert state.account_id is None and state.initial_capital is None


@pytest.mark.parametrize(
    "content",
    [
        "",
        "[1, 2]",
        "{not json",
        json.dumps({k: v for k, v in ACCOUNT.items() if k != "cash"}),
        json.dumps(dict(ACCOUNT, extra=1)),
        # a record the engine could not restore
        json.dumps(dict(ACCOUNT, cash="lots")),
        json.dumps(dict(ACCOUNT, cash=None)),
        json.dumps(dict(ACCOUNT, cash=True)),
        json.dumps(dict(ACCOUNT, positions=[["OGDC", 1]])),
        json.dumps(dict(ACCOUNT, positions=None)),
    ],
)
def test_unreadable_accounts_load_as_none(manager, lines, content):
    write(manager, content)
    assert manager.load_account() is None
    assert len(lines) == 1
    assert lines[0].startswith(f"[WARN] Failed to load account state from {manager.account_file}: ")
    summary = manager.get_account_summary()
    assert summary["exists"] is False and summary["cash"] == 1000000.0


def test_invalid_utf8_is_a_failed_load(manager, lines):
    manager.account_file.write_bytes(b"\xff\xfe{")
    assert manager.load_account() is None
    assert lines[0].startswith("[WARN] Failed to load account state from ")


@pytest.mark.parametrize(
    "before, given, after",
    [
        (100000.0, None, 100000.0),  # carried forward
        (None, None, None),  # no file
        (100000.0, 0, None),  # explicit zero stores null
        (100000.0, 250000, 250000.0),
        ("mismatch", None, None),  # another bot's file has no stored value
    ],
)
def test_initial_capital_rules(manager, lines, before, given, after):
    if before == "mismatch":
        write(manager, dict(ACCOUNT, bot_id="x9"))
    elif before is not None:
        write(manager, dict(ACCOUNT, initial_capital=before))
    manager.save_account(cash=1.0, positions={}, equity=2.0, initial_capital=given)
    data = stored(manager)
    assert data["initial_capital"] == after and type(data["initial_capital"]) is type(after)
    assert data["account_id"] is None and data["bot_id"] == "b1"


def test_failing_save_keeps_previous_file(manager, lines, monkeypatch):
    write(manager, ACCOUNT)
    before = manager.account_file.read_bytes()
    manager.save_account(1.0, {"X": {"qty": {1, 2}}}, 1.0)  # sets are not JSON
    assert manager.account_file.read_bytes() == before
    assert lines == [f"[WARN] Failed to save account state to {manager.account_file}: "
                     "Object of type set is not JSON serializable"]

    def broken_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", broken_replace)
    manager.save_account(2.0, {}, 2.0)
    assert manager.account_file.read_bytes() == before
    assert lines[-1] == f"[WARN] Failed to save account state to {manager.account_file}: disk full"
    assert sorted(p.name for p in manager.data_dir.iterdir()) == ["u1-b1.json"]


def test_interrupted_save_keeps_previous_file(manager, lines, monkeypatch):
    write(manager, ACCOUNT)
    before = manager.account_file.read_bytes()

    def interrupted(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):  # not swallowed like an ordinary failure
        manager.save_account(2.0, {}, 2.0)
    assert manager.account_file.read_bytes() == before and lines == []
    assert sorted(p.name for p in manager.data_dir.iterdir()) == ["u1-b1.json"]


def test_new_file_permissions_follow_umask(manager):
    old = os.umask(0o022)
    try:
        manager.save_account(1.0, {}, 1.0)
    finally:
        os.umask(old)
    assert manager.account_file.stat().st_mode & 0o777 == 0o644
    manager.account_file.chmod(0o600)
    manager.save_account(2.0, {}, 2.0)
    assert manager.account_file.stat().st_mode & 0o777 == 0o600


def test_save_replaces_a_file_readers_hold_open(manager):
    manager.save_account(1.0, {}, 1.0)
    with open(manager.account_file, encoding="utf-8") as held:
        manager.save_account(2.0, {}, 2.0)
        assert json.load(held)["cash"] == 1.0
    assert stored(manager)["cash"] == 2.0


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("1", {}, 1.0), {}),
        ((1.0, [], 1.0), {}),
        ((1.0, {}, None), {}),
        ((1.0, {}, 1.0), {"account_id": 5}),
        ((1.0, {}, 1.0), {"initial_capital": "5"}),
    ],
)
def test_save_argument_errors_touch_nothing(manager, args, kwargs):
    with pytest.raises(TypeError):
        manager.save_account(*args, **kwargs)
    assert not manager.account_file.exists()


def test_failing_clock_is_raised(manager, monkeypatch):
    def broken():
        raise RuntimeError("no clock")

    monkeypatch.setattr(mockledger, "now_tz", broken)
    with pytest.raises(RuntimeError):
        manager.save_account(1.0, {}, 1.0)


def test_reset(manager, lines):
    write(manager, ACCOUNT)
    state = manager.reset_account()
    assert state == PaperAccountState("u1", "b1", 1000000.0, {}, 1000000.0, NOW.isoformat(), None, 1000000.0)
    assert stored(manager) == {"user_id": "u1", "bot_id": "b1", "cash": 1000000.0, "positions": {},
                               "equity": 1000000.0, "last_update": NOW.isoformat(), "account_id": None,
                               "initial_capital": 1000000.0}
    assert lines == ["[INFO] Reset paper account for u1/b1: cash=1,000,000"]
    state = manager.reset_account(2500)
    assert state.cash == 2500.0 and type(state.cash) is float
    assert lines[-1] == "[INFO] Reset paper account for u1/b1: cash=2,500"
    manager.reset_account(2.5)
    assert lines[-1].endswith("cash=2")  # an exact half goes to the even number
    with pytest.raises(TypeError):
        manager.reset_account("100")


def test_summary(manager):
    empty = manager.get_account_summary()
    assert empty == {"user_id": "u1", "cash": 1000000.0, "positions": {}, "equity": 1000000.0, "exists": False}
    write(manager, ACCOUNT)
    summary = manager.get_account_summary()
    assert summary == {"user_id": "u1", "cash": 900.0, "positions": ACCOUNT["positions"], "equity": 1000.0,
                       "last_update": ACCOUNT["last_update"], "exists": True}
    assert list(summary) == ["user_id", "cash", "positions", "equity", "last_update", "exists"]


def test_reopened_manager_reads_the_same_account(manager, tmp_path):
    manager.save_account(cash=123.0, positions={"A": {"qty": 1.0, "avg_cost": 2.0}}, equity=125.0)
    again = PaperAccountManager(user_id="u1", bot_id="b1", data_dir=str(tmp_path / "accounts"))
    assert again.account_file == manager.account_file
    assert again.load_account().cash == 123.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.save_account(1.0, {}), "PaperAccountManager.save_account() missing 1 required positional argument: 'equity'"),
        (lambda m: m.reset_account(1.0, 2.0), "PaperAccountManager.reset_account() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda m: PaperAccountManager(usr="u"), "PaperAccountManager.__init__() got an unexpected keyword argument 'usr'"),
        (lambda m: PaperAccountState.from_dict(), "PaperAccountState.from_dict() missing 1 required positional argument: 'data'"),
    ],
)
def test_call_errors_speak_like_python(manager, call, message):
    with pytest.raises(TypeError) as info:
        call(manager)
    assert str(info.value) == message
    assert not manager.account_file.exists()
