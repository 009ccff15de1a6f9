"""Dashboard page in headless Chromium: live updates reach the DOM without a reload, and the
figures of a paper run are its books."""

import contextlib
import re
import shutil
import threading
from datetime import datetime, timezone

import pytest

from talvex.dashboard.runtime import DashboardHandle

webdriver = pytest.importorskip("selenium.webdriver")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER),
                                reason="Chromium or chromedriver is not installed (scripts/test.sh installs them)")


@pytest.fixture
def browser():
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()


def text_of(driver, css):
    return driver.find_element("css selector", css).text


def wait_for(driver, predicate, timeout=10):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: predicate(d))


def test_page_follows_published_reports_live(tmp_path, browser):
    handle = DashboardHandle(bot_id="demo-bot", symbols=["OGDC", "HBL"], port=0, log_dir=tmp_path,
                             ledger_path=tmp_path / "no-ledger.db")
    handle.start(auto_open=False)
    try:
        browser.get(handle.url)
        wait_for(browser, lambda d: text_of(d, "#bot-id") == "demo-bot")
        assert text_of(browser, "#status") == "waiting"
        # Nothing gave a figure yet: each shows that it is missing.
        assert {text_of(browser, f"#{k}") for k in ("equity", "cash", "positions-value", "pnl", "return")} == {"\u2013"}
        assert "No open positions." in text_of(browser, "#positions-empty")
        version = browser.execute_script("return document.body.dataset.version")

        handle.publish({
            "type": "cycle_report", "bot_id": "demo-bot", "timestamp": "2024-01-02T10:15:00+05:00", "status": "ok",
            "equity": 1_001_350.0, "cash": 899_850.0, "positions_value": 101_500.0, "initial_cash": 1_000_000.0,
            "metrics": {"total_return_pct": 0.135, "cumulative_pnl": 1_350.0},
            "positions": [{"symbol": "OGDC", "qty": 1000, "avg_cost": 100.15, "market_price": 101.5,
                           "market_value": 101_500.0, "unrealized_pnl": 1_350.0}],
            "trades": [{"timestamp": "2024-01-02T10:00:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": 1000,
                        "price": 100.0, "pnl_realized": 0.0}],
            "prices": {"OGDC": 101.5}, "batches": [], "total_fees": 150.0, "avg_slippage_bps": 0.0})
        wait_for(browser, lambda d: text_of(d, "#equity") == "1,001,350.00")
        # Updated in place: the page was not reloaded.
        assert browser.execute_script("return document.body.dataset.version") != version
        assert text_of(browser, "#cash") == "899,850.00"
        assert text_of(browser, "#pnl") == "+1,350.00"
        assert text_of(browser, "#status") == "running"
        assert text_of(browser, "#last-cycle") == "02/01/2024, 10:15:00"
        rows = browser.find_elements("css selector", "#positions tbody tr")
        assert [r.text.split()[:3] for r in rows] == [["OGDC", "1,000", "100.15"]]
        trades = browser.find_elements("css selector", "#trades tbody tr")
        assert len(trades) == 1 and "BUY" in trades[0].text and "OGDC" in trades[0].text

        # A revaluation from the engine's worker thread moves the marks and the curve.
        worker = threading.Thread(target=handle.publish, args=({
            "type": "revaluation", "timestamp": "2024-01-02T10:16:00+05:00", "bot_id": "demo-bot",
            "equity": 1_002_000.0, "cash": 899_850.0, "positions_value": 102_150.0,
            "positions": [{"symbol": "OGDC", "qty": 1000, "avg_cost": 100.15, "market_price": 102.15,
                           "market_value": 102_150.0, "unrealized_pnl": 2_000.0}],
            "equity_curve": [], "metrics": {"total_return_pct": 0.2, "session_return_pct": 0.2,
                                            "cumulative_return_pct": 0.2, "unrealized_pnl": 2_000.0,
                                            "realized_pnl": 0.0, "exposure_pct": 10.2}},))
        worker.start()
        worker.join()
        wait_for(browser, lambda d: text_of(d, "#equity") == "1,002,000.00")
        assert "102.15" in browser.find_elements("css selector", "#positions tbody tr")[0].text
        assert text_of(browser, "#return") == "+0.20 %"
        assert browser.execute_script("return document.getElementById('chart-empty').classList.contains('hidden')")
        handle.publish({"type": "error", "message": "Backend unreachable"})
        wait_for(browser, lambda d: "Backend unreachable" in text_of(d, "#last-error"))
    finally:
        handle.close()


