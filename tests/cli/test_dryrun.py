"""talvex-paper: options, symbols, configuration, strategy building, paths and exit statuses.

The Trader facade is replaced by a recording stand-in; the paper run itself is covered by
the facade's tests and the end-to-end run of scripts/main.sh.
"""

import argparse
import csv
import json
import os
import re
from datetime import datetime as real_datetime
from pathlib import Path

import pytest

import talvex.cli.dryrun as cli
from support.market_replay import market_replay  # noqa: F401 - fixture
from talvex.planfinder import BUILTIN_STRATEGIES

TEMPLATES = ("bollinger_snapback, dual_sma_momentum, macd_crossover, rsi_momentum, sma_momentum, "
             "vwap_reversion")


class FakeTrader:
    made = []
    effect = None
    engine = None  # what the run leaves in _engine

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.runs = []
        FakeTrader.made.append(self)

    def run_dryrun(self, **kwargs):
        self.runs.append(kwargs)
        if FakeTrader.engine is not None:
            self._engine = FakeTrader.engine
        if FakeTrader.effect is not None:
            raise FakeTrader.effect


@pytest.fixture
def fake(monkeypatch, tmp_path):
    FakeTrader.made = []
    FakeTrader.effect = None
    FakeTrader.engine = None
    monkeypatch.setattr(cli, "Trader", FakeTrader)
    monkeypatch.setattr(cli, "_listed_symbols", lambda: {"OGDC", "HBL", "MEBL"})
    monkeypatch.chdir(tmp_path)
    return FakeTrader


BASE = ["--strategy", "sma_momentum", "--symbols", "ogdc, hbl", "--token", "tok"]


# ---------------------------------------------------------------- parser


def test_parser_defaults_and_help():
    parser = cli.build_parser()
    assert parser.prog == "talvex-paper"
    assert parser.description == "Local terminal-only paper trading runner for Velquin strategies."
    args = parser.parse_args(BASE)
    assert vars(args) == {"strategy": "sma_momentum", "symbols": "ogdc, hbl", "config": None, "token": "tok",
                          "capital": 1000000.0, "position_notional": 100000.0, "cycle_minutes": 15,
                          "max_cycles": None, "bot_id": None, "metrics_path": None, "trades_path": None,
                          "warm_start": False, "cold_start": False, "detailed": False, "log_dir": None}
    options = [a.option_strings[0] for a in parser._actions if a.option_strings[0] != "-h"]
    assert options == ["--strategy", "--symbols", "--config", "--token", "--capital", "--position-notional",
                       "--cycle-minutes", "--max-cycles", "--bot-id", "--metrics-path", "--trades-path",
                       "--warm-start", "--cold-start", "--detailed", "--log-dir"]
    helps = {a.option_strings[0]: a.help for a in parser._actions}
    assert helps["--symbols"] == "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL)."
    assert helps["--capital"] == "Initial virtual cash for the portfolio (default: 1,000,000)."
    assert "header" in helps["--token"] and "backend" in helps["--token"]
    strategy = next(a for a in parser._actions if a.dest == "strategy")
    assert list(strategy.choices) == sorted(BUILTIN_STRATEGIES)


def test_help_exits_zero(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["--help"])
    assert done.value.code == 0
    assert "Local terminal-only paper trading runner" in capsys.readouterr().out


def test_registered_names_are_offered(monkeypatch):
    monkeypatch.setitem(BUILTIN_STRATEGIES, "my_template", object)
    assert cli.build_parser().parse_args(["--strategy", "my_template", "--symbols", "A", "--token", "t"])


