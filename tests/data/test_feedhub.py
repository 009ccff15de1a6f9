import logging
import threading
import time
import warnings
from datetime import datetime

import pytest

import talvex.data.feedhub as fh
import talvex.data.tickwire as tw
import talvex.data.velquinbridge as vb
from support.ws_server import ws_server  # noqa: F401  (fixture)

LOGGER = "talvex.data.feedhub"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.01)


@pytest.fixture(autouse=True)
def cache_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TALVEX_CACHE_DB", str(tmp_path / "cache.db"))


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


class FakeClient:
    """Stand-in tick client: records what the service asks of it."""

    instances = []
    answer = True

    def __init__(self):
        self.started_with = None
        self.added = []
        self.is_running = False
        self.prices = {}
        self.rest = {}
        self.price_calls = []
        self.stopped = False
        self.loop_thread = None
        FakeClient.instances.append(self)

    async def start(self, symbols=None):
        self.started_with = symbols
        self.loop_thread = threading.current_thread()
        self.is_running = FakeClient.answer
        return FakeClient.answer

    async def stop(self):
        self.is_running = False
        self.stopped = True

    def add_symbol(self, symbol):
        self.added.append(symbol)

    def get_price(self, symbol):
        self.price_calls.append(symbol)
        return self.prices.get(symbol, self.rest.get(symbol))

    def get_cached_prices(self):
        return dict(self.prices)


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(FakeClient, "instances", [])
    monkeypatch.setattr(FakeClient, "answer", True)
    monkeypatch.setattr(fh, "PSXWebSocketClient", FakeClient)
    return FakeClient