RUN_SCRIPT = '''
import os
import sys

from talvex.strategy import Strategy
from talvex.trader import Trader


class Steps(Strategy):
    """Once the file "go" exists: per symbol BUY, BUY, SELL, BUY of 100 shares at
    successive bar closes; then it holds."""

    plan = ("BUY", "BUY", "SELL", "BUY")
    done = {}

    def on_data(self, data):
        if not os.path.exists("go"):
            return
        for symbol in data:
            step = self.done.get(symbol, 0)
            if step < len(self.plan):
                (self.buy if self.plan[step] == "BUY" else self.sell)(symbol, 100)
                self.done[symbol] = step + 1


trader = Trader(Steps, ["OGDC", "HUBC"], cycle_minutes=1, bot_id="stream-dash")
# One revaluation at the start and none after: what the page shows of a fill comes from the books.
trader.run_dryrun(api_token=sys.argv[1], dashboard=True, dashboard_port=0, dashboard_auto_open=False,
                  revaluation_interval=3600)
'''

# One read of the page as it stands (the page redraws at every update).
READ_PAGE = """
const fig = (id) => { const el = document.getElementById(id); return [el.textContent, el.dataset.value || ""]; };
return {
  bot: document.getElementById("bot-id").textContent,
  status: document.getElementById("status").textContent,
  last_cycle: document.getElementById("last-cycle").textContent,
  equity: fig("equity"), cash: fig("cash"), positions_value: fig("positions-value"), pnl: fig("pnl"),
  return_pct: fig("return"),
  positions: [...document.querySelectorAll("#positions tbody tr")].map(
    (tr) => [tr.dataset.symbol, Number(tr.dataset.qty), Number(tr.dataset.mark)]),
  trades: [...document.querySelectorAll("#trades tbody tr")].map((tr) => Number(tr.dataset.id)),
};
"""


def signed(v, suffix=""):
    return ("+" if v > 0 else "") + f"{v:,.2f}" + suffix


def not_the_books(page, ledger):
    """What the page shows that is not the ledger's books ([] when it shows them all)."""
    from talvex.trader_core.portfolio.service import LedgerReader

    if page["status"] == "restored":
        return ["an earlier session shown as restored"]
    values = {k: float(page[k][1]) for k in ("equity", "cash", "positions_value", "pnl", "return_pct") if page[k][1]}
    if len(values) < 5:
        return [f"figures missing: {page}"]
    problems = [f"{k} shows {page[k][0]!r} for {v!r}" for k, v in values.items()
                if page[k][0] != (signed(v, " %" if k == "return_pct" else "") if k in ("pnl", "return_pct")
                                  else f"{v:,.2f}")]
    if abs(values["cash"] + values["positions_value"] - values["equity"]) > 1e-6:
        problems.append(f"cash + positions value != equity: {values}")
    reader = LedgerReader(ledger)
    try:
        initial, books = reader.summary({symbol: mark for symbol, _, mark in page["positions"]})
        newest = [t["id"] for t in reader.trades(25)]
    finally:
        reader.close()
    if abs(values["cash"] - books.cash) > 1e-6:
        problems.append(f"cash {values['cash']!r}, ledger {books.cash!r}")
    held = [(p["symbol"], p["qty"]) for p in books.positions]
    if [(symbol, qty) for symbol, qty, _ in page["positions"]] != held:
        problems.append(f"positions {page['positions']}, ledger {held}")
    if abs(values["equity"] - books.equity) > 1e-6:
        problems.append(f"equity {values['equity']!r}, ledger {books.equity!r} at the page's marks")
    if abs(values["pnl"] - (values["equity"] - initial)) > 1e-6:
        problems.append(f"P&L {values['pnl']!r} is not equity less the initial {initial!r}")
    if abs(values["return_pct"] - values["pnl"] / initial * 100) > 1e-9:
        problems.append(f"return {values['return_pct']!r} is not the P&L's share of {initial!r}")
    if page["trades"] != newest:
        problems.append(f"trades {page['trades']}, ledger {newest}")
    return problems


