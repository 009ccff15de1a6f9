"""Revaluation: the source-of-truth rule, the payload handed to the dashboard and both background loops."""

import asyncio
import sys
import threading
import types
from types import SimpleNamespace

import pytest
from support.engine_kit import Recorder, pkt
from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: F401  (fixture)
from talvex.client import Talvex
from talvex.data.sourcegate import TradingMode
from talvex.trader_core.execution.telemetry import CallbackTelemetry, CompositeTelemetry, NullTelemetry
from talvex.trader_core.portfolio.metrics import TradeMetrics

NOW = pkt(2025, 12, 17, 11, 0, 0, 250000)


class Loop:
    """The engine module's asyncio with sleeps and stop-event waits recorded, not waited out.

    After `turns` sleeps and waits the revaluation stop event is set."""

    def __init__(self, engine, turns):
        self.engine, self.turns = engine, turns
        self.sleeps, self.waits = [], []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def _count(self):
        if len(self.sleeps) + len(self.waits) >= self.turns:
            self.engine._revaluation_stop_event.set()

    async def sleep(self, delay):
        self.sleeps.append(delay)
        self._count()
        await asyncio.sleep(0)

    async def wait_for(self, aw, timeout):
        self.waits.append(timeout)
        self._count()
        if self.engine._revaluation_stop_event.is_set():
            return await aw
        aw.close()
        raise asyncio.TimeoutError


@pytest.fixture
def engine(make_engine, cyclomat, monkeypatch):
    monkeypatch.setattr(cyclomat, "now_tz", lambda: NOW)
    return make_engine()


def run_loop(engine, cyclomat, monkeypatch, turns, method):
    loop = Loop(engine, turns)
    monkeypatch.setattr(cyclomat, "asyncio", loop)

    async def main():
        engine._revaluation_stop_event = asyncio.Event()
        await getattr(engine, method)()

    asyncio.run(main())
    return loop


# ---------------------------------------------------------------- source of truth


@pytest.mark.parametrize("client, url, token, local, expected", [
    (object(), "http://b", "t", False, True),
    (object(), "http://b", "t", True, False),
    (object(), "http://b", "", False, False),
    (None, "http://b", "t", False, False),
    (object(), None, "t", False, False),
])
def test_backend_is_source_of_truth(engine, cyclomat, client, url, token, local, expected):
    engine._backend_client = client
    engine.config = cyclomat.EngineConfig(backend_url=url, api_token=token, local_mode=local)
    assert engine._backend_is_source_of_truth() is expected


# ---------------------------------------------------------------- payload


def metrics(**values):
    base = dict(total_return_pct=1.5, session_return_pct=0.5, cumulative_return_pct=2.0, exposure_pct=40.0)
    base.update(values)
    return SimpleNamespace(**base)


SNAPSHOT = {"equity": 1_010_000.0, "cash": 900_000.0, "positions_value": 110_000.0,
            "positions": [{"symbol": "OGDC", "qty": 10, "market_price": 101.0, "market_value": 1010.0}],
            "equity_curve": [{"equity": 1.0}], "unrealized_pnl": 10.0, "realized_pnl": -3.0, "metrics": metrics()}


@pytest.fixture
def computing(monkeypatch):
    """compute_portfolio_metrics replaced; `calls` holds its keyword arguments."""
    import talvex.trader_core.portfolio.metrics as metrics_module

    calls = []

    def install(snapshot=SNAPSHOT):
        def compute(**kwargs):
            calls.append(kwargs)
            if isinstance(snapshot, BaseException):
                raise snapshot
            return snapshot
        monkeypatch.setattr(metrics_module, "compute_portfolio_metrics", compute)
        return calls
    return install


def sinks(*callbacks):
    return CompositeTelemetry([NullTelemetry()] + [CallbackTelemetry(cb) for cb in callbacks])


