"""talvex-paper with a strategy that fails: the run counts its evaluations and failures, shows a fault's
traceback once, ends with the count and the first error, and fails when every evaluation failed.

Each run is the installed console script against the local market replay (compressed time, one-minute
bars, a few cycles). The failing strategies are registered as templates when the interpreter starts (a
`sitecustomize` module on PYTHONPATH), the way a user adds a template before the command reads the registry.
The main job's result (scripts/run_result.py) is read from the same run's records.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from support.market_replay import paper_env, running_replay

TOKEN = "errors-test-token"
PAPER = Path(sys.executable).parent / "talvex-paper"
RUN_RESULT = Path(__file__).resolve().parents[2] / "scripts" / "run_result.py"

TEMPLATES = '''
from talvex.planfinder import register_strategy
from talvex.trader_core.strategies.base import BaseStrategy


class Broken(BaseStrategy):
    def on_data(self, data):
        raise RuntimeError("indicator broke")


class PartlyBroken(BaseStrategy):
    def generate_signals(self, frame):
        return frame.assign(signal=0)

    def on_data(self, data):
        if "HUBC" in data:
            raise KeyError("HUBC")
        super().on_data(data)


register_strategy("broken", Broken)
register_strategy("partly_broken", PartlyBroken)
'''


@pytest.fixture(scope="module")
def replay():
    with running_replay(speed=600, seed=7, token=TOKEN, market="open") as replay:
        yield replay


def paper_run(workdir, url, strategy):
    """(exit status, standard output, standard error) of a three-cycle talvex-paper run of `strategy`."""
    site = workdir / "site"
    site.mkdir(parents=True)
    (site / "sitecustomize.py").write_text(TEMPLATES, encoding="utf-8")
    env = {**paper_env(url), "PYTHONPATH": os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))}
    done = subprocess.run([str(PAPER), "--strategy", strategy, "--symbols", "OGDC HUBC PPL", "--token", TOKEN,
                           "--cycle-minutes", "1", "--max-cycles", "3", "--bot-id", strategy],
                          cwd=workdir, env=env, capture_output=True, text=True, timeout=180)
    assert "Reached max_cycles (3). Stopping." in done.stdout, done.stdout[-3000:] + done.stderr[-3000:]
    return done.returncode, done.stdout, done.stderr


def evaluations_of(out, symbol=r"\w+"):
    """The strategy runs the console shows: each bar close, and the first run on seeded bars."""
    return len(re.findall(rf"^(📊 Bar closed: {symbol} |  📊 {symbol}: \d+ bar\(s\) available$)", out, re.M))


def run_result(workdir, bot):
    done = subprocess.run([sys.executable, str(RUN_RESULT), str(workdir / "user_data" / "portfolios" / f"{bot}.db"),
                           "--system-log", str(workdir / "logs" / "streams" / bot / "system.jsonl")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_strategy_that_fails_on_every_bar_fails_the_run(tmp_path, replay):
    status, out, err = paper_run(tmp_path, replay.url, "broken")
    evaluations = evaluations_of(out)
    assert evaluations >= 3
    errors = re.findall(r"^Strategy execution error for (\w+): indicator broke$", out, re.M)
    assert len(errors) == evaluations
    # one traceback, after the first failure; every repeat is its line alone
    assert (out + err).count("Traceback (most recent call last):") == 1
    lines = out.splitlines()
    first = lines.index(f"Strategy execution error for {errors[0]}: indicator broke")
    assert lines[first + 1] == "Traceback (most recent call last):"
    assert 'raise RuntimeError("indicator broke")' in out and "RuntimeError: indicator broke" in out

    result = (f"Strategy evaluations: {evaluations}, {evaluations} failed "
              f"(first error: Strategy execution error for {errors[0]}: indicator broke)")
    assert result in lines
    assert status == 1
    assert err.splitlines()[-1] == (
        f"Paper trading failed: the strategy failed on every evaluation ({evaluations} of {evaluations})")

    # the main job's result block reads the same count from the run's records
    block = run_result(tmp_path, "broken")
    assert block[1] == f"  Evaluations:    {result.split(': ', 1)[1]}"
    assert block[2] == "  Fills:          0"


def test_a_strategy_that_fails_on_some_bars_reports_the_count_and_succeeds(tmp_path, replay):
    status, out, err = paper_run(tmp_path, replay.url, "partly_broken")
    evaluations, failed = evaluations_of(out), evaluations_of(out, "HUBC")
    assert failed >= 1 and evaluations > failed
    assert re.findall(r"^Strategy execution error for .*$", out, re.M) == [
        "Strategy execution error for HUBC: 'HUBC'"] * failed
    assert out.count("Traceback (most recent call last):") == 1 and "Traceback" not in err
    result = f"{evaluations}, {failed} failed (first error: Strategy execution error for HUBC: 'HUBC')"
    assert f"Strategy evaluations: {result}" in out.splitlines()
    assert status == 0, err
    assert "Paper trading failed" not in err
    assert run_result(tmp_path, "partly_broken")[1] == f"  Evaluations:    {result}"