@pytest.mark.parametrize(
    "argv, text",
    [
        (["--symbols", "A", "--token", "t"], "--strategy"),
        (["--strategy", "nope", "--symbols", "A", "--token", "t"], "invalid choice"),
        (BASE + ["--capital", "0"], "--capital"),
        (BASE + ["--capital", "-5"], "--capital"),
        (BASE + ["--capital", "lots"], "--capital"),
        (BASE + ["--position-notional", "-1"], "--position-notional"),
        (BASE + ["--position-notional", "inf"], "--position-notional"),
        (BASE + ["--cycle-minutes", "0"], "--cycle-minutes"),
        (BASE + ["--cycle-minutes", "1.5"], "--cycle-minutes"),
        (BASE + ["--max-cycles", "x"], "--max-cycles"),
        (BASE + ["--max-cycles", "0"], "argument --max-cycles: must be at least 1 cycle, got '0'"),
        (BASE + ["--max-cycles", "-3"], "argument --max-cycles: must be at least 1 cycle, got '-3'"),
        (BASE[:-1] + [""], "argument --token: must not be empty"),
        (BASE[:-1] + [" \t"], "argument --token: must not be empty"),
        (["--strategy", "sma_momentum", "--token", "t", "--symbols", "OGDC;DROP"],
         "argument --symbols: not a PSX symbol: 'OGDC;DROP'"),
    ],
)
def test_usage_errors_exit_two(fake, capsys, argv, text):
    with pytest.raises(SystemExit) as done:
        cli.main(argv)
    assert done.value.code == 2
    assert text in capsys.readouterr().err
    assert fake.made == []


# ---------------------------------------------------------------- symbols and configuration


@pytest.mark.parametrize(
    "raw, symbols",
    [("ogdc,  hbl   mebl", ["OGDC", "HBL", "MEBL"]), ("OGDC,,HBL", ["OGDC", "HBL"]), ("a a", ["A", "A"])],
)
def test_parse_symbols(raw, symbols):
    assert cli._parse_symbols(raw) == symbols


def test_parse_symbols_refuses_nothing():
    with pytest.raises(argparse.ArgumentTypeError, match="^At least one symbol must be provided.$"):
        cli._parse_symbols(" , ,")


@pytest.mark.parametrize(
    "raw, shown",
    [("OGDC, ???, 12 3, ,;DROP", "'???', ';DROP'"), ("HUBC-R", "'HUBC-R'"), ("ÖGDC", "'ÖGDC'"),
     ("O.G", "'O.G'"), ("\x00", "'\\x00'")],
)
def test_parse_symbols_refuses_what_is_no_ticker(raw, shown):
    """A ticker is ASCII letters and digits, as the exchange writes it (786 is one)."""
    with pytest.raises(argparse.ArgumentTypeError) as refused:
        cli._parse_symbols(raw)
    assert str(refused.value) == f"not a PSX symbol: {shown} (symbols are letters and digits, e.g. OGDC)"
    assert cli._parse_symbols("786 ogdc2") == ["786", "OGDC2"]


def test_symbols_the_service_does_not_list_are_refused(fake, monkeypatch, capsys):
    monkeypatch.setattr(cli, "_listed_symbols", lambda: {"OGDC"})
    with pytest.raises(SystemExit) as refused:
        cli.main(BASE)
    assert str(refused.value) == "talvex-paper: error: argument --symbols: HBL is not listed by the market data service"
    assert fake.made[0].runs == []
    monkeypatch.setattr(cli, "_listed_symbols", lambda: None)  # no list to be had: the run goes on
    assert cli.main(BASE) == 0 and fake.made[1].runs


def test_listed_symbols_from_the_service(monkeypatch, market_replay, capsys):
    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", market_replay.url)
    assert cli._listed_symbols() == {"OGDC", "HUBC", "PPL", "ENGRO", "LUCK", "MCB"}
    market_replay.fail_next(500, count=1, path="/symbols")
    assert cli._listed_symbols() is None
    assert capsys.readouterr().out.startswith("Symbols not checked: ")


def test_config_inline_and_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli._load_strategy_config(None) == {} == cli._load_strategy_config("")
    assert cli._load_strategy_config(' {"ma_period": 5} ') == {"ma_period": 5}
    (tmp_path / "c.json").write_text(json.dumps({"ma_period": 7}), encoding="utf-8")
    assert cli._load_strategy_config("c.json") == {"ma_period": 7}


