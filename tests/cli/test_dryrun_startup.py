"""talvex-paper refuses, before anything is written, the runs that cannot work, and stops cleanly from its start.

Every case runs the installed console script as a subprocess against the local market replay
(compressed time, one-minute bars), in a working directory of its own.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from support.console_run import ConsoleRun
from support.market_replay import paper_env, running_replay

TOKEN = "startup-test-token"
PAPER = Path(sys.executable).parent / "talvex-paper"
RUN = ["--strategy", "sma_momentum", "--config", '{"ma_period": 3}', "--cycle-minutes", "1"]
# The longest file name of the file system the tests' working directories are on.
NAME_MAX = os.pathconf(tempfile.gettempdir(), "PC_NAME_MAX")


@pytest.fixture(scope="module")
def replay():
    with running_replay(speed=60, seed=7, token=TOKEN, market="open") as running:
        yield running


def paper(*args, symbols="OGDC HUBC", token=TOKEN, bot="startup"):
    return [str(PAPER), *RUN, "--symbols", symbols, "--token", token, "--bot-id", bot, *args]


class Run(ConsoleRun):
    """One talvex-paper process, its console in a file."""

    def __init__(self, workdir, url, command, name="console", env=None):
        super().__init__(command, workdir, env or paper_env(url), name)


def catches(pid, sig):
    """Whether process `pid` has a handler of its own for `sig` (Linux /proc)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "argv, status, line",
    [
        (paper(symbols="OGDC, ???, 12 3, ,;DROP"), 2,
         "talvex-paper: error: argument --symbols: not a PSX symbol: '???', ';DROP' (symbols are letters and "
         "digits, e.g. OGDC)"),
        (paper("--max-cycles", "1", symbols="ZZZZ"), 1,
         "talvex-paper: error: argument --symbols: ZZZZ is not listed by the market data service"),
        (paper(symbols="ogdc qqq1 HUBC ZZZZ qqq1"), 1,
         "talvex-paper: error: argument --symbols: QQQ1, ZZZZ are not listed by the market data service"),
        (paper(token=""), 2,
         "talvex-paper: error: argument --token: must not be empty: give the API token of your backend account"),
        (paper(token="   "), 2,
         "talvex-paper: error: argument --token: must not be empty: give the API token of your backend account"),
        (paper("--max-cycles", "0"), 2, "talvex-paper: error: argument --max-cycles: must be at least 1 cycle, "
                                        "got '0'"),
        (paper("--max-cycles", "-1"), 2, "talvex-paper: error: argument --max-cycles: must be at least 1 cycle, "
                                         "got '-1'"),
        (paper("--config", '{"ma_period": -3}'), 1,
         "talvex-paper: error: argument --config: ma_period must be a whole number from 1 to 1000000, got -3"),
        (paper("--config", '{"ma_period": "abc"}'), 1,
         "talvex-paper: error: argument --config: ma_period must be a whole number from 1 to 1000000, got 'abc'"),
        (paper("--strategy", "vwap_reversion", "--config", '{"threshold_pct": -0.5}'), 1,
         "talvex-paper: error: argument --config: threshold_pct must be a finite number of at least 0, got -0.5"),
        (paper("--config", '{"ma_periodx": 3, "period": 2}'), 1,
         "talvex-paper: error: argument --config: Invalid configuration for 'sma_momentum': unknown settings "
         "'ma_periodx', 'period' (the template's settings: ma_period, symbol)"),
        (paper("--config", "."), 2, "talvex-paper: error: argument --config: '.' is a folder, not a JSON file"),
        (paper("--config", " /tmp "), 2, "talvex-paper: error: argument --config: '/tmp' is a folder, not a JSON file"),
        (paper(bot="b" * 300), 1,
         f"talvex-paper: error: argument --bot-id: too long for the names of the bot's files: 300 bytes, at most "
         f"{NAME_MAX - 40} here"),
        (paper("--trades-path", "."), 1, "talvex-paper: error: argument --trades-path: '.' is a folder, not a CSV file"),
        (paper("--log-dir", "/dev/null/logs"), 1,
         "talvex-paper: error: argument --log-dir: [Errno 20] Not a directory: '/dev/null/logs'"),
    ],
    ids=["symbol-form", "symbol-unknown", "symbols-unknown", "token-empty", "token-blank", "max-cycles-0",
         "max-cycles-negative", "setting-negative", "setting-text", "setting-below-0", "setting-unknown",
         "config-folder", "config-folder-spaced", "bot-id-too-long", "csv-path-folder", "log-dir-unmakeable"],
)
def test_a_run_that_cannot_work_is_refused_before_it_starts(replay, tmp_path, argv, status, line):
    done = subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path, env=paper_env(replay.url),
                          timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == status, output
    assert "Traceback" not in output
    errors = [text for text in done.stderr.splitlines() if "error" in text.lower()]
    assert errors == [line], output
    assert not (tmp_path / "user_data").exists() and not (tmp_path / "logs" / "startup").exists()


