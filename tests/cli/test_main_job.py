"""The main job (scripts/main.sh) stopped by a signal, its settings refused, and the result script
(scripts/run_result.py) on ledgers that are missing, damaged or large.

The main job runs as a subprocess, as a user starts it, with its records in a folder of the test's own.
"""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from support.terminal import OnTerminal

ROOT = Path(__file__).resolve().parents[2]
MAIN = ROOT / "scripts" / "main.sh"
RUN_RESULT = ROOT / "scripts" / "run_result.py"


def main_job_env(workdir, cycles):
    env = {**os.environ, "TALVEX_MAIN_DIR": str(workdir), "TALVEX_MAIN_CYCLES": str(cycles),
           "TALVEX_VENV": str(Path(sys.executable).parent.parent)}
    for name in ("TALVEX_BACKEND_URL", "TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    return env


def descendants(pid):
    """The process ids below `pid` (Linux /proc)."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def start_job(run, cycles, out):
    """The main job in the background, its console in the file `out`."""
    with open(out, "wb") as sink:
        return subprocess.Popen(["bash", str(MAIN)], env=main_job_env(run, cycles), stdout=sink,
                                stderr=subprocess.STDOUT)


def wait_for_console(job, out, text="Waiting for ticks and bar close events"):
    deadline = time.monotonic() + 120
    while text not in out.read_text(errors="replace"):
        assert job.poll() is None, out.read_text(errors="replace")[-3000:]
        assert time.monotonic() < deadline, out.read_text(errors="replace")[-3000:]
        time.sleep(0.05)


def end_job(job):
    """Kill what is left of a job a failed test leaves running."""
    if job.poll() is None:
        for pid in descendants(job.pid):
            os.kill(pid, signal.SIGKILL)
        job.kill()
        job.wait(timeout=30)


# ---------------------------------------------------------------- stops


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="follows the job's processes in /proc")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_of_the_main_job_stops_its_bot_and_the_replay(tmp_path, sig):
    run = tmp_path / "run"
    out = tmp_path / "console.txt"
    job = start_job(run, 500, out)
    try:
        wait_for_console(job, out)
        processes = descendants(job.pid)
        names = [command_line(pid) for pid in processes]
        assert any("talvex-paper" in name for name in names) and any("tools.market_replay" in name for name in names)

        job.send_signal(sig)
        status = job.wait(timeout=60)
    finally:
        end_job(job)
    console = out.read_text(errors="replace")
    assert status == 128 + sig, console[-3000:]
    # the bot stopped as on Ctrl-C: the engine stopped, the session ended, the books saved
    assert "Trading session stopped" in console and "Session ended: " in console, console[-3000:]
    assert "Traceback" not in console
    assert "Result (from the ledger" not in console
    # no process of the job outlives it
    assert [command_line(pid) for pid in processes if alive(pid)] == []

    # the bot's lock went with it: the next run of the job starts and runs to its end
    again = subprocess.run(["bash", str(MAIN)], env=main_job_env(run, 1), capture_output=True, text=True,
                           timeout=240)
    assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
    assert "Reached max_cycles (1). Stopping." in again.stdout


def books_of(run):
    """(fills, cash) as the bot's ledger holds them."""
    con = sqlite3.connect(f"file:{run / 'user_data' / 'portfolios' / 'main-paper.db'}?mode=ro", uri=True)
    try:
        (fills,) = con.execute("SELECT COUNT(*) FROM trades").fetchone()
        (cash,) = con.execute("SELECT cash FROM account WHERE id = 1").fetchone()
    finally:
        con.close()
    return fills, cash


def system_records(run):
    path = run / "logs" / "streams" / "main-paper" / "system.jsonl"
    return [json.loads(line)["context"] for line in path.read_text().splitlines()]


def replay_url(console):
    return re.search(r"^Local market replay at (http://\S+) ", console, re.M).group(1)


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="follows the job's processes in /proc")
def test_a_second_job_in_the_folder_is_refused_and_leaves_the_running_one_alone(tmp_path):
    run = tmp_path / "run"
    out = tmp_path / "first.txt"
    first = start_job(run, 20, out)
    try:
        wait_for_console(first, out)
        second = subprocess.run(["bash", str(MAIN)], env=main_job_env(run, 20), capture_output=True, text=True,
                                timeout=120)
        running = first.poll() is None
        status = first.wait(timeout=120)
    finally:
        end_job(first)
    console = out.read_text(errors="replace")
    assert running, "the first job ended before the second was refused"

    # the second job says why, and shows nothing of the first job's run as its own
    assert second.returncode == 1, second.stdout[-3000:] + second.stderr[-3000:]
    assert "talvex-paper: error: Bot 'main-paper' is already running in this directory" in second.stderr
    assert second.stderr.splitlines()[-1] == (
        "error: the bot main-paper did not run in this job (talvex-paper said why above); no result")
    assert "Run records" not in second.stdout and "Result (from the ledger" not in second.stdout

    # the first job keeps its replay log and ends with its own, right result
    assert status == 0, console[-3000:]
    assert (run / "replay.log").read_text().splitlines()[0] == replay_url(console)
    assert sorted(p.name for p in run.glob("replay.log*")) == ["replay.log"]
    records = system_records(run)
    (evaluations,) = [r for r in records if r["event"] == "strategy_evaluations"]
    fills, cash = books_of(run)
    result = console[console.index("Result (from the ledger"):].splitlines()
    assert f"  Evaluations:    {evaluations['evaluations']}, {evaluations['failed']} failed" in result
    assert f"  Fills:          {fills}" in result and f"  Cash:           {cash:,.2f} PKR" in result


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="follows the job's processes in /proc")
def test_a_hang_up_of_the_jobs_terminal_keeps_the_runs_closing_records(tmp_path):
    """The main job on a terminal that is closed mid-run: the bot stops as on Ctrl-C although every
    write to its console now fails, and its closing records reach the paper log."""
    run = tmp_path / "run"
    with OnTerminal(["bash", MAIN], env=main_job_env(run, 500)) as term:
        term.wait_for("✅ [strategy_bar_close]", timeout=120)
        processes = descendants(term.proc.pid)
        term.hang_up()
        status = term.proc.wait(timeout=60)
    assert status == 128 + signal.SIGHUP
    assert [command_line(pid) for pid in processes if alive(pid)] == []
    events = [r["event"] for r in system_records(run)]
    assert events[-2:] == ["strategy_evaluations", "bot_stopped"], events
    fills, cash = books_of(run)
    (account,) = (run / "user_data" / "accounts").glob("*-main-paper.json")
    assert json.loads(account.read_text())["cash"] == cash and fills