@pytest.mark.parametrize(
    "setup, arg, error, prefix",
    [
        (None, "   ", argparse.ArgumentTypeError, "Invalid JSON config string: "),
        (None, "{bad", argparse.ArgumentTypeError, "Invalid JSON config string: "),
        ("dir", "d", argparse.ArgumentTypeError, "Invalid JSON config string: "),
        (None, "missing.json", argparse.ArgumentTypeError, "Config file not found: missing.json"),
        (None, "conf/x", argparse.ArgumentTypeError, "Config file not found: conf/x"),
        ("bad", "c.json", argparse.ArgumentTypeError, "Invalid JSON in config file: "),
        ("array", "c.json", TypeError, ""),
        (None, "[1]", TypeError, ""),
        ("latin1", "c.json", UnicodeDecodeError, ""),
    ],
)
def test_config_errors(tmp_path, monkeypatch, setup, arg, error, prefix):
    monkeypatch.chdir(tmp_path)
    if setup == "dir":
        (tmp_path / "d").mkdir()
    elif setup == "bad":
        (tmp_path / "c.json").write_text("{", encoding="utf-8")
    elif setup == "array":
        (tmp_path / "c.json").write_text("[1, 2]", encoding="utf-8")
    elif setup == "latin1":
        (tmp_path / "c.json").write_bytes(b'{"a": "\xe9"}')
    with pytest.raises(error) as err:
        cli._load_strategy_config(arg)
    assert str(err.value).startswith(prefix)
    if prefix:
        assert isinstance(err.value.__cause__, json.JSONDecodeError)