def test_symbols_are_not_checked_when_the_service_cannot_list_them(replay, tmp_path):
    """Without a list (the service down) the run goes on, saying the symbols were not checked."""
    env = {**paper_env(replay.url), "PSX_TERMINAL_BASE_URL": "http://127.0.0.1:9/"}
    done = subprocess.run(paper("--max-cycles", "1"), capture_output=True, text=True, cwd=tmp_path, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Symbols not checked: " in done.stdout and "Reached max_cycles (1). Stopping." in done.stdout


# ---------------------------------------------------------------- one run of a bot at a time


def test_a_second_run_of_a_running_bot_is_refused(replay, tmp_path):
    first = Run(tmp_path, replay.url, paper(), "first")
    lock = tmp_path / "user_data" / "locks" / "startup.lock"
    try:
        first.wait_until(lambda: "Waiting for ticks and bar close events" in first.console(), "a running engine")
        assert lock.read_text().strip() == str(first.proc.pid)
        sessions = (tmp_path / "logs" / "startup" / "sessions.jsonl").read_text()

        second = subprocess.run(paper("--max-cycles", "1"), capture_output=True, text=True, cwd=tmp_path,
                                env=paper_env(replay.url), timeout=60)
        assert second.returncode == 1, second.stdout + second.stderr
        assert "Traceback" not in second.stdout + second.stderr
        # one line, as the other refusals to start
        errors = [text for text in second.stderr.splitlines() if "error" in text.lower()]
        assert errors == [
            f"talvex-paper: error: Bot 'startup' is already running in this directory (process {first.proc.pid} "
            f"holds user_data/locks/startup.lock); stop that run before starting the bot again"], second.stderr
        assert "Paper trading failed" not in second.stderr
        # the refused run built no engine: no session of its own, the first run's books untouched
        assert (tmp_path / "logs" / "startup" / "sessions.jsonl").read_text() == sessions
        assert first.proc.poll() is None

        # the same bot in another directory is another bot
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        other = subprocess.run(paper("--max-cycles", "1"), capture_output=True, text=True, cwd=elsewhere,
                               env=paper_env(replay.url), timeout=120)
        assert other.returncode == 0, other.stdout[-3000:] + other.stderr[-3000:]

        # a run killed outright leaves no lock behind: the next run of the bot starts
        first.proc.kill()
        first.proc.wait(timeout=30)
        again = subprocess.run(paper("--max-cycles", "1"), capture_output=True, text=True, cwd=tmp_path,
                               env=paper_env(replay.url), timeout=120)
        assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
        assert "Reached max_cycles (1). Stopping." in again.stdout
    finally:
        first.close()


# ---------------------------------------------------------------- stops from the first moment


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads signal dispositions from /proc")
@pytest.mark.parametrize(
    "sig, after",
    [(signal.SIGTERM, 0.0), (signal.SIGINT, 0.0), (signal.SIGTERM, 0.3), (signal.SIGTERM, 0.6),
     (signal.SIGTERM, "engine")],
    ids=["SIGTERM-at-once", "SIGINT-at-once", "SIGTERM-0.3s", "SIGTERM-0.6s", "SIGTERM-engine-built"],
)
def test_a_stop_in_the_first_moments_is_clean(replay, tmp_path, sig, after):
    """SIGTERM or Ctrl-C while the command loads, checks or starts its run: status 0, no traceback."""
    run = Run(tmp_path, replay.url, paper())
    try:
        # the earliest moment the command can know of a signal at all: its handler is in place
        run.wait_until(lambda: catches(run.proc.pid, signal.SIGTERM), "SIGTERM handler")
        if after == "engine":
            run.wait_until(lambda: "Started session: " in run.console(), "a built engine")
        else:
            time.sleep(max(0.0, run.started + after - time.monotonic()))
        run.proc.send_signal(sig)
        status = run.proc.wait(timeout=60)
    finally:
        run.close()
    console = run.console()
    assert status == 0, console[-3000:]
    assert "Traceback" not in console
    if after == "engine":
        # the engine stopped as at any later moment: session ended, account saved
        assert "Session ended: " in console
        (saved,) = (tmp_path / "user_data" / "accounts").glob("*-startup.json")
        assert json.loads(saved.read_text())["cash"] > 0
    else:
        assert "Paper trading stopped by user." in console or "Session ended: " in console


# ---------------------------------------------------------------- a bot's books are kept


def test_a_capital_given_to_a_bot_with_books_is_said_not_to_apply(replay, tmp_path):
    first = subprocess.run(paper("--max-cycles", "1", "--capital", "5000", bot="kept"), capture_output=True,
                           text=True, cwd=tmp_path, env=paper_env(replay.url), timeout=120)
    assert first.returncode == 0, first.stdout[-3000:] + first.stderr[-3000:]
    assert "[INFO] Reset paper account for " in first.stdout and "cash=5,000" in first.stdout
    assert "keeps its books" not in first.stdout  # a new bot takes the capital

    again = subprocess.run(paper("--max-cycles", "1", "--capital", "7000", bot="kept"), capture_output=True,
                           text=True, cwd=tmp_path, env=paper_env(replay.url), timeout=120)
    assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
    cash = json.loads(next((tmp_path / "user_data" / "accounts").glob("*-kept.json")).read_text())["cash"]
    lines = [line for line in again.stdout.splitlines() if "keeps its books" in line]
    assert lines == [f"💼 Bot 'kept' keeps its books: cash {cash:,.2f} PKR (a starting cash of 7,000.00 PKR "
                     "applies to a new bot only)"]


# ---------------------------------------------------------------- stops after main()

# A thread that holds the interpreter's shutdown up once main() has returned, as a thread of a
# library still finishing its work would.
HOLD_SHUTDOWN = """
import threading, time

def _hold():
    threading.main_thread().join()
    print("shutting down", flush=True)
    time.sleep(3600)

threading.Thread(target=_hold, name="hold-shutdown").start()
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_a_stop_during_shutdown_stops_the_command(replay, tmp_path, sig):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(HOLD_SHUTDOWN)
    env = {**paper_env(replay.url), "PYTHONPATH": os.pathsep.join(filter(None, [str(site),
                                                                                  os.environ.get("PYTHONPATH")]))}
    run = Run(tmp_path, replay.url, paper("--max-cycles", "1"), env=env)
    try:
        run.wait_until(lambda: "shutting down" in run.console(), "the shutdown", timeout=120)
        assert "Reached max_cycles (1). Stopping." in run.console()
        run.proc.send_signal(sig)
        run.proc.wait(timeout=30)  # the default handling is back: the stop is not swallowed
    finally:
        run.close()