def test_local_payload_reaches_every_callback_sink(engine, computing, capsys):
    calls = computing()
    got = []

    def broken(payload):
        raise RuntimeError("dashboard gone")
    engine._telemetry = sinks(broken, got.append)
    engine._initial_capital = 500000.0
    capsys.readouterr()
    assert engine._publish_revaluation_update(NOW, {"OGDC": 101.0, "HBL": 0.0}) is None
    [payload] = got
    assert list(payload) == ["timestamp", "type", "bot_id", "equity", "cash", "positions_value", "positions",
                             "equity_curve", "metrics"]
    assert payload == {
        "timestamp": "2025-12-17T11:00:00.250000+05:00", "type": "revaluation", "bot_id": "b1",
        "equity": 1_010_000.0, "cash": 900_000.0, "positions_value": 110_000.0,
        "positions": SNAPSHOT["positions"], "equity_curve": [{"equity": 1.0}],
        "metrics": {"total_return_pct": 1.5, "session_return_pct": 0.5, "cumulative_return_pct": 2.0,
                    "unrealized_pnl": 10.0, "realized_pnl": -3.0, "exposure_pct": 40.0}}
    assert list(payload["metrics"]) == ["total_return_pct", "session_return_pct", "cumulative_return_pct",
                                        "unrealized_pnl", "realized_pnl", "exposure_pct"]
    assert payload["positions"] is SNAPSHOT["positions"]  # passed on, not copied
    [call] = calls
    assert call == {"portfolio": engine.portfolio, "timestamp": NOW, "latest_prices": {"OGDC": 101.0},
                    "initial_capital": 500000.0}  # a zero price is no price
    assert capsys.readouterr().out == ""


def test_short_positions_are_valued_negative(engine, computing):
    rows = [{"symbol": "OGDC", "qty": -10, "market_price": 100.0, "market_value": 1000.0},
            {"symbol": "HBL", "qty": 5, "market_price": 20.0, "market_value": 100.0},
            {"symbol": "PSO", "qty": -2, "market_price": 50.0, "market_value": -100.0}]
    computing(dict(SNAPSHOT, positions=rows))
    got = []
    engine._telemetry = CallbackTelemetry(got.append)
    engine._publish_revaluation_update(NOW, {})
    assert [p["market_value"] for p in got[0]["positions"]] == [-1000.0, 100.0, -100.0]
    assert rows[0]["market_value"] == 1000.0  # the valuation's own rows are not changed


def _unset_callback():
    sink = CallbackTelemetry(print)
    sink._callback = None
    return CompositeTelemetry([sink])


@pytest.mark.parametrize("telemetry", [NullTelemetry(), CompositeTelemetry([NullTelemetry()]), _unset_callback()])
def test_nothing_delivered_without_a_callback(engine, computing, capsys, telemetry):
    calls = computing()
    engine._telemetry = telemetry
    engine._publish_revaluation_update(NOW, {})
    assert len(calls) == 1 and capsys.readouterr().out == ""


def test_nothing_computed_without_telemetry(engine, computing, capsys):
    calls = computing()
    engine._telemetry = None
    engine._publish_revaluation_update(NOW, {})
    del engine._telemetry
    engine._publish_revaluation_update(NOW, {})
    assert calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("prices", [None, SimpleNamespace(), type("Prices", (dict,), {})()])
def test_price_maps_must_be_plain_dicts(engine, computing, prices):
    calls = computing()
    engine._telemetry = CallbackTelemetry(lambda p: pytest.fail("delivered"))
    with pytest.raises(TypeError, match="current_prices"):
        engine._publish_revaluation_update(NOW, prices)
    assert calls == []


@pytest.mark.parametrize("snapshot, error", [
    ({k: v for k, v in SNAPSHOT.items() if k != "metrics"}, "'metrics'"),
    (dict(SNAPSHOT, metrics=SimpleNamespace(total_return_pct=1.0)), "session_return_pct"),
    (RuntimeError("ledger locked"), "ledger locked"),
])
def test_unbuildable_payloads_are_printed(engine, computing, capsys, snapshot, error):
    computing(snapshot)
    engine._telemetry = CallbackTelemetry(lambda p: pytest.fail("delivered"))
    engine._publish_revaluation_update(NOW, {})
    out = capsys.readouterr().out
    assert out.startswith("Error publishing revaluation: ") and error in out


@pytest.fixture
def backend_engine(engine, cyclomat, market_replay):  # noqa: F811
    engine.config = cyclomat.EngineConfig(backend_url=market_replay.url, api_token=REPLAY_TOKEN)
    engine._backend_client = Talvex(bot_id="b1", api_token=REPLAY_TOKEN, backend_url=market_replay.url)
    yield engine
    engine._backend_client.close()