def make(**kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return fh.WebSocketDataService(**kwargs)


@pytest.fixture
def svc():
    s = make()
    yield s
    s.stop()


def started(svc, logs, n):
    wait_until(lambda: f"✅ WebSocket client started for {n} symbols" in lines(logs))


# ---------------------------------------------------------------- construction


def test_construction(logs):
    cache = object()
    with pytest.warns(DeprecationWarning, match="15-minute data delay") as record:
        s = fh.WebSocketDataService(cache=cache)
    assert record[0].filename == __file__
    assert isinstance(s, vb.VelquinService) and s.cache is cache
    assert (s.ws_client, s._ws_loop, s._ws_started, s._subscribed_symbols) == (None, None, False, set())
    assert lines(logs) == ["WebSocketDataService initialized (WebSocket-first with REST fallback)"]


def test_subclass_overrides_win(fake):
    class Mine(fh.WebSocketDataService):
        def get_market_watch_quote(self, symbol):
            return {"price": "1,234.5"}

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert Mine().get_current_price("X") == 1234.5


# ---------------------------------------------------------------- starting


def test_first_start_and_new_symbols(svc, fake, logs):
    svc.ensure_websocket(["ogdc", "OGDC"])
    started(svc, logs, 2)
    client = svc.ws_client
    assert client.started_with == ["OGDC", "OGDC"] and svc._subscribed_symbols == {"OGDC"}
    assert client.loop_thread is not threading.current_thread() and client.loop_thread.daemon
    assert svc._ws_loop is not None and svc._ws_started is True
    svc.ensure_websocket(["ogdc"])
    svc.ensure_websocket(["OGDC", "hubc"])
    assert client.added == ["HUBC"] and svc._subscribed_symbols == {"OGDC", "HUBC"}
    assert len(fake.instances) == 1


def test_start_with_no_symbols(svc, fake, logs):
    svc.ensure_websocket([])
    started(svc, logs, 0)
    assert svc.ws_client.started_with == []


@pytest.mark.parametrize("symbols", [("OGDC",), {"OGDC"}, None, "OGDC", ["OGDC", 1]])
def test_symbol_list_must_be_a_list(svc, fake, symbols):
    with pytest.raises(TypeError, match="symbols"):
        svc.ensure_websocket(symbols)
    with pytest.raises(TypeError, match="symbols"):
        svc.get_latest_prices(symbols)
    assert fake.instances == [] and svc.ws_client is None


def test_connection_failure_starts_afresh_next_time(svc, fake, logs):
    fake.answer = False
    svc.ensure_websocket(["A"])
    wait_until(lambda: svc.ws_client is None)
    assert svc._ws_started is False
    assert lines(logs, logging.WARNING) == [
        "Failed to start WebSocket client: connection failed. Will use REST API fallback."]
    wait_until(lambda: svc._ws_loop.is_closed())
    assert not fake.instances[0].loop_thread.is_alive() or fake.instances[0].loop_thread.join(1) is None
    fake.answer = True
    svc.ensure_websocket(["B"])
    started(svc, logs, 1)
    assert len(fake.instances) == 2 and svc.ws_client is fake.instances[1]


def test_client_that_cannot_be_made(svc, monkeypatch, logs):
    def broken():
        raise RuntimeError("no settings")

    monkeypatch.setattr(fh, "PSXWebSocketClient", broken)
    svc.ensure_websocket(["A"])
    assert svc.ws_client is None and svc._ws_started is False
    assert lines(logs, logging.WARNING) == [
        "Failed to start WebSocket client: no settings. Will use REST API fallback."]


# ---------------------------------------------------------------- prices


def test_streamed_price_first(svc, fake, logs):
    svc.ensure_websocket(["OGDC"])
    started(svc, logs, 1)
    svc.ws_client.prices = {"OGDC": 0.0}
    svc.get_market_watch_quote = lambda s: pytest.fail("no REST request")
    assert svc.get_current_price("ogdc") == 0.0 and svc.ws_client.price_calls == ["OGDC"]


@pytest.mark.parametrize(
    "quote, expected",
    [
        ({"current": "1,234.5"}, 1234.5),
        ({"current": None, "price": "n/a", "close": 99}, 99.0),
        ({"current": 0, "price": 12}, 12.0),
        ({"current": 0, "CURRENT": "7"}, 7.0),
        ({"Current": 5}, None),
        ({"last": "nan", "LAST": 3}, None),
        ({}, None),
        (None, None),
    ],
)
def test_market_watch_prices(svc, quote, expected, logs):
    asked = []
    svc.get_market_watch_quote = lambda s: asked.append(s) or quote
    assert svc.get_current_price("ogdc") == expected and asked == ["ogdc"]
    assert lines(logs, logging.ERROR) == []


def test_market_watch_failure_is_logged(svc, logs):
    def fail(symbol):
        raise vb.DataProviderError("Library call failed: down")

    svc.get_market_watch_quote = fail
    assert svc.get_current_price("ogdc") is None
    assert lines(logs, logging.ERROR) == ["Failed to get price for ogdc: Library call failed: down"]


def test_latest_prices(svc, fake, logs):
    svc.get_market_watch_quote = lambda s: {"HUBC": {"price": 0.0}, "PPL": {"price": "80"}}.get(s.upper())
    first = svc.get_latest_prices(["ogdc", "ppl", "hubc"])
    assert first == {"ppl": 80.0}  # the stream has nothing yet
    started(svc, logs, 3)
    svc.ws_client.prices = {"OGDC": 101.5, "X": 0.0}
    svc.ws_client.rest = {"HUBC": 0.0}
    assert svc.get_latest_prices(["ogdc", "x", "hubc", "ppl"]) == {"ogdc": 101.5, "x": 0.0, "ppl": 80.0}
    assert svc.ws_client.added == ["X"]


# ---------------------------------------------------------------- intraday


@pytest.fixture
def base_rows(monkeypatch):
    calls = []
    rows = {"data": None}

    def get_intraday(self, symbol, lookback_days=2, use_cache=True):
        calls.append((symbol, lookback_days, use_cache))
        return rows["data"]

    monkeypatch.setattr(vb.VelquinService, "get_intraday", get_intraday)
    return calls, rows


def test_intraday_arguments_reach_the_base(svc, base_rows):
    calls, rows = base_rows
    rows["data"] = [{"ts": 1}]
    assert svc.get_intraday("OGDC", lookback_days=1, use_cache=False) == [{"ts": 1}]
    assert svc.get_intraday("OGDC", "5m", 10) == [{"ts": 1}]
    assert calls == [("OGDC", 1, False), ("OGDC", 2, True)]
    for bad in [dict(symbol=1), dict(symbol="A", interval=5), dict(symbol="A", limit="10")]:
        with pytest.raises(TypeError):
            svc.get_intraday(**bad)
    rows["data"] = {"not": "a list"}
    with pytest.raises(TypeError, match="Expected list, got dict"):
        svc.get_intraday("OGDC")


@pytest.mark.parametrize(
    "row, streamed, changed",
    [
        ({"ts": "t0", "price": 10.0}, 10.5, {"price": 10.5, "ts": "now"}),
        ({"Close": 10.0, "Date": "d"}, 10.5, {"Close": 10.5, "Date": "now"}),
        ({"close": 10.0, "Close": 9.0, "time": "t"}, 10.5, {"close": 10.5, "time": "now"}),
        ({"ts": "t0", "volume": 3}, 10.5, {}),
        ({"ts": "t0", "price": 10.0}, 0.0, {}),
        ({"ts": "t0", "price": 10.0}, None, {}),
    ],
)
def test_intraday_last_row_from_the_stream(svc, fake, logs, base_rows, row, streamed, changed):
    _, rows = base_rows
    first = {"ts": "old", "price": 1.0}
    rows["data"] = [first, dict(row)]
    svc.ensure_websocket(["OGDC"])
    started(svc, logs, 1)
    svc.ws_client.prices = {"OGDC": streamed}
    before = datetime.now()
    data = svc.get_intraday("ogdc")
    assert data[0] == first
    expected = dict(row)
    for key, value in changed.items():
        if value == "now":
            assert before <= data[1][key] <= datetime.now() and data[1][key].tzinfo is None
            expected[key] = data[1][key]
        else:
            expected[key] = value
    assert data[1] == expected
    updated = [m for m in lines(logs, logging.DEBUG) if m.startswith("Updated ")]
    assert updated == (["Updated ogdc latest price with WebSocket: 10.5"] if changed else [])


@pytest.mark.parametrize("data", [[], None])
def test_intraday_empty_rows_skip_the_stream(svc, fake, logs, base_rows, data):
    _, rows = base_rows
    rows["data"] = data
    svc.ensure_websocket(["OGDC"])
    started(svc, logs, 1)
    assert svc.get_intraday("OGDC") == data and svc.ws_client.price_calls == []


# ---------------------------------------------------------------- stopping


def test_stop_when_never_started(svc, logs):
    logs.clear()
    svc.stop()
    svc.stop()
    assert lines(logs) == []


def test_stop_with_fake_client(svc, fake, logs):
    svc.ensure_websocket(["A"])
    started(svc, logs, 1)
    client, loop = svc.ws_client, svc._ws_loop
    svc.stop()
    assert client.stopped and svc.ws_client is None and svc._ws_started is False
    assert "WebSocket client stopped" in lines(logs, logging.INFO)
    assert loop.is_closed() and not client.loop_thread.is_alive()
    assert svc._ws_loop is loop  # kept
    svc.stop()


def test_stop_error_is_logged(svc, fake, logs, monkeypatch):
    async def failing_stop(self):
        raise RuntimeError("stuck")

    monkeypatch.setattr(FakeClient, "stop", failing_stop)
    svc.ensure_websocket(["A"])
    started(svc, logs, 1)
    svc.stop()
    assert lines(logs, logging.WARNING) == ["Error stopping WebSocket client: stuck"]
    assert svc.ws_client is None and svc._ws_started is False


def test_real_client_start_stop_restart(ws_server, monkeypatch, logs):  # noqa: F811
    url = ws_server.url + "/ws/market"
    monkeypatch.setattr(fh, "PSXWebSocketClient", lambda: tw.PSXWebSocketClient(ws_url=url))
    baseline = set(threading.enumerate())
    svc = make()
    for round_ in range(2):
        svc.ensure_websocket(["ogdc"])
        ws_server.wait_for_connections(round_ + 1)
        wait_until(lambda: svc.ws_client is not None and svc.ws_client.is_connected)
        ws_server.send({"type": "market_ticks", "ticks": {"OGDC": {"price": 101.5 + round_}}}, index=round_)
        wait_until(lambda: svc.ws_client.get_cached_prices())
        assert svc.get_current_price("ogdc") == 101.5 + round_
        assert svc.get_latest_prices(["ogdc"]) == {"ogdc": 101.5 + round_}
        loop = svc._ws_loop
        svc.stop()
        assert loop.is_closed() and svc.ws_client is None
        ws_server.wait_for_close(index=round_)
    assert set(threading.enumerate()) <= baseline
    assert lines(logs).count("WebSocket client stopped") == 2


def test_start_that_raises(svc, fake, logs, monkeypatch):
    async def raising_start(self, symbols=None):
        self.is_running = True
        raise RuntimeError("bad start")

    monkeypatch.setattr(FakeClient, "start", raising_start)
    svc.ensure_websocket(["A"])
    wait_until(lambda: svc.ws_client is None)
    assert svc._ws_started is False
    assert lines(logs, logging.WARNING) == ["Failed to start WebSocket client: bad start. Will use REST API fallback."]


def test_stop_while_the_client_connects(svc, fake, logs, monkeypatch):
    import asyncio

    async def slow_start(self, symbols=None):
        self.is_running = True
        self.loop_thread = threading.current_thread()
        await asyncio.sleep(30)

    monkeypatch.setattr(FakeClient, "start", slow_start)
    svc.ensure_websocket(["A"])
    wait_until(lambda: fake.instances and fake.instances[0].is_running)
    client, loop = svc.ws_client, svc._ws_loop
    started_at = time.monotonic()
    svc.stop()
    assert time.monotonic() - started_at < 3
    assert client.stopped and loop.is_closed() and not client.loop_thread.is_alive()
    assert lines(logs, logging.WARNING) == [] and svc.ws_client is None


def test_stop_wait_expiry(svc, fake, logs, monkeypatch):
    import asyncio

    waits = []

    class Pending:
        def result(self, timeout=None):
            waits.append(timeout)
            raise TimeoutError()

    class PatchedAsyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        @staticmethod
        def run_coroutine_threadsafe(coro, loop):
            coro.close()
            return Pending()

    svc.ensure_websocket(["A"])
    started(svc, logs, 1)
    thread = svc.ws_client.loop_thread
    monkeypatch.setattr(fh, "asyncio", PatchedAsyncio())
    svc.stop()
    assert waits == [5.0]
    assert lines(logs, logging.WARNING) == ["Error stopping WebSocket client: "]
    assert svc.ws_client is None and svc._ws_started is False
    thread.join(2)
    assert not thread.is_alive()