def wait_for_the_books(driver, ledger, timeout=20):
    """The page once it shows the ledger's books; fails with what it showed otherwise."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        page = driver.execute_script(READ_PAGE)
        problems = not_the_books(page, ledger)
        if not problems or time.monotonic() > deadline:
            assert problems == [], page
            return page
        time.sleep(0.2)


def cash_after(ledger, trade_id):
    import sqlite3

    con = sqlite3.connect(f"file:{ledger}?mode=rw", uri=True)
    try:
        return con.execute("SELECT cash_after FROM trades WHERE id = ?", (trade_id,)).fetchone()[0]
    finally:
        con.close()


def follow_fills(driver, ledger, count, timeout=60):
    """Read the page while the run books fills until the ledger holds ``count``
    trades: every read is one moment of the books (its cash is the cash after its
    newest trade, and cash + positions value = equity)."""
    import time

    from talvex.trader_core.portfolio.service import LedgerReader

    reader = LedgerReader(ledger)
    deadline = time.monotonic() + timeout
    try:
        while len(reader.trades(None)) < count:
            assert time.monotonic() < deadline, f"the run booked {len(reader.trades(None))} of {count} fills"
            page = driver.execute_script(READ_PAGE)
            if page["trades"] and page["cash"][1]:
                cash, pv, equity = (float(page[k][1]) for k in ("cash", "positions_value", "equity"))
                assert cash == pytest.approx(cash_after(ledger, page["trades"][0]), abs=1e-6), page
                assert cash + pv == pytest.approx(equity, abs=1e-6), page
            time.sleep(0.1)
    finally:
        reader.close()


def api_state(url):
    import json
    import urllib.request

    with urllib.request.urlopen(url + "api/state", timeout=5) as r:
        return json.load(r)


def cycles_run_on(driver, timeout=30):
    """The page says "running" and its last cycle's time moves on while the run cycles."""
    wait_for(driver, lambda d: text_of(d, "#status") == "running" and text_of(d, "#last-cycle") != "never",
             timeout=timeout)
    seen = text_of(driver, "#last-cycle")
    wait_for(driver, lambda d: text_of(d, "#last-cycle") not in (seen, "never"), timeout=timeout)
    assert text_of(driver, "#status") == "running"


def curve_of(url):
    """The equity curve /api/state gives, each point's time parsed (all must be UTC)."""
    from datetime import timedelta

    curve = api_state(url)["equity_history"]
    times = [datetime.fromisoformat(p["timestamp"]) for p in curve]
    assert {t.utcoffset() for t in times} <= {timedelta(0)}, curve
    return [(t, p["cash"]) for t, p in zip(times, curve)]


@contextlib.contextmanager
def paper_run(script, token, cwd, env, lines=None):
    """A paper run in a process of its own; yields the dashboard address it
    printed, and stops the run (SIGTERM) on leaving."""
    import queue
    import re
    import signal
    import subprocess
    import sys
    import time

    proc = subprocess.Popen([sys.executable, str(script), token], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, encoding="utf-8")
    queued: "queue.Queue[str]" = queue.Queue()

    def read():
        for line in proc.stdout:
            queued.put(line)
            if lines is not None:
                lines.append(line)

    threading.Thread(target=read, daemon=True).start()
    try:
        deadline = time.monotonic() + 30
        while True:
            line = queued.get(timeout=max(0.1, deadline - time.monotonic()))
            match = re.fullmatch(r"📊 Dashboard: (http://127\.0\.0\.1:(\d+)/)\n", line)
            if match:
                assert int(match.group(2)) != 0
                break
        yield match.group(1)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_the_page_shows_the_books_of_a_stream_run_across_its_restart_and_a_reset(tmp_path, browser):
    """A paper run on the market stream of the local replay, started three times in
    one directory: the page shows the bot's books (the ledger) as each fill lands,
    right after a restart, and after the bot was started over without its books."""
    import os
    import shutil

    from support.market_replay import REPLAY_TOKEN, running_replay

    script = tmp_path / "run.py"
    script.write_text(RUN_SCRIPT)
    ledger = tmp_path / "user_data" / "portfolios" / "stream-dash.db"
    go = tmp_path / "go"
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open") as replay:
        env = dict(os.environ, TALVEX_BACKEND_URL=replay.url, PSX_TERMINAL_BASE_URL=replay.url,
                   TALVEX_VIRTUAL_TICKS="0", TALVEX_ALLOW_FAST_CYCLE="1", PYTHONUNBUFFERED="1")

        # A first run: the page follows its fills (bars close every wall second).
        go.touch()
        with paper_run(script, REPLAY_TOKEN, tmp_path, env) as url:
            browser.get(url)
            wait_for(browser, lambda d: text_of(d, "#bot-id") == "stream-dash")
            follow_fills(browser, ledger, 8)
            first = wait_for_the_books(browser, ledger)
            assert [symbol for symbol, _, _ in first["positions"]] == ["HUBC", "OGDC"]
            cycles_run_on(browser)  # a fresh bot: running, its last cycle moving on

        # Its restart: the books at once, no earlier session, then the new fills.
        go.unlink()
        with paper_run(script, REPLAY_TOKEN, tmp_path, env) as url:
            browser.get(url)
            wait_for(browser, lambda d: text_of(d, "#bot-id") == "stream-dash")
            page = browser.execute_script(READ_PAGE)
            assert page["status"] != "restored" and page["cash"][0] == first["cash"][0], page
            wait_for_the_books(browser, ledger)
            go.touch()
            follow_fills(browser, ledger, 16)
            wait_for_the_books(browser, ledger)
            cycles_run_on(browser)  # a restored bot: its last cycle is not frozen at its start

        # Started over as the README says (ledger and account file removed, logs kept):
        # the new books only, never the old cash or positions.
        go.unlink()
        shutil.rmtree(tmp_path / "user_data")
        reset_at = datetime.now(timezone.utc)
        with paper_run(script, REPLAY_TOKEN, tmp_path, env) as url:
            browser.get(url)
            wait_for(browser, lambda d: text_of(d, "#bot-id") == "stream-dash")
            seen = set()

            def started_over(d):
                page = d.execute_script(READ_PAGE)
                seen.add((page["cash"][0], len(page["positions"]), len(page["trades"])))
                return page["cash"][0] == "1,000,000.00"

            wait_for(browser, started_over, timeout=30)
            assert seen <= {("\u2013", 0, 0), ("1,000,000.00", 0, 0)}, seen
            page = wait_for_the_books(browser, ledger)
            assert (page["equity"][0], page["pnl"][0], page["return_pct"][0]) == ("1,000,000.00", "0.00", "0.00 %")
            # The curve is the new books' alone: no point of the old account, one zone.
            cycles_run_on(browser)
            curve = curve_of(url)
            assert curve and all(t >= reset_at and cash in (None, 1_000_000.0) for t, cash in curve), curve