def test_backend_payload_from_the_replay(backend_engine, computing, market_replay):  # noqa: F811
    calls = computing()
    market_replay.set_bot_state("b1", cash=250000.0, positions=[{"symbol": "OGDC", "quantity": -10,
                                                                  "avg_price": 100.0}])
    got = []
    backend_engine._telemetry = sinks(got.append)
    backend_engine._publish_revaluation_update(NOW, {"OGDC": 101.0})
    [payload] = got
    assert calls == [] and list(payload) == ["timestamp", "type", "bot_id", "equity", "cash", "positions_value",
                                             "positions", "equity_curve", "metrics"]
    assert payload["timestamp"].endswith("+00:00") and payload["type"] == "revaluation"
    assert payload["cash"] == 250000.0 and payload["equity_curve"] == [] and payload["metrics"] == {}
    [row] = payload["positions"]
    assert row["symbol"] == "OGDC" and row["quantity"] == -10 and row["market_value"] < 0
    assert payload["equity"] == pytest.approx(250000.0 + row["market_value"])


@pytest.mark.parametrize("answer, expected", [
    ({"equity": 5.0, "cash": 5.0, "positions_value": 0.0}, {"timestamp": NOW.isoformat(), "positions": []}),
    ({"timestamp": 1734400000, "positions": [{"symbol": "HBL"}]}, {"timestamp": 1734400000,
                                                                  "positions": [{"symbol": "HBL"}]}),
])
def test_backend_answers_pass_through(engine, cyclomat, computing, answer, expected):
    computing()
    engine.config = cyclomat.EngineConfig(backend_url="http://backend", api_token="t")
    engine._backend_client = Recorder(get_portfolio_valuation=answer)
    got = []
    engine._telemetry = CallbackTelemetry(got.append)
    engine._publish_revaluation_update(NOW, {})
    assert engine._backend_client.calls == [("get_portfolio_valuation", (),
                                             {"bot_id": "b1", "mode": "PAPER", "refresh": True})]
    assert {k: got[0][k] for k in expected} == expected
    assert got[0]["metrics"] == {} and got[0]["equity_curve"] == []


def test_backend_failure_falls_back_to_the_local_valuation(backend_engine, computing, market_replay, capsys):  # noqa: F811
    calls = computing()
    market_replay.fail_next(500, path="/portfolio/valuation")
    got = []
    backend_engine._telemetry = CallbackTelemetry(got.append)
    capsys.readouterr()
    backend_engine._publish_revaluation_update(NOW, {"OGDC": 101.0})
    out = capsys.readouterr().out
    assert out.startswith("Backend valuation fallback failed: GET /portfolio/valuation failed: HTTP 500")
    assert REPLAY_TOKEN not in out
    assert len(calls) == 1 and got[0]["metrics"]["exposure_pct"] == 40.0


def test_publishing_from_a_worker_thread(engine):
    engine.portfolio.buy("OGDC", 10, 100.0)
    got = []
    engine._telemetry = CallbackTelemetry(lambda p: got.append((threading.current_thread().name, p)))
    worker = threading.Thread(target=engine._publish_revaluation_update, args=(NOW, {"OGDC": 110.0}), name="w")
    worker.start()
    worker.join()
    [(thread, payload)] = got
    assert thread == "w" and payload["positions"][0]["market_value"] == 1100.0
    assert isinstance(payload["metrics"]["total_return_pct"], float)
    assert payload["equity"] == engine.portfolio.get_summary().cash + 1100.0
    assert TradeMetrics  # the metrics object is the portfolio module's


# ---------------------------------------------------------------- stream road


class Prices:
    def __init__(self, *answers):
        self.answers = list(answers)

    def get_latest_prices(self):
        answer = self.answers.pop(0) if self.answers else {}
        if isinstance(answer, BaseException):
            raise answer
        return answer