def test_config_file_that_cannot_be_read(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.json").write_text("{}")
    original = Path.read_text

    def refuse(self, *a, **k):
        raise PermissionError("no access")

    monkeypatch.setattr(Path, "read_text", refuse)
    with pytest.raises(argparse.ArgumentTypeError, match="^Unable to read config file: no access$") as err:
        cli._load_strategy_config("c.json")
    assert isinstance(err.value.__cause__, PermissionError)
    monkeypatch.setattr(Path, "read_text", original)


def test_build_strategy():
    strategy = cli._build_strategy(" SMA_Momentum ", {"ma_period": 10})
    assert type(strategy).__name__ == "SMAMomentumStrategy" and strategy.ma_period == 10
    with pytest.raises(SystemExit) as err:
        cli._build_strategy("Nope", {})
    assert str(err.value) == f"Unknown strategy 'Nope'. Available templates: {TEMPLATES}"
    with pytest.raises(SystemExit) as err:
        cli._build_strategy("sma_momentum", {"bogus": 1})
    assert str(err.value).startswith("Invalid configuration for 'sma_momentum': ")
    assert isinstance(err.value.__cause__, TypeError)
    with pytest.raises(ValueError, match="fast_period must be < slow_period"):
        cli._build_strategy("dual_sma_momentum", {"fast_period": 30})
    with pytest.raises(TypeError):
        cli._build_strategy("sma_momentum", [("ma_period", 3)])


# ---------------------------------------------------------------- paths


def test_default_paths_use_local_time(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stamps = iter([real_datetime(2024, 3, 1, 9, 5, 7), real_datetime(2024, 3, 1, 9, 5, 8)])

    class Clock:
        @staticmethod
        def now():
            return next(stamps)

    monkeypatch.setattr(cli, "datetime", Clock)
    first = cli._resolve_log_path(None, "metrics.csv", "paper-x")
    second = cli._resolve_log_path("", "trades.csv", "paper-x")
    assert first == Path("logs/paper_cli/paper-x-20240301-090507-metrics.csv")
    assert second == Path("logs/paper_cli/paper-x-20240301-090508-trades.csv")
    assert (tmp_path / "logs" / "paper_cli").is_dir() and not first.exists()


def test_given_path_is_expanded_and_its_folder_made(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    path = cli._resolve_log_path("~/runs/m.csv", "metrics.csv", "b")
    assert path == tmp_path / "runs" / "m.csv" and path.parent.is_dir()
    for args, name in [((5, "metrics.csv", "b"), "base"), ((None, None, "b"), "suffix"), ((None, "x", 1), "bot_id")]:
        with pytest.raises(TypeError, match=name):
            cli._resolve_log_path(*args)


# ---------------------------------------------------------------- main


def test_main_runs_the_facade(fake, tmp_path):
    assert cli.main(BASE + ["--config", '{"ma_period": 5}', "--capital", "5e5", "--cycle-minutes", "30",
                            "--max-cycles", "3", "--warm-start", "--cold-start", "--detailed", "--bot-id", "",
                            "--log-dir", "out"]) == 0
    (trader,) = fake.made
    kw = trader.kwargs
    assert kw["symbols"] == ["OGDC", "HBL"] and kw["strategy"].ma_period == 5
    assert (kw["cycle_minutes"], kw["initial_cash"], kw["position_notional"], kw["bot_id"]) == (
        30, 500000.0, 100000.0, "paper-sma_momentum")
    (run,) = trader.runs
    assert run["api_token"] == "tok" and run["warm_start"] is False and run["max_cycles"] == 3
    assert run["detailed_logs"] is True and run["log_dir"] == Path("out") and (tmp_path / "out").is_dir()
    assert run["metrics_path"].parent == Path("logs/paper_cli")
    assert run["metrics_path"].name.startswith("paper-sma_momentum-") and run["metrics_path"].name.endswith(
        "-metrics.csv")
    assert set(run) == {"api_token", "warm_start", "max_cycles", "metrics_path", "trades_path", "log_dir",
                        "detailed_logs"}


def test_main_interrupt_and_failure(fake, capsys):
    fake.effect = KeyboardInterrupt()
    assert cli.main(BASE) == 0
    assert capsys.readouterr().out == "\nPaper trading stopped by user.\n"
    fake.effect = RuntimeError("engine broke")
    assert cli.main(BASE) == 1
    assert capsys.readouterr().err == "Paper trading failed: engine broke\n"


STOPPED = "\nPaper trading stopped by user.\n"
EVERY = "Paper trading failed: the strategy failed on every evaluation (4 of 4)\n"
FIRST = " (first error: Strategy execution error for OGDC: boom)"


@pytest.mark.parametrize(
    "tally, effect, status, out, err",
    [
        ((4, 4), None, 1, f"Strategy evaluations: 4, 4 failed{FIRST}\n", EVERY),
        ((4, 1), None, 0, f"Strategy evaluations: 4, 1 failed{FIRST}\n", ""),
        ((0, 0), None, 0, "Strategy evaluations: 0, 0 failed\n", ""),
        ((4, 4), KeyboardInterrupt(), 1, f"{STOPPED}Strategy evaluations: 4, 4 failed{FIRST}\n", EVERY),
        ((4, 0), KeyboardInterrupt(), 0, f"{STOPPED}Strategy evaluations: 4, 0 failed\n", ""),
        ((4, 4), RuntimeError("engine broke"), 1, f"Strategy evaluations: 4, 4 failed{FIRST}\n",
         "Paper trading failed: engine broke\n"),
    ],
    ids=["all-failed", "some-failed", "no-evaluation", "interrupted-all-failed", "interrupted", "run-failed"],
)
def test_the_result_counts_the_strategy_evaluations(fake, capsys, tally, effect, status, out, err):
    from types import SimpleNamespace

    fake.engine = SimpleNamespace(strategy_evaluations=tally[0], strategy_errors=tally[1],
                                  first_strategy_error="Strategy execution error for OGDC: boom" if tally[1] else None)
    fake.effect = effect
    assert cli.main(BASE) == status
    assert capsys.readouterr() == (out, err)


def test_errors_before_the_run_end_the_command(fake, capsys):
    with pytest.raises(SystemExit) as err:
        cli.main(["--strategy", "sma_momentum", "--symbols", ",", "--token", "t"])
    assert err.value.code == 2
    assert capsys.readouterr().err.endswith(
        "talvex-paper: error: argument --symbols: At least one symbol must be provided.\n")
    with pytest.raises(SystemExit) as err:
        cli.main(BASE + ["--config", '{"bogus": 1}'])
    assert str(err.value) == ("talvex-paper: error: argument --config: Invalid configuration for 'sma_momentum': "
                              "unknown setting 'bogus' (the template's settings: ma_period, symbol)")
    with pytest.raises(SystemExit) as err:
        cli.main(BASE + ["--config", '{"fast_period": 30}', "--strategy", "dual_sma_momentum"])
    assert str(err.value) == "talvex-paper: error: argument --config: fast_period must be < slow_period"
    assert isinstance(err.value.__cause__, ValueError)
    assert fake.made == []


def test_facade_refusal_ends_the_command(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TALVEX_ALLOW_FAST_CYCLE", raising=False)
    with pytest.raises(SystemExit) as err:
        cli.main(BASE + ["--cycle-minutes", "5"])
    assert str(err.value).startswith("talvex-paper: error: argument --cycle-minutes: cycle_minutes=5 ")
    assert isinstance(err.value.__cause__, ValueError)


@pytest.mark.parametrize(
    "argv, status, line",
    [
        (["--config", "{ma_period: 3}"], 2, "argument --config: Invalid JSON config string: Expecting property name"),
        (["--config", "missing.json"], 2, "argument --config: Config file not found: missing.json"),
        (["--symbols", ""], 2, "argument --symbols: At least one symbol must be provided."),
        (["--cycle-minutes", "1"], 1, "argument --cycle-minutes: cycle_minutes=1 is shorter than the PSX bar "
                                      "interval (15m). Set TALVEX_ALLOW_FAST_CYCLE=1"),
        (["--position-notional", "-1"], 2, "argument --position-notional: must be greater than 0, got '-1'"),
        (["--config", '{"fast_period": 30}', "--strategy", "dual_sma_momentum"], 1,
         "argument --config: fast_period must be < slow_period"),
    ],
    ids=["config-not-json", "config-file-missing", "no-symbol", "cycle-too-short", "notional-negative",
         "template-refuses-config"],
)
def test_console_script_input_errors(tmp_path, argv, status, line):
    """The installed talvex-paper: one error line naming the option, no traceback, the status of its kind."""
    import subprocess
    import sys

    script = Path(sys.executable).parent / "talvex-paper"
    env = {k: v for k, v in os.environ.items() if k != "TALVEX_ALLOW_FAST_CYCLE"}
    done = subprocess.run([str(script), *BASE, "--max-cycles", "1", *argv], capture_output=True, text=True,
                          cwd=tmp_path, env=env, timeout=60)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    errors = [text for text in done.stderr.splitlines() if "error" in text.lower()]
    assert len(errors) == 1 and errors[0].startswith("talvex-paper: error: " + line), done.stderr
    assert not (tmp_path / "user_data").exists()


# ---------------------------------------------------------------- the README's main job


def test_main_job_runs_a_paper_session_against_the_replay(tmp_path):
    """scripts/main.sh: replay up, talvex-paper to its cycle limit, replay down, records left."""
    import subprocess
    import sys

    repo = Path(__file__).resolve().parents[2]
    venv = Path(sys.executable).parent.parent
    env = {**os.environ, "TALVEX_MAIN_DIR": str(tmp_path / "run"), "TALVEX_MAIN_CYCLES": "6",
           "TALVEX_VENV": str(venv)}
    for name in ("TALVEX_BACKEND_URL", "TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    done = subprocess.run(["bash", str(repo / "scripts" / "main.sh")], capture_output=True, text=True, timeout=240,
                          env=env)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    out = done.stdout
    assert "Local market replay at http://127.0.0.1:" in out
    assert "Reached max_cycles (6). Stopping." in out and "Session ended. Total cycles: 6" in out
    run = tmp_path / "run"
    sessions = (run / "logs" / "main-paper" / "sessions.jsonl").read_text().splitlines()
    assert json.loads(sessions[-1])["end_time"]
    (account,) = (run / "user_data" / "accounts").glob("*main-paper*.json")
    # the template traded on the bar-close road: fills in the paper log, cash moved
    assert json.loads(account.read_text())["cash"] != 1000000.0
    fills = [json.loads(line) for line in (run / "logs" / "streams" / "main-paper" / "trades.jsonl").read_text().splitlines()]
    assert fills and "✅ [strategy_bar_close] " in out
    # only the symbols asked for are traded, and the run's CSV records hold every fill and bar interval
    asked = {"OGDC", "HUBC", "PPL"}
    fills = [fill["context"] for fill in fills]
    assert {fill["symbol"] for fill in fills} <= asked
    assert {line.split()[3] for line in out.splitlines() if line.startswith("📊 Bar closed: ")} <= asked
    (trades_csv,) = (run / "logs" / "paper_cli").glob("main-paper-*-trades.csv")
    with open(trades_csv) as f:
        rows = list(csv.DictReader(f))
    assert [(r["symbol"], r["side"], int(r["quantity"])) for r in rows] == \
        [(fill["symbol"], fill["side"], fill["quantity"]) for fill in fills]
    (metrics_csv,) = (run / "logs" / "paper_cli").glob("main-paper-*-metrics.csv")
    with open(metrics_csv) as f:
        intervals = list(csv.DictReader(f))
    assert len(intervals) == 6
    # the open positions are marked at the run's last bar interval
    marks = {p["symbol"]: p["current_price"] for p in json.loads(intervals[-1]["positions_snapshot"])}
    assert str(run / "logs" / "main-paper" / "sessions.jsonl") in out
    assert "offline-" not in out + done.stderr, "the session's token is never shown"

    # The output ends with the run's result, read from its ledger.
    from talvex.trader_core.portfolio.service import LedgerReader

    ledger = run / "user_data" / "portfolios" / "main-paper.db"
    initial, books = LedgerReader(ledger).summary(marks)
    assert {p["symbol"] for p in books.positions} == set(marks)
    trades = LedgerReader(ledger).trades(None)
    result = out[out.rindex("Result (from the ledger "):].splitlines()
    lines = dict(line.strip().split(":", 1) for line in result[1:9])
    # the strategy's evaluations: one per bar close (and per symbol with seeded bars), none failed
    evaluations = len(re.findall(r"^(📊 Bar closed: | {2}📊 \w+: \d+ bar\(s\) available$)", out, re.M))
    assert evaluations >= 3 and lines["Evaluations"].strip() == f"{evaluations}, 0 failed"
    assert f"Strategy evaluations: {evaluations}, 0 failed" in out.splitlines()
    assert lines["Fills"].strip() == str(len(trades)) == str(len(fills))
    assert lines["Realized P&L"].strip() == f"{sum(t['pnl_realized'] for t in trades):,.2f} PKR"
    assert lines["Fees"].strip() == f"{sum(t['fees'] for t in trades):,.2f} PKR"
    assert lines["Cash"].strip() == f"{books.cash:,.2f} PKR"
    assert lines["Equity"].strip().startswith(f"{books.equity:,.2f} PKR")
    assert lines["Return"].strip().startswith(f"{(books.equity - initial) / initial * 100:+.2f} % ")
    held = [line.split() for line in result[9:]]
    assert [(h[0], h[1], h[3]) for h in held] == [
        (p["symbol"], f"{p['qty']:,}", f"{p['market_price']:,.2f}") for p in books.positions]
    assert len(result) == 9 + len(books.positions), "the result is the end of the output"

    # A second run continues the bot: its result counts its own fills apart.
    again = subprocess.run(["bash", str(repo / "scripts" / "main.sh")], capture_output=True, text=True,
                           timeout=240, env=env)
    assert again.returncode == 0, again.stdout[-2000:] + again.stderr[-2000:]
    result = again.stdout[again.stdout.rindex("Result (from the ledger "):].splitlines()
    own = len(LedgerReader(ledger).trades(None)) - len(trades)
    assert result[2].split(":", 1)[1].strip() == f"{own} this run ({len(trades)} in earlier runs of the bot)"
    # ... and the evaluations of this run alone
    evaluations = len(re.findall(r"^(📊 Bar closed: | {2}📊 \w+: \d+ bar\(s\) available$)", again.stdout, re.M))
    assert result[1] == f"  Evaluations:    {evaluations}, 0 failed"
    # ... and the same paper account: no money appeared or vanished between the runs.
    initial, books = LedgerReader(ledger).summary()
    assert books.equity - initial == pytest.approx(books.realized_pnl + books.unrealized_pnl, abs=0.01)
