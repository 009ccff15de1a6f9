"""Engine telemetry: the sink chain for each configuration, the backend log hook and system events."""

import json

import pytest
from support.engine_kit import Recorder


class FakeClient:
    """Stands in for talvex.telemetry.TelemetryClient; records how it was built and what it pushed."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.events = []
        FakeClient.built.append(self)

    def log_event(self, **kwargs):
        self.events.append(kwargs)


@pytest.fixture
def chain_engine(bare_engine, cyclomat, tmp_path, monkeypatch):
    FakeClient.built = []
    monkeypatch.setattr(cyclomat, "TelemetryClient", FakeClient)

    def make(**cfg):
        return bare_engine(config=cyclomat.EngineConfig(log_dir=tmp_path / "logs", **cfg), _backend_client=None)

    return make


def sink_kinds(sink):
    return [type(s).__name__ for s in sink._sinks]


def test_a_given_sink_is_used_as_it_is(chain_engine, tmp_path, capsys):
    engine = chain_engine(backend_url="http://b", api_token="tok")
    given = Recorder()
    sink, client = engine._build_telemetry(given, print)
    assert sink is given and client is None
    assert "daybook" not in vars(engine) and not (tmp_path / "logs").exists()
    assert capsys.readouterr().out == ""


def test_in_process_push_wins_over_the_backend(chain_engine, cyclomat, tmp_path, capsys):
    engine = chain_engine(backend_url="http://b", api_token="tok", warm_start=True, initial_cash=5000.0)
    received = []
    sink, client = engine._build_telemetry(None, received.append)
    assert isinstance(sink, cyclomat.CompositeTelemetry) and client is None and FakeClient.built == []
    assert sink_kinds(sink) == ["SessionTelemetry", "FileTelemetry", "CallbackTelemetry"]
    assert sink._sinks[2]._callback == received.append
    session = engine.daybook.current_session
    assert (session.mode, session.initial_cash, session.symbols) == ("live-warm", 5000.0, ["OGDC", "HBL"])
    assert session.config == {"cycle_minutes": 15, "position_notional": 100000.0, "warm_start": True}
    assert capsys.readouterr().out.splitlines()[-2:] == [
        f"[b1] Started session: {session.session_id}", "[b1] Using CallbackTelemetry (dashboard mode)"]
    info = json.loads((tmp_path / "logs" / "b1" / session.session_id / "session_info.json").read_text())
    assert info["mode"] == "live-warm"


def test_backend_relay_with_url_and_token(chain_engine, capsys):
    token = "sekret-TOKEN-12345"
    engine = chain_engine(backend_url="http://backend:8000", api_token=token, account_id="acc", user_id="u1",
                          use_jwt_auth=True)
    sink, client = engine._build_telemetry(None, None)
    assert sink_kinds(sink) == ["SessionTelemetry", "FileTelemetry", "BackendRelayTelemetry"]
    assert client is FakeClient.built[0] and sink._sinks[2].client is client
    assert client.kwargs == {"bot_id": "b1", "api_token": token, "account_id": "acc",
                             "backend_url": "http://backend:8000", "bot_label": "b1", "user_id": "u1",
                             "use_jwt_auth": True}
    lines = capsys.readouterr().out.splitlines()[-4:]
    assert lines[0] == "[b1] ✓ Initializing BackendRelayTelemetry"
    assert lines[1] == "[b1]   Backend URL: http://backend:8000"
    assert lines[2].startswith("[b1]   Token: ")
    assert lines[3] == "[b1] ✓ Backend telemetry ready - will push to http://backend:8000"
    shown = lines[2][len("[b1]   Token: "):]
    assert not set(shown) & set(token), shown  # not one character of the token


@pytest.mark.parametrize("cfg, line", [
    ({"backend_url": "http://b", "api_token": "zq9", "local_mode": True},
     "[b1] 📁 Local mode: Using local files only (no backend)"),
    ({"backend_url": "http://b", "api_token": ""},
     "[b1] ⚠ WARNING: No backend telemetry (backend_url=http://b, token=False)"),
    ({"api_token": "zq9"}, "[b1] ⚠ WARNING: No backend telemetry (backend_url=None, token=True)"),
])
def test_local_files_only(chain_engine, capsys, cfg, line):
    engine = chain_engine(**cfg)
    sink, client = engine._build_telemetry(None, None)
    assert sink_kinds(sink) == ["SessionTelemetry", "FileTelemetry"] and client is None
    assert capsys.readouterr().out.splitlines()[-1] == line
    assert "zq9" not in line


@pytest.mark.parametrize("cash", [None, 0, 0.0])
def test_session_records_the_default_cash(chain_engine, cash):
    engine = chain_engine(initial_cash=cash)
    engine._build_telemetry(None, None)
    assert engine.daybook.current_session.initial_cash == 1000000.0
    assert engine.daybook.current_session.mode == "paper-live"


def test_backend_log_hook(bare_engine, capsys):
    assert bare_engine(_backend_client=None)._build_backend_log_hook() is None

    client = FakeClient()
    engine = bare_engine(_backend_client=client)
    hook = engine._build_backend_log_hook()
    assert hook("info", "hello", {"k": 1}, "system") is None
    assert client.events == [{"message": "hello", "level": "info", "context": {"k": 1}, "stream": "system"}]
    hook(level="warning", message="m", context=None, stream="trades")  # no context: an empty mapping
    assert client.events[-1] == {"message": "m", "level": "warning", "context": {}, "stream": "trades"}

    engine._backend_client = None  # the hook keeps the client it was built with
    hook("info", "again", {}, "system")
    assert len(client.events) == 3

    for args, name in [((1, "m", {}, "s"), "level"), (("i", None, {}, "s"), "message"),
                       (("i", "m", [], "s"), "context"), (("i", "m", {}, b"s"), "stream")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            hook(*args)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'stream'"):
        hook("i", "m", {})
    assert len(client.events) == 3

    client.log_event = Recorder(log_event=ConnectionError("backend down")).log_event
    engine.bot_id = "b2"  # the engine's bot id at the time of the failure
    assert hook("error", "boom", {}, "trades") is None
    assert capsys.readouterr().out == "[b2] Failed to push trades log: backend down\n"


def test_system_events(bare_engine):
    paper = Recorder()
    engine = bare_engine(_paper_logger=paper)
    engine._log_system_event("bot_stopped", "bye")
    engine._log_system_event("order_rejected", "no cash", "warning", symbol="OGDC", qty=5)
    engine._log_system_event(event="cycle_error", message="x", level="error")
    assert [c[2] for c in paper.calls] == [
        {"event": "bot_stopped", "message": "bye", "level": "info", "context": None},
        {"event": "order_rejected", "message": "no cash", "level": "warning", "context": {"symbol": "OGDC", "qty": 5}},
        {"event": "cycle_error", "message": "x", "level": "error", "context": None}]
    for args, name in [((1, "m"), "event"), (("e", None), "message"), (("e", "m", 3), "level")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            engine._log_system_event(*args)
    with pytest.raises(TypeError, match=r"_log_system_event\(\) missing 1 required positional argument: 'message'"):
        engine._log_system_event("e")
    with pytest.raises(TypeError, match="got multiple values for argument 'event'"):
        engine._log_system_event("e", "m", event="x")
    assert len(paper.calls) == 3
    # without a paper logger nothing happens
    assert bare_engine()._log_system_event("e", "m") is None
    assert bare_engine(_paper_logger=None)._log_system_event("e", "m") is None
    paper.log_system = Recorder(log_system=OSError("disk full")).log_system
    with pytest.raises(OSError):
        engine._log_system_event("e", "m")
