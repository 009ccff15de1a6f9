"""Dashboard page in headless Chromium: live updates reach the DOM without a reload."""

import shutil
import threading

import pytest

from talvex.dashboard.runtime import DashboardHandle

webdriver = pytest.importorskip("selenium.webdriver")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER),
                                reason="Chromium or chromedriver is not installed (scripts/setup.sh installs them)")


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