def test_stream_loop_publishes_each_interval_on_a_worker(engine, cyclomat, monkeypatch, capsys):
    engine.service = Prices({"OGDC": 100.0}, {}, RuntimeError("provider down"), {"OGDC": 0.0, "HBL": 50.0})
    engine.config = cyclomat.EngineConfig(revaluation_interval=15)
    published = []
    engine._publish_revaluation_update = lambda ts, prices: published.append(
        (ts, prices, threading.current_thread() is threading.main_thread()))
    capsys.readouterr()
    loop = run_loop(engine, cyclomat, monkeypatch, 4, "_websocket_revaluation_loop")
    assert loop.sleeps == [15.0, 15.0, 15.0, 15.0] and loop.waits == []
    assert published == [(NOW, {"OGDC": 100.0}, False), (NOW, {"HBL": 50.0}, False)]
    assert capsys.readouterr().out == "Revaluation error: provider down\nWebSocket revaluation loop ended\n"


@pytest.mark.parametrize("fail_first, lines", [
    (False, "WebSocket revaluation loop ended\n"),
    (True, "Revaluation error: boom\nRevaluation loop stopped\nWebSocket revaluation loop ended\n"),
])
def test_stream_loop_ends_quietly_when_cancelled(engine, cyclomat, monkeypatch, capsys, fail_first, lines):
    engine.service = Prices(RuntimeError("boom") if fail_first else {})
    slept = []

    class Sleepy:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        async def sleep(self, delay):
            slept.append(delay)
            await asyncio.Event().wait()  # until cancelled
    monkeypatch.setattr(cyclomat, "asyncio", Sleepy())

    async def main():
        engine._revaluation_stop_event = asyncio.Event()
        task = asyncio.ensure_future(engine._websocket_revaluation_loop())
        while not slept:
            await asyncio.sleep(0)
        task.cancel()
        await task
        return task

    capsys.readouterr()
    task = asyncio.run(main())
    assert not task.cancelled() and slept == [30.0]
    assert capsys.readouterr().out == lines


def test_stream_loop_without_a_stop_event_raises(engine, capsys):
    engine._revaluation_stop_event = None
    with pytest.raises(AttributeError):
        asyncio.run(engine._websocket_revaluation_loop())
    assert capsys.readouterr().out.endswith("WebSocket revaluation loop ended\n")


# ---------------------------------------------------------------- batch-cycle road


class TickClient:
    """Stands in for the backend market stream client."""

    instances = []
    connects = False

    def __init__(self):
        self.callbacks, self.started, self.stopped = [], [], 0
        self.is_connected = False
        self.subscribed_symbols = set()
        self.added = []
        self.cached = {}
        TickClient.instances.append(self)

    def register_tick_callback(self, cb):
        self.callbacks.append(cb)

    async def start(self, symbols=None):
        self.started.append(symbols)
        self.is_connected = self.connects
        self.subscribed_symbols = set(symbols)
        return self.connects

    async def stop(self):
        self.stopped += 1

    def add_symbol(self, symbol):
        self.added.append(symbol)
        self.subscribed_symbols.add(symbol)

    def get_cached_prices(self):
        return dict(self.cached)


class Book:
    """A portfolio stand-in with fixed positions; records revaluations."""

    def __init__(self, *positions):
        self.positions = [dict(symbol=s, qty=q) for s, q in positions]
        self.revalued = []

    def get_summary(self):
        return SimpleNamespace(positions=self.positions)

    def revalue_and_snapshot(self, ts, prices):
        self.revalued.append((ts, dict(prices)))


class Quotes:
    def __init__(self, **answers):
        self.answers, self.asked = answers, []

    def get_price(self, symbol):
        self.asked.append(symbol)
        answer = self.answers[symbol]
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def batch_road(engine, cyclomat, monkeypatch):
    TickClient.instances = []
    TickClient.connects = False
    monkeypatch.setitem(sys.modules, "talvex.data.tickwire",
                        types.SimpleNamespace(PSXWebSocketClient=TickClient, TickData=object))
    published = []
    engine._publish_revaluation_update = lambda ts, prices: published.append(dict(prices))
    engine._using_websocket = False
    engine.published = published

    def market(is_open=True):
        engine._bourseoracle = Recorder(get_status=SimpleNamespace(is_open=is_open))
    market()
    engine.market = market
    return engine


