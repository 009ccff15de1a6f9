"""Dashboard page in headless Chromium: live updates reach the DOM without a reload."""

import shutil
import threading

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
    handle = DashboardHandle(bot_id="demo-bot", symbols=["OGDC", "HBL"], port=0, log_dir=tmp_path)
    handle.start(auto_open=False)
    try:
        browser.get(handle.url)
        wait_for(browser, lambda d: text_of(d, "#bot-id") == "demo-bot")
        assert text_of(browser, "#status") == "waiting"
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
        assert text_of(browser, "#status") == "ok"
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
import sys
from talvex.strategy import Strategy
from talvex.trader import Trader


class Flip(Strategy):
    """Buys at one bar close and sells at the next, so every bar brings fills."""

    held = set()

    def on_data(self, data):
        for symbol in data:
            if symbol in self.held:
                self.sell(symbol, 100)
                self.held.discard(symbol)
            else:
                self.buy(symbol, 100)
                self.held.add(symbol)


trader = Trader(Flip, ["OGDC", "HUBC"], cycle_minutes=1, bot_id="stream-dash")
trader.run_dryrun(api_token=sys.argv[1], max_cycles=200, dashboard=True, dashboard_port=0,
                  dashboard_auto_open=False, revaluation_interval=1)
'''


def test_a_market_stream_run_lists_its_fills_on_the_page_it_announced(tmp_path, browser):
    """A paper run on the market stream of the local replay: the run prints the page's
    address, and the page lists the fills the run books (read from its ledger)."""
    import os
    import queue
    import re
    import signal
    import subprocess
    import sys
    import time

    from support.market_replay import REPLAY_TOKEN, running_replay
    from talvex.trader_core.portfolio.service import LedgerReader

    script = tmp_path / "run.py"
    script.write_text(RUN_SCRIPT)
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open") as replay:
        env = dict(os.environ, TALVEX_BACKEND_URL=replay.url, PSX_TERMINAL_BASE_URL=replay.url,
                   TALVEX_VIRTUAL_TICKS="0", TALVEX_ALLOW_FAST_CYCLE="1", PYTHONUNBUFFERED="1")
        proc = subprocess.Popen([sys.executable, str(script), REPLAY_TOKEN], cwd=tmp_path, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding="utf-8")
        lines: "queue.Queue[str]" = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
        try:
            url = None
            deadline = time.monotonic() + 20
            while url is None:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
                match = re.fullmatch(r"📊 Dashboard: (http://127\.0\.0\.1:(\d+)/)\n", line)
                if match:
                    url = match.group(1)
                    assert int(match.group(2)) != 0
            browser.get(url)
            wait_for(browser, lambda d: text_of(d, "#bot-id") == "stream-dash")
            # Bars close every virtual minute (a wall second): fills follow within seconds.
            wait_for(browser, lambda d: len(d.find_elements("css selector", "#trades tbody tr")) >= 4, timeout=25)
            # One read of the table as it stands (the page redraws it at every update).
            empty_hidden, rows = browser.execute_script(
                "return [document.getElementById('trades-empty').classList.contains('hidden'),"
                " [...document.querySelectorAll('#trades tbody tr')]"
                ".map((tr) => [...tr.cells].map((td) => td.textContent))];")
            assert empty_hidden and len(rows) >= 4
            booked = LedgerReader(tmp_path / "user_data" / "portfolios" / "stream-dash.db").trades(None)
            ledger = {(t["symbol"], t["side"], f"{t['quantity']:,}", f"{t['price']:,.2f}") for t in booked}
            assert {tuple(r[1:5]) for r in rows} <= ledger
            assert {r[2] for r in rows} <= {"BUY", "SELL"}
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
