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


def test_log_line_prints_the_handled_traceback(capsys):
    from talvex.utils.logger import log_line

    try:
        raise KeyError("boom")
    except KeyError:
        log_line("failed", exc_info=True)
    out = capsys.readouterr().out
    assert out.startswith("failed\nTraceback (most recent call last):") and out.endswith("KeyError: 'boom'\n")
    log_line("no exception", exc_info=True)
    assert capsys.readouterr().out == "no exception\n"


def test_paper_logger_records_and_forwards(tmp_path, monkeypatch):
    from talvex.utils.logger import PaperTradingLogger

    monkeypatch.chdir(tmp_path)  # the paper log writes under its relative log root

    pushed = []
    paper = PaperTradingLogger(bot_id="b1", log_root="logs/streams",
                               backend_hook=lambda level, message, context, stream: pushed.append(
                                   (level, message, context, stream)))
    paper.log_system(event="bot_started", message="up", level="info", context=None)
    paper.log_trade(timestamp="t", symbol="OGDC", side="BUY", quantity=10, price=1.5)
    paper.log_price_update(timestamp="t", symbol="OGDC", old_price=1.5, new_price=1.6)
    paper.log_portfolio_snapshot(timestamp="t", cash=1.0, equity=2.0)
    assert [p[3] for p in pushed] == ["system", "trades", "prices", "portfolio"]
    assert pushed[0][:3] == ("info", "bot_started: up", {"event": "bot_started"})
    assert [e["stream"] for e in paper.events] == ["system", "trades", "prices", "portfolio"]

    def broken(*_):
        raise RuntimeError("backend down")

    PaperTradingLogger(bot_id="b2", backend_hook=broken).log_system(event="e", message="m", level="error")