def test_rest_fallback_prices_the_held_symbols(batch_road, cyclomat, monkeypatch):
    engine = batch_road
    engine.portfolio = Book(("OGDC", 10), ("HBL", -10), ("PSO", 5), ("LUCK", 10), ("MARI", 0))
    engine.service = Quotes(OGDC={"price": 101.0, "bid": 100.9, "ask": 101.1}, HBL=RuntimeError("no quote"),
                            PSO={"last": 5.0}, LUCK={"price": 0.0, "bid": 0.0, "ask": 0.0},
                            MARI=RuntimeError("no quote"))
    engine._last_seen_price = {"HBL": 100.0, "PSO": 7.0, "MARI": 100.0}
    engine.config = cyclomat.EngineConfig(revaluation_interval=20)
    loop = run_loop(engine, cyclomat, monkeypatch, 2, "_continuous_revaluation_loop")
    [client] = TickClient.instances
    assert client.started == [["OGDC", "HBL", "PSO", "LUCK", "MARI"]]
    assert loop.waits == [20.0, 20.0] and loop.sleeps == []
    expected = {"OGDC": 100.9, "HBL": 100.05, "MARI": 99.95}  # no quote price: left out; zero: left out
    again = {"OGDC": 100.9, "HBL": 100.1, "MARI": 99.9}  # marked again from the prices remembered
    assert engine.portfolio.revalued == [(NOW, expected), (NOW, again)]
    assert engine.published == [expected, again]
    assert engine._last_seen_price == {"HBL": 100.1, "PSO": 7.0, "MARI": 99.9, "OGDC": 100.9}
    assert client.stopped == 1


def test_subscription_list_and_start(batch_road, cyclomat, monkeypatch, caplog):
    engine = batch_road
    engine.symbols = ["OGDC", "HBL"]
    engine.portfolio = Book(("PSO", 1), ("OGDC", 2))
    engine.service = Quotes(PSO={"price": 10.0}, OGDC={"price": 10.0})
    with caplog.at_level("INFO", logger="talvex.trader_core.execution.cyclomat"):
        run_loop(engine, cyclomat, monkeypatch, 1, "_continuous_revaluation_loop")
    assert TickClient.instances[0].started == [["OGDC", "HBL", "PSO"]]
    assert [r.getMessage() for r in caplog.records] == ["🔌 Starting WebSocket for 3 symbols..."]


@pytest.mark.parametrize("interval, positions, is_open, sleeps", [
    (30, [("OGDC", 1)], False, [120.0]),
    (100, [("OGDC", 1)], False, [300.0]),
    (30, [], True, [30.0]),
])
def test_rest_fallback_pauses(batch_road, cyclomat, monkeypatch, interval, positions, is_open, sleeps):
    engine = batch_road
    engine.portfolio = Book(*positions)
    engine.service = Quotes()
    engine.market(is_open)
    engine.config = cyclomat.EngineConfig(revaluation_interval=interval)
    loop = run_loop(engine, cyclomat, monkeypatch, 1, "_continuous_revaluation_loop")
    assert loop.sleeps == sleeps and loop.waits == [] and engine.service.asked == []
    assert engine._bourseoracle.calls == ([] if not positions else [("get_status", (), {})])


def test_connected_client_tops_up_symbols_and_ticks_revalue(batch_road, cyclomat, monkeypatch, caplog):
    engine = batch_road
    TickClient.connects = True
    engine.portfolio = Book(("OGDC", 10), ("HBL", 5), ("PSO", 1))
    engine._last_seen_price = {"HBL": 20.0}
    clock = SimpleNamespace(now=1000.0)
    monkeypatch.setattr(cyclomat, "time", SimpleNamespace(time=lambda: clock.now))
    loop = Loop(engine, 2)
    monkeypatch.setattr(cyclomat, "asyncio", loop)

    async def main():
        engine._revaluation_stop_event = asyncio.Event()
        task = asyncio.ensure_future(engine._continuous_revaluation_loop())
        while not TickClient.instances or not TickClient.instances[0].started:
            await asyncio.sleep(0)
        client = TickClient.instances[0]
        engine.portfolio.positions.append({"symbol": "LUCK", "qty": 3})
        [tick] = client.callbacks
        client.cached = {"OGDC": 101.0}
        for advance in (0.5, 0.5, 0.4):  # revalues at 1.0 s after the start only
            clock.now += advance
            tick(object())
        await task
        return client

    with caplog.at_level("INFO", logger="talvex.trader_core.execution.cyclomat"):
        client = asyncio.run(main())
    assert loop.sleeps == [5.0, 5.0] and loop.waits == []
    assert client.added == ["LUCK"] and client.stopped == 1
    expected = {"OGDC": 101.0, "HBL": 20.0}  # PSO has no price: left at its last valuation
    assert engine.portfolio.revalued == [(NOW, expected)] and engine.published == [expected]
    assert "✅ WebSocket connected - real-time streaming active" in [r.getMessage() for r in caplog.records]