@pytest.mark.parametrize("cycles", ["-3", "abc", "0", "00", "1.5", " 2", "2 3"])
def test_a_bad_cycle_count_is_refused_before_the_replay_starts(tmp_path, cycles):
    run = tmp_path / "run"
    done = subprocess.run(["bash", str(MAIN)], env=main_job_env(run, cycles), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [
        f"error: TALVEX_MAIN_CYCLES must be a whole number of cycles from 1, got '{cycles}'"]
    assert not run.exists()


# ---------------------------------------------------------------- run_result.py


def run_result(*args):
    return subprocess.run([sys.executable, str(RUN_RESULT), *map(str, args)], capture_output=True, text=True,
                          timeout=60)


def make_ledger(path, stamps):
    from talvex.trader_core.portfolio.service import PortfolioService

    path.parent.mkdir(parents=True, exist_ok=True)
    books = PortfolioService(db_url=f"sqlite:///{path}", bot_id="result")
    for n, ts in enumerate(stamps):
        books.record_trade(ts=ts, symbol="OGDC", side="BUY" if n % 2 == 0 else "SELL", quantity=10, price=230.0)
    books.close()


def test_the_newest_fill_time_and_trade_of_a_ledger(tmp_path):
    ledger = tmp_path / "books.db"
    base = datetime(2026, 12, 18, 9, 30, tzinfo=timezone.utc)
    # booked out of time order: the newest fill is not the last trade booked
    stamps = [base + timedelta(minutes=m) for m in (3, 9, 1, 5)]
    make_ledger(ledger, stamps)
    newest = run_result(ledger, "--last-fill-time")
    assert (newest.returncode, newest.stdout, newest.stderr) == (0, f"{max(stamps).isoformat()}\n", "")
    last = run_result(ledger, "--last-trade")
    assert (last.returncode, last.stdout) == (0, "4\n")

    empty = tmp_path / "empty.db"
    make_ledger(empty, [])
    assert run_result(empty, "--last-fill-time").stdout == "\n"
    assert run_result(empty, "--last-trade").stdout == "0\n"
    result = run_result(empty)
    assert result.returncode == 0 and "  Fills:          0" in result.stdout.splitlines()


def test_a_bot_before_its_first_run_has_no_fill_yet(tmp_path):
    """main.sh asks before the bot's first run, when no ledger exists."""
    missing = tmp_path / "user_data" / "portfolios" / "main-paper.db"
    assert (run_result(missing, "--last-fill-time").stdout, run_result(missing, "--last-trade").stdout) == ("\n", "0\n")
    assert not missing.exists() and not missing.parent.exists()


@pytest.mark.parametrize(
    "setup, args, line",
    [
        ("none", [], "run_result.py: error: no ledger at '{ledger}': no run of the bot has booked anything there"),
        ("garbage", [], "run_result.py: error: '{ledger}' holds no ledger that can be read (no account in it)"),
        ("garbage", ["--last-fill-time"], "run_result.py: error: '{ledger}' is not a readable ledger: "
                                          "file is not a database"),
        ("folder", ["--last-trade"], "run_result.py: error: '{ledger}' is not a ledger file"),
        ("ledger", ["--marks", "{tmp}/missing-metrics.csv"],
         "run_result.py: error: argument --marks: cannot read the metrics CSV '{tmp}/missing-metrics.csv': "
         "[Errno 2] No such file or directory: '{tmp}/missing-metrics.csv'"),
        ("ledger", ["--system-log", "{tmp}"],
         "run_result.py: error: argument --system-log: cannot read the system log '{tmp}': "
         "[Errno 21] Is a directory: '{tmp}'"),
        ("ledger", ["--system-log", "{tmp}/system.jsonl", "--system-log-from", "-5"],
         "run_result.py: error: argument --system-log-from: a byte offset cannot be negative, got -5"),
    ],
    ids=["ledger-missing", "ledger-garbage", "fill-time-garbage", "last-trade-folder", "marks-missing",
         "system-log-folder", "system-log-from-negative"],
)
def test_what_cannot_be_answered_is_one_error_line(tmp_path, setup, args, line):
    ledger = tmp_path / "books.db"
    if setup == "garbage":
        ledger.write_bytes(b"not a ledger\n" * 100)
    elif setup == "folder":
        ledger.mkdir()
    elif setup == "ledger":
        make_ledger(ledger, [datetime(2026, 12, 18, 9, 30, tzinfo=timezone.utc)])
    done = run_result(ledger, *(a.format(tmp=tmp_path) for a in args))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [line.format(ledger=ledger, tmp=tmp_path)]

