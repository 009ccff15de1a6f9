"""README.md runs as written: every code block, against the local market replay.

The blocks are read from the README itself. The replay is started here (no token, so the
README's "any-text" token is accepted; fast compressed time so the paper runs end soon),
the README's `export` block is run with the URL the replay printed, and every other block
runs in that environment from a working directory of its own that has the repository's
`.venv` and `tools` beside it, as a user's shell at the repository root has.
"""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from support.market_replay import running_replay

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_URL = "http://127.0.0.1:40123"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def readme_blocks():
    return [(kind, code) for kind, code in BLOCK.findall((ROOT / "README.md").read_text(encoding="utf-8"))
            if kind != "text"]  # text blocks show output, they are not run


def kind_of(lang, code):
    """How a block is run: the README holds these kinds and no other."""
    if lang == "bash" and "scripts/test.sh" in code:
        return "quick-start"
    if lang == "bash" and code.startswith(".venv/bin/python -m tools.market_replay"):
        return "replay"
    if lang == "bash" and code.startswith("export "):
        return "environment"
    if lang == "bash" and code.startswith(".venv/bin/talvex-paper"):
        return "paper"
    if lang == "python":
        return "python"
    raise AssertionError(f"a README block that no test runs:\n{code}")


BLOCKS = readme_blocks()


def block_id(block):
    lang, code = block
    return f"{kind_of(lang, code)}:{code.splitlines()[0][:40]}"


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    work = tmp_path_factory.mktemp("readme")
    (work / ".venv").symlink_to(Path(sys.prefix), target_is_directory=True)
    (work / "tools").symlink_to(ROOT / "tools", target_is_directory=True)
    return work


@pytest.fixture(scope="module")
def readme_env(workdir):
    """The environment of a shell that ran the README's `export` block against a running replay."""
    (exports,) = [code for lang, code in BLOCKS if kind_of(lang, code) == "environment"]
    assert exports.count(EXAMPLE_URL) == 2  # the README's example of the URL the replay prints
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("TALVEX_", "PSX_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with running_replay(speed=900, seed=7, token=None, market="open") as replay:
        script = exports.replace(EXAMPLE_URL, replay.url) + "\nenv -0\n"
        done = subprocess.run(["bash", "-c", script], env=base, capture_output=True, timeout=30, check=True)
        env = dict(item.split("=", 1) for item in done.stdout.decode().split("\0") if "=" in item)
        assert env["TALVEX_BACKEND_URL"] == replay.url == env["PSX_TERMINAL_BASE_URL"]
        env["PYTHONUNBUFFERED"] = "1"
        yield env


def check_writes_are_ignored(workdir):
    """What the blocks wrote lies in places the repository's .gitignore covers."""
    ignored = {line.strip().strip("/") for line in (ROOT / ".gitignore").read_text().splitlines()}
    written = {p.name for p in workdir.iterdir()} - {".venv", "tools"}
    assert written <= ignored, f"examples wrote {sorted(written - ignored)} outside the ignored places"


def run(args, env, cwd, timeout=120):
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, encoding="utf-8",
                          timeout=timeout)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def test_the_readme_holds_the_blocks_these_tests_run():
    kinds = [kind_of(lang, code) for lang, code in BLOCKS]
    assert {"quick-start", "replay", "environment", "paper", "python"} <= set(kinds)
    (quick,) = [code for lang, code in BLOCKS if kind_of(lang, code) == "quick-start"]
    # The quick start's two commands are run by the suite itself (scripts/test.sh) and by the
    # main job's test in tests/cli/test_dryrun.py (scripts/main.sh).
    assert [line.split("#")[0].strip() for line in quick.splitlines()] == ["bash scripts/test.sh",
                                                                           "bash scripts/main.sh"]
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "120 past bars" not in text and "get_metrics())" not in text


