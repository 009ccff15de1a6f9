import pytest

from talvex import config


def test_settings_from_environment(monkeypatch):
    monkeypatch.setenv("TALVEX_TIMEZONE", "UTC")
    monkeypatch.setenv("TALVEX_ALIGNMENT_MINUTES", "5")
    monkeypatch.setenv("TALVEX_MARKET_OPEN", "10:15")
    monkeypatch.setenv("TALVEX_BACKEND_URL", "https://api.example.test/")
    monkeypatch.setenv("TALVEX_API_TOKEN", "secret-token")
    s = config.load_settings()
    assert (s.timezone, s.alignment_minutes, s.bourseclock.open_hour, s.bourseclock.open_minute) == ("UTC", 5, 10, 15)
    assert s.resolve_backend_ws_base(paper=True) == "wss://api.example.test"
    assert "secret-token" not in repr(s)


def test_settings_defaults(monkeypatch):
    for name in ("TALVEX_TIMEZONE", "TALVEX_ALIGNMENT_MINUTES", "TALVEX_API_TOKEN", "TALVEX_BACKEND_URL",
                 "TALVEX_BACKEND_WS_URL", "TALVEX_MARKET_OPEN", "TALVEX_MARKET_CLOSE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TALVEX_ALIGNMENT_MINUTES", "soon")
    s = config.load_settings()
    assert (s.timezone, s.alignment_minutes, s.api_token, s.backend_url) == ("Asia/Karachi", 15, None, None)
    assert s.resolve_backend_ws_base() == "ws://127.0.0.1:8000"


def test_exceptions_and_log_line(capsys):
    from talvex.trader_core.utils import log_line
    from talvex.utils.exceptions import DataProviderError, SymbolNotFoundError

    assert issubclass(SymbolNotFoundError, DataProviderError)
    log_line("hello")
    assert capsys.readouterr().out == "hello\n"


def test_main_job_prints_status(tmp_path):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-m", "talvex"], capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    assert out.startswith("PSX at ") and "Next opening:" in out