FAILING_SCRIPT = '''
import sys

from talvex.strategy import Strategy
from talvex.trader import Trader


class Boom(Strategy):
    def on_data(self, data):
        raise RuntimeError("boom from on_data")


trader = Trader(Boom, ["OGDC"], cycle_minutes=1, bot_id="boom-dash")
trader.run_dryrun(api_token=sys.argv[1], dashboard=True, dashboard_port=0, dashboard_auto_open=False)
'''

BOOM = "Strategy execution error for OGDC: boom from on_data"
SHOWN = re.compile(r".*" + re.escape(BOOM) + r" \((\d+) of (\d+) evaluations failed\)$")


def test_a_failing_strategy_shows_on_the_page_while_the_run_goes_on(tmp_path, browser):
    """A strategy whose on_data raises at every bar, run with the dashboard on the local replay's
    stream: the page says the run is running and at which cycle, and shows the strategy's latest
    error with how many evaluations failed; /api/state says the same."""
    import os
    import time

    from support.market_replay import REPLAY_TOKEN, running_replay

    script = tmp_path / "run.py"
    script.write_text(FAILING_SCRIPT)
    printed: list = []
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open") as replay:
        env = dict(os.environ, TALVEX_BACKEND_URL=replay.url, PSX_TERMINAL_BASE_URL=replay.url,
                   TALVEX_VIRTUAL_TICKS="0", TALVEX_ALLOW_FAST_CYCLE="1", PYTHONUNBUFFERED="1")
        with paper_run(script, REPLAY_TOKEN, tmp_path, env, lines=printed) as url:
            browser.get(url)
            wait_for(browser, lambda d: text_of(d, "#bot-id") == "boom-dash")
            wait_for(browser, lambda d: SHOWN.match(text_of(d, "#last-error")), timeout=30)
            cycles_run_on(browser)
            # The count follows the failures; every evaluation failed.
            first = int(SHOWN.match(text_of(browser, "#last-error")).group(1))
            wait_for(browser, lambda d: int(SHOWN.match(text_of(d, "#last-error")).group(1)) > first, timeout=30)
            failed, done = map(int, SHOWN.match(text_of(browser, "#last-error")).groups())
            assert failed == done
            assert browser.find_element("css selector", "#last-error").get_attribute("class") == "error-some"

            state = api_state(url)
            assert state["status"] == "running" and state["last_cycle"]["timestamp"].endswith("+00:00")
            counts = state["strategy"]
            assert counts["failed"] == counts["evaluations"] >= failed
            assert counts["last_error"] == counts["first_error"] == BOOM
            assert state["last_error"]["message"] == (
                f"{BOOM} ({counts['failed']} of {counts['evaluations']} evaluations failed)")
            # The console printed each of the failures the page counts.
            deadline = time.monotonic() + 10
            while sum(BOOM in line for line in printed) < counts["failed"]:
                assert time.monotonic() < deadline, printed[-20:]
                time.sleep(0.1)