@pytest.mark.parametrize("block", [b for b in BLOCKS if kind_of(*b) in ("replay", "paper", "python")], ids=block_id)
def test_readme_block_runs_as_written(block, readme_env, workdir, tmp_path):
    lang, code = block
    kind = kind_of(lang, code)
    if kind == "replay":
        # Serves until Ctrl-C, after printing its base URL.
        proc = subprocess.Popen(["bash", "-c", code], cwd=workdir, env=readme_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            assert re.fullmatch(r"http://127\.0\.0\.1:\d+\n", proc.stdout.readline())
        finally:
            os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the whole foreground group
            assert proc.wait(timeout=15) == 0, proc.stderr.read()
        return
    if kind == "paper":
        run(["bash", "-c", code], readme_env, workdir)  # ends by itself after its 10 cycles
        assert (workdir / "user_data" / "portfolios" / "my-bot.db").exists()
        check_writes_are_ignored(workdir)
        return
    source = tmp_path / "example.py"
    source.write_text(code, encoding="utf-8")
    out = run([sys.executable, str(source)], readme_env, workdir)
    if "Trader(" in code:
        # The paper run announced its dashboard and the result came from its ledger.
        assert re.search(r"^📊 Dashboard: http://127\.0\.0\.1:(?!0/)\d+/$", out, re.MULTILINE)
        assert re.search(r"^\d+ fills, realized -?[\d.]+ cash [\d.]+ equity [\d.]+$", out, re.MULTILINE)
    elif "BacktestEngine(" in code:
        final = out.strip().splitlines()[-1].split()
        assert len(final) == 3
        if "csv_path" in code:
            assert final[0] == "60"  # every row of the file was a bar
        else:
            assert float(final[0]) > 0 and "100 " in out  # the progress reached 100 %
    check_writes_are_ignored(workdir)


def _result_block(text):
    """The lines of a main-job result, from its "Result (from the ledger ...)" line on."""
    start = text.index("Result (from the ledger ")
    lines = []
    for line in text[start:].splitlines()[1:]:
        if not line.startswith("  "):
            break
        lines.append(line)
    return lines


def _figures(lines):
    """label -> text of each "  Label:   value" line, and the open positions' symbols."""
    fields = {}
    symbols = []
    for line in lines:
        if line.startswith("    "):
            symbols.append(line.split()[0])
        else:
            label, _, value = line.strip().partition(":")
            fields[label] = value.strip()
    return fields, symbols


def _amount(text):
    return float(text.split()[0].replace(",", ""))


def test_main_job_prints_the_result_the_readme_shows(tmp_path):
    """`bash scripts/main.sh` from a fresh records directory prints the result the README shows.

    The replay's compressed clock runs against the wall clock, so which ticks fall in which bar
    depends on when the bot connects: the figures move a little from run to run. What the README
    shows must be what the command prints: the same lines, the same evaluations, fills and money
    of the same run size."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    (shown,) = [code for lang, code in BLOCK.findall(readme) if lang == "text" and "Result (from the ledger" in code]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TALVEX_", "PSX_"))}
    env.update(TALVEX_MAIN_DIR=str(tmp_path / "run"), TALVEX_VENV=sys.prefix)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "main.sh")], capture_output=True, text=True,
                          encoding="utf-8", timeout=300, env=env)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    want, want_symbols = _figures(_result_block(shown))
    got, got_symbols = _figures(_result_block(done.stdout))
    assert list(got) == list(want), done.stdout[-2000:]
    assert got["Evaluations"] == want["Evaluations"]
    assert 0.6 * int(want["Fills"]) <= int(got["Fills"]) <= 1.4 * int(want["Fills"]), (got, want)
    assert abs(_amount(got["Fees"]) - _amount(want["Fees"])) <= 0.4 * _amount(want["Fees"]), (got, want)
    assert abs(_amount(got["Realized P&L"]) - _amount(want["Realized P&L"])) <= \
        0.6 * abs(_amount(want["Realized P&L"])), (got, want)
    # the cash depends on how many positions are open at the end; the equity does not
    assert abs(_amount(got["Equity"]) - _amount(want["Equity"])) <= 0.01 * _amount(want["Equity"]), (got, want)
    assert int(got["Open positions"]) == len(got_symbols) and set(got_symbols) <= {"OGDC", "HUBC", "PPL"}
    assert int(want["Open positions"]) == len(want_symbols)