def test_failed_start_takes_the_rest_fallback(batch_road, cyclomat, monkeypatch, caplog):
    engine = batch_road

    class Broken(TickClient):
        def register_tick_callback(self, cb):
            raise RuntimeError("no stream")
    monkeypatch.setitem(sys.modules, "talvex.data.tickwire",
                        types.SimpleNamespace(PSXWebSocketClient=Broken, TickData=object))
    engine.portfolio = Book(("OGDC", 1))
    engine.service = Quotes(OGDC={"price": 10.0})
    with caplog.at_level("WARNING", logger="talvex.trader_core.execution.cyclomat"):
        loop = run_loop(engine, cyclomat, monkeypatch, 1, "_continuous_revaluation_loop")
    assert [r.getMessage() for r in caplog.records] == [
        "WebSocket failed: no stream. Using REST fallback (traditional mode only)."]
    assert loop.waits == [30.0] and engine.published == [{"OGDC": 10.0}]
    assert TickClient.instances[0].stopped == 0  # dropped, not stopped


def test_stream_road_hands_over_or_refuses(batch_road, cyclomat):
    engine = batch_road
    engine._using_websocket = True
    ran = []

    async def stream_loop():
        ran.append(True)
    engine._websocket_revaluation_loop = stream_loop
    engine._trading_mode = TradingMode.WARM_START
    asyncio.run(engine._continuous_revaluation_loop())
    assert ran == [True]
    engine._trading_mode = TradingMode.LIVE
    with pytest.raises(RuntimeError, match=r"^ARCHITECTURE VIOLATION: _continuous_revaluation_loop\(\) should not "
                                           r"be called in WebSocket LIVE mode\. Use _websocket_revaluation_loop\(\) "
                                           r"instead\.$"):
        asyncio.run(engine._continuous_revaluation_loop())
    assert ran == [True] and TickClient.instances == []


def test_live_mode_never_takes_the_rest_fallback(batch_road, cyclomat, monkeypatch, caplog):
    engine = batch_road
    engine._trading_mode = TradingMode.LIVE
    engine.portfolio = Book(("OGDC", 1))
    engine.service = Quotes()
    with caplog.at_level("ERROR", logger="talvex.trader_core.execution.cyclomat"):
        loop = run_loop(engine, cyclomat, monkeypatch, 99, "_continuous_revaluation_loop")
    assert loop.waits == [] and engine.service.asked == []
    assert caplog.records[0].getMessage().startswith("❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode!")
    assert TickClient.instances[0].stopped == 1


def test_stop_during_the_wait_ends_at_once(batch_road, cyclomat, monkeypatch):
    engine = batch_road
    engine.portfolio = Book(("OGDC", 1))
    engine.service = Quotes(OGDC={"price": 10.0})
    engine.config = cyclomat.EngineConfig(revaluation_interval=3600)

    async def main():
        engine._revaluation_stop_event = asyncio.Event()
        task = asyncio.ensure_future(engine._continuous_revaluation_loop())
        while not engine.published:
            await asyncio.sleep(0)
        engine._revaluation_stop_event.set()
        await asyncio.wait_for(task, 5)

    asyncio.run(main())
    assert engine.published == [{"OGDC": 10.0}] and TickClient.instances[0].stopped == 1


def test_a_missing_stop_event_is_fatal(batch_road, capsys):
    engine = batch_road
    engine.portfolio = Book()
    engine._revaluation_stop_event = None
    capsys.readouterr()
    asyncio.run(engine._continuous_revaluation_loop())
    out = capsys.readouterr().out
    assert out.startswith("Fatal error in revaluation loop: ") and "is_set" in out
    assert TickClient.instances[0].stopped == 1


def test_a_map_of_prices_only_is_passed_on_as_it_is(engine, computing):
    calls = computing()
    engine._telemetry = CallbackTelemetry(lambda p: None)
    prices = {"OGDC": 101.0, "HBL": 7}
    engine._publish_revaluation_update(NOW, prices)
    assert calls[0]["latest_prices"] is prices
