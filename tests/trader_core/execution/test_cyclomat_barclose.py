"""The stream road's trading: bar closes, the seeded first evaluation and tick revaluations."""

from datetime import datetime, timedelta, timezone

import pandas as pd
import pytest
from support.engine_kit import Recorder, pkt
from talvex.data.candlesmith import AggregatedBar
from talvex.trader_core.execution.mockledger import PaperAccountManager
from talvex.trader_core.strategies.base import BaseStrategy

T0 = datetime(2025, 12, 17, 5, 15, tzinfo=timezone.utc)


def bars(n, symbol="OGDC", start=T0):
    return pd.DataFrame({"timestamp": [start + timedelta(minutes=i) for i in range(n)],
                         "open": [100.0 + i for i in range(n)], "high": [101.0 + i for i in range(n)],
                         "low": [99.0 + i for i in range(n)], "close": [100.5 + i for i in range(n)],
                         "volume": [1000 * (i + 1) for i in range(n)]})


class Provider:
    """A stream provider stand-in: bar histories by symbol and mark prices."""

    def __init__(self, histories=None, marks=None):
        self.histories = histories or {}
        self.marks = marks if marks is not None else {}
        self.asked = []

    def get_bar_history(self, symbol, bars=None):
        self.asked.append(symbol)
        history = self.histories.get(symbol)
        if isinstance(history, BaseException):
            raise history
        return history

    def get_mtm_prices(self):
        return dict(self.marks)


class OrderStrategy:
    """Queues `orders` at each run; records what it saw."""

    name = "orders"

    def __init__(self, orders, symbols=None, on_data=True):
        self.orders = list(orders)
        self.seen = []
        self.cleared = 0
        if symbols is not None:
            self.symbols = symbols
        if on_data:
            self.on_data = lambda data: self.seen.append(data)

    def generate_signal(self, symbol, frame):
        return "HOLD"

    def get_orders(self):
        return self.orders

    def clear_orders(self):
        self.cleared += 1
        self.orders = []


def fill(**kwargs):
    return {"success": True, "trade": {}, "execution_price": 100.0, "quantity": kwargs["quantity"],
            "commission": 0.0, "slippage_bps": 0.0}


@pytest.fixture
def streaming(make_engine):
    def make(strategy, provider=None, symbols=("OGDC",), execute=fill, push=None):
        engine = make_engine(symbols=list(symbols), strategy=strategy, data_service=provider or Provider(),
                             in_process_push=push)
        engine._using_websocket = True
        orders = Recorder(execute_order=execute)
        engine.execute_order = orders.execute_order
        engine.order_log = orders
        return engine
    return make


def executed(engine):
    return [c[2] for c in engine.order_log.calls]


def bar(symbol="OGDC", ts=T0, volume=12345):
    return AggregatedBar(symbol=symbol, timestamp=ts, open=100.0, high=101.256, low=99.5, close=100.754,
                         volume=volume)


def test_bar_close_runs_the_strategy_on_the_bars_and_fills_its_orders(streaming, capsys):
    history = bars(3)
    strategy = OrderStrategy([{"symbol": "ogdc", "side": "BUY", "quantity": 10},
                              {"symbol": "OGDC", "side": "sell", "quantity": 5, "tag": "x"}])
    provider = Provider({"OGDC": history})
    engine = streaming(strategy, provider)
    capsys.readouterr()
    assert engine._on_websocket_bar_close(bar()) is None
    assert provider.asked == ["OGDC"]
    [seen] = strategy.seen
    assert list(seen) == ["OGDC"] and seen["OGDC"] is history
    assert executed(engine) == [
        dict(symbol="OGDC", side="BUY", quantity=10, execution_timestamp=T0, source="strategy_bar_close"),
        dict(symbol="OGDC", side="sell", quantity=5, execution_timestamp=T0, source="strategy_bar_close")]
    assert strategy.cleared == 1
    assert capsys.readouterr().out == (
        "📊 Bar closed: OGDC @ 2025-12-17 05:15:00 UTC | OHLC: 100.00/101.26/99.50/100.75 | V:12,345 | "
        "Total bars: 3 | Source: WebSocket (aggregated from ticks)\n")


@pytest.mark.parametrize("history", [None, bars(0)])
def test_bar_close_without_history_skips_the_strategy(streaming, capsys, history):
    strategy = OrderStrategy([{"symbol": "OGDC"}])
    engine = streaming(strategy, Provider({"OGDC": history}))
    capsys.readouterr()
    engine._on_websocket_bar_close(bar(ts=pkt(2025, 12, 17, 10, 0)))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("📊 Bar closed: OGDC @ 2025-12-17 10:00:00 UTC |") and "Total bars: 0 |" in out[0]
    assert out[1:] == ["⚠️  OGDC: No bar history available yet (first bar)"]
    assert strategy.seen == [] and executed(engine) == [] and strategy.cleared == 0


def test_bar_close_errors_are_printed_with_the_traceback(streaming, capsys):
    engine = streaming(OrderStrategy([]), Provider({"OGDC": RuntimeError("history down")}))
    capsys.readouterr()
    engine._on_websocket_bar_close(bar())
    out = capsys.readouterr().out
    assert out.startswith("❌ Error handling bar close for OGDC: history down\nTraceback (most recent call last):")
    assert "RuntimeError: history down" in out


@pytest.mark.parametrize("symbols, orders, expected, dropped", [
    # without a `symbols` attribute every order is filled, whatever its symbol
    (None, [{"symbol": "HBL", "quantity": 3}], [("HBL", "BUY", 3)], False),
    # with one, an order for another symbol is dropped (and cleared with the rest)
    (["OGDC", "HBL"], [{"symbol": "HBL", "quantity": 3}, {"symbol": "ogdc"}], [("OGDC", "BUY", 0)], True),
    # defaults: no symbol is empty text, no side a BUY, no quantity 0
    (None, [{}], [("", "BUY", 0)], False),
])
def test_order_symbols_and_defaults(streaming, capsys, symbols, orders, expected, dropped):
    strategy = OrderStrategy(orders, symbols=symbols)
    engine = streaming(strategy)
    capsys.readouterr()
    engine._execute_strategy_for_symbol("OGDC", bars(2), T0)
    assert [(c["symbol"], c["side"], c["quantity"]) for c in executed(engine)] == expected
    assert strategy.cleared == 1
    out = capsys.readouterr().out
    assert ("⏭️  Strategy order BUY 3 HBL dropped at the OGDC bar close: not this bar's symbol\n" in out) is dropped


def test_refused_orders_are_named_on_the_console(streaming, capsys):
    def refuse(**kwargs):
        return {"success": False, "error": "Insufficient cash", "execution_price": 0.0, "quantity": 0,
                "commission": 0.0, "slippage_bps": 0.0}
    strategy = OrderStrategy([{"symbol": "OGDC", "side": "BUY", "quantity": 500}])
    engine = streaming(strategy, execute=refuse)
    capsys.readouterr()
    engine._execute_strategy_for_symbol("OGDC", bars(1), T0)
    assert capsys.readouterr().out == "⚠️ Strategy order refused for OGDC (BUY 500): Insufficient cash\n"
    assert strategy.cleared == 1


def test_a_failing_order_does_not_stop_the_others(streaming, capsys):
    def execute(**kwargs):
        if kwargs["quantity"] == 1:
            raise ValueError("bad order")
        return fill(**kwargs)
    strategy = OrderStrategy([{"symbol": "OGDC", "quantity": q} for q in (1, 2, 3)])
    engine = streaming(strategy, execute=execute)
    capsys.readouterr()
    engine._execute_strategy_for_symbol("OGDC", bars(1), T0)
    assert [c["quantity"] for c in executed(engine)] == [1, 2, 3]
    assert strategy.cleared == 1
    out = capsys.readouterr().out
    assert out.startswith("Failed to execute strategy order for OGDC: bad order\nTraceback")
    assert "ValueError: bad order" in out


def test_an_unreadable_order_ends_the_run_and_keeps_the_queue(streaming, capsys):
    strategy = OrderStrategy([{"symbol": "OGDC", "quantity": 1}, ["not", "a", "mapping"],
                              {"symbol": "OGDC", "quantity": 3}])
    engine = streaming(strategy)
    capsys.readouterr()
    engine._execute_strategy_for_symbol("OGDC", bars(1), T0)
    assert [c["quantity"] for c in executed(engine)] == [1]
    assert strategy.cleared == 0 and len(strategy.orders) == 3
    out = capsys.readouterr().out
    assert out == ("Strategy execution error for OGDC: 'list' object has no attribute 'get'\n"
                   "AttributeError: 'list' object has no attribute 'get'\n")  # with its traceback


class FaultyStrategy(OrderStrategy):
    """Fails on odd-sized OGDC frames (one fault, its message changing with the frame) and on every HBL frame
    (another fault)."""

    def __init__(self):
        super().__init__([], on_data=False)

    def on_data(self, data):
        ((symbol, frame),) = data.items()
        if symbol == "HBL":
            raise KeyError(symbol)
        if len(frame) % 2:
            raise ValueError(f"bad frame of {len(frame)} bars")


def test_strategy_errors_are_counted_and_each_fault_shows_its_traceback_once(streaming, capsys):
    engine = streaming(FaultyStrategy(), symbols=("OGDC", "HBL"))
    assert (engine.strategy_evaluations, engine.strategy_errors, engine.first_strategy_error) == (0, 0, None)
    capsys.readouterr()
    for symbol, n in [("OGDC", 1), ("OGDC", 2), ("HBL", 1), ("OGDC", 3), ("HBL", 2), ("OGDC", 5)]:
        engine._execute_strategy_for_symbol(symbol, bars(n, symbol), T0)
    out = capsys.readouterr().out
    lines = out.splitlines()
    errors = [line for line in lines if line.startswith("Strategy execution error for ")]
    assert errors == ["Strategy execution error for OGDC: bad frame of 1 bars", "Strategy execution error for HBL: 'HBL'",
                      "Strategy execution error for OGDC: bad frame of 3 bars", "Strategy execution error for HBL: 'HBL'",
                      "Strategy execution error for OGDC: bad frame of 5 bars"]
    # a traceback follows the first line of each fault; the repeats are the line alone
    assert out.count("Traceback (most recent call last):") == 2
    assert [lines[lines.index(line) + 1].startswith("Traceback") for line in errors[:2]] == [True, True]
    assert lines[-3:] == errors[2:]
    assert (engine.strategy_evaluations, engine.strategy_errors) == (6, 5)
    assert engine.first_strategy_error == "Strategy execution error for OGDC: bad frame of 1 bars"


def test_the_tally_is_recorded_when_the_engine_stops(streaming, workdir, capsys):
    import json

    engine = streaming(FaultyStrategy(), symbols=("OGDC", "HBL"))
    engine._execute_strategy_for_symbol("OGDC", bars(2), T0)
    engine._execute_strategy_for_symbol("HBL", bars(2, "HBL"), T0)
    engine.is_running = True
    engine.stop()
    records = [json.loads(line) for line in (workdir / "logs" / "streams" / "b1" / "system.jsonl").read_text().splitlines()]
    assert [r["context"]["event"] for r in records] == ["strategy_evaluations", "bot_stopped"]
    assert records[0]["level"] == "warning" and records[0]["message"] == "strategy_evaluations: 2 evaluations, 1 failed"
    assert records[0]["context"] == {"event": "strategy_evaluations", "evaluations": 2, "failed": 1,
                                     "first_error": "Strategy execution error for HBL: 'HBL'"}


def test_the_dashboard_hears_of_every_evaluation_and_of_the_stop(streaming):
    """The run's state reaches the in-process push (the dashboard) after each evaluation, failed or
    not, with the bar's time and the tally, the first and the latest failure; then "stopped"."""
    pushed = []
    engine = streaming(FaultyStrategy(), symbols=("OGDC", "HBL"), push=pushed.append)
    for symbol, n in [("OGDC", 2), ("HBL", 1), ("OGDC", 3)]:
        engine._execute_strategy_for_symbol(symbol, bars(n, symbol), T0 + timedelta(minutes=n))
    engine.is_running = True
    engine.stop()
    runs = [p for p in pushed if p.get("type") == "run"]
    assert [(r["status"], r["timestamp"], r["evaluations"], r["failed"], r["last_error"]) for r in runs] == [
        ("running", T0 + timedelta(minutes=2), 1, 0, None),
        ("running", T0 + timedelta(minutes=1), 2, 1, "Strategy execution error for HBL: 'HBL'"),
        ("running", T0 + timedelta(minutes=3), 3, 2, "Strategy execution error for OGDC: bad frame of 3 bars"),
        ("stopped", runs[-1]["timestamp"], 3, 2, "Strategy execution error for OGDC: bad frame of 3 bars"),
    ]
    assert {r["first_error"] for r in runs[1:]} == {"Strategy execution error for HBL: 'HBL'"}
    assert runs[-1]["timestamp"].tzinfo is not None and {r["bot_id"] for r in runs} == {"b1"}
    assert engine.last_strategy_error == "Strategy execution error for OGDC: bad frame of 3 bars"


@pytest.mark.parametrize("orders", [[], None])
def test_no_orders_execute_nothing_and_clear_nothing(streaming, orders):
    strategy = OrderStrategy([], on_data=False)
    strategy.orders = orders
    engine = streaming(strategy)
    engine._execute_strategy_for_symbol("OGDC", bars(1), T0)
    assert executed(engine) == [] and strategy.cleared == 0


# ---------------------------------------------------------------- ticks


@pytest.fixture
def ticking(streaming):
    def make(marks, source_of_truth=False):
        engine = streaming(OrderStrategy([]), Provider(marks=marks))
        engine.portfolio = Recorder()
        engine._backend_is_source_of_truth = lambda: source_of_truth
        return engine
    return make


def test_ticks_revalue_the_books_at_usable_marks(ticking, cyclomat, monkeypatch):
    monkeypatch.setattr(cyclomat, "now_tz", lambda: pkt(2025, 12, 17, 11, 0))
    engine = ticking({"OGDC": 101.5, "HBL": 0.0, "PSO": float("nan"), "LUCK": 50})
    assert engine._on_backend_heartbeat_tick(object()) is None
    [(name, args, _)] = engine.portfolio.calls
    assert name == "revalue_and_snapshot"
    assert args == (pkt(2025, 12, 17, 11, 0), {"OGDC": 101.5, "LUCK": 50})  # never marked at zero


@pytest.mark.parametrize("marks, source_of_truth", [({"OGDC": 100.0}, True), ({}, False), ({"OGDC": 0.0}, False)])
def test_ticks_that_revalue_nothing(ticking, marks, source_of_truth):
    engine = ticking(marks, source_of_truth)
    engine._on_backend_heartbeat_tick(object())
    assert engine.portfolio.calls == []


def test_tick_errors_go_to_the_debug_log(ticking, caplog):
    engine = ticking({"OGDC": 100.0})
    engine.portfolio = Recorder(revalue_and_snapshot=RuntimeError("ledger locked"))
    with caplog.at_level("DEBUG", logger="talvex.trader_core.execution.cyclomat"):
        engine._on_backend_heartbeat_tick(object())
    assert [r.getMessage() for r in caplog.records] == ["Heartbeat revalue skipped: ledger locked"]


# ---------------------------------------------------------------- seeded first evaluation

RULE = "=" * 70


def test_seeded_evaluation_runs_the_symbols_with_bars(streaming, cyclomat, monkeypatch, capsys):
    history = bars(4)
    no_column = bars(2).drop(columns=["timestamp"])
    provider = Provider({"OGDC": history, "HBL": None, "PSO": RuntimeError("boom"), "LUCK": no_column})
    strategy = OrderStrategy([])
    engine = streaming(strategy, provider, symbols=["OGDC", "HBL", "PSO", "LUCK"])
    runs = []
    engine._execute_strategy_for_symbol = lambda symbol, df, ts: runs.append((symbol, df, ts))
    monkeypatch.setattr(cyclomat, "now_tz", lambda: pkt(2025, 12, 17, 12, 0))
    capsys.readouterr()
    assert engine._evaluate_strategy_with_seeded_data() is None
    assert [(s, df is h) for (s, df, _), h in zip(runs, [history, no_column])] == [("OGDC", True), ("LUCK", True)]
    last = runs[0][2]
    assert type(last) is datetime and last == T0 + timedelta(minutes=3)
    assert runs[1][2] == pkt(2025, 12, 17, 12, 0)
    assert capsys.readouterr().out.splitlines() == [
        "", RULE, "🔍 Initial Strategy Evaluation with Seeded Historical Data", RULE,
        "  📊 OGDC: 4 bar(s) available",
        "  ⏭️  HBL: No historical bars (will wait for WebSocket bars)",
        "  ❌ PSO: Error during initial evaluation: boom",
        "  📊 LUCK: 2 bar(s) available",
        RULE,
        "✅ Initial evaluation complete: 2 symbol(s) evaluated",
        "⏭️  Skipped: 2 symbol(s) (no historical data)",
        "📊 Strategy will now react to live WebSocket bar close events",
        RULE, ""]


def test_seeded_evaluation_on_a_fresh_provider(streaming, capsys):
    engine = streaming(OrderStrategy([]), Provider(), symbols=[])
    capsys.readouterr()
    engine._evaluate_strategy_with_seeded_data()
    assert capsys.readouterr().out.splitlines() == [
        "", RULE, "🔍 Initial Strategy Evaluation with Seeded Historical Data", RULE, RULE,
        "ℹ️  No symbols evaluated (no seeded historical data)",
        "📊 Strategy will evaluate when first bar closes from WebSocket", RULE, ""]


def test_seeded_evaluation_runs_the_real_strategy_step(streaming, capsys):
    strategy = OrderStrategy([{"symbol": "OGDC", "quantity": 7}])
    engine = streaming(strategy, Provider({"OGDC": bars(3)}))
    engine._evaluate_strategy_with_seeded_data()
    [call] = executed(engine)
    assert call["quantity"] == 7 and call["execution_timestamp"] == T0 + timedelta(minutes=2)
    assert strategy.cleared == 1


def test_seeded_evaluation_only_on_the_stream_road(streaming, capsys):
    provider = Provider({"OGDC": bars(3)})
    engine = streaming(OrderStrategy([]), provider)
    engine._using_websocket = False
    capsys.readouterr()
    engine._evaluate_strategy_with_seeded_data()
    assert capsys.readouterr().out == "" and provider.asked == []


# ---------------------------------------------------------------- with the engine's own order execution


class LivePrices(Provider):
    def get_latest_price(self, symbol):
        return 100.0


def test_bar_close_fills_orders_in_the_books(make_engine, capsys):
    strategy = OrderStrategy([{"symbol": "OGDC", "side": "BUY", "quantity": 10},
                              {"symbol": "OGDC", "side": "HOLD", "quantity": 5}])
    engine = make_engine(strategy=strategy, data_service=LivePrices({"OGDC": bars(2)}))
    engine._using_websocket = True
    capsys.readouterr()
    engine._on_websocket_bar_close(bar())
    [position] = engine.portfolio.get_summary().positions
    assert position["symbol"] == "OGDC" and position["qty"] == 10
    [trade] = engine.portfolio.get_trades()
    assert trade["side"] == "BUY" and trade["quantity"] == 10 and trade["price"] == pytest.approx(100.05)
    out = capsys.readouterr().out
    assert "⚠️ Strategy order refused for OGDC (HOLD 5): Invalid side: HOLD. Must be 'BUY' or 'SELL'\n" in out
    assert strategy.cleared == 1


# ---------------------------------------------------------------- the templates' default against the ledger


class Marks(BaseStrategy):
    """A template whose newest mark is whatever the test sets (the base's bar-close default)."""

    def __init__(self, mark=0):  # never runs BaseStrategy.__init__, as the built-ins
        self.mark = mark
        self.symbols = ["OGDC"]

    def generate_signals(self, historical_data):
        df = historical_data.copy()
        df["signal"] = self.mark
        return df


def template_engine(make_engine, cash, strategy=None):
    strategy = strategy or Marks()
    strategy.order_notional = 10_000.0
    engine = make_engine(strategy=strategy, data_service=LivePrices({"OGDC": bars(1)}), cfg={"initial_cash": cash})
    engine._using_websocket = True
    return engine, strategy


def at_mark(engine, strategy, mark):
    strategy.mark = mark
    engine._on_websocket_bar_close(bar())


def held(engine):
    return {p["symbol"]: p["qty"] for p in engine.portfolio.get_summary().positions}


def test_template_sells_what_a_smaller_fill_bought(make_engine, capsys):
    engine, strategy = template_engine(make_engine, cash=9_000.0)
    at_mark(engine, strategy, 1)  # 10,000 / 100.5 = 99 shares wanted; the cash buys fewer
    bought = held(engine)["OGDC"]
    assert 0 < bought < 99
    at_mark(engine, strategy, 1)  # held: no second buy
    at_mark(engine, strategy, -1)
    assert held(engine) == {}
    trades = engine.portfolio.get_trades()
    assert [(t["side"], t["quantity"]) for t in reversed(trades)] == [("BUY", bought), ("SELL", bought)]
    assert "refused" not in capsys.readouterr().out
    # every fill left the saved account on the ledger's books
    saved = engine.account_manager.load_account()
    assert saved.cash == engine.portfolio.get_summary().cash and saved.positions == {}


def test_template_does_not_buy_on_top_of_a_restored_position(make_engine, workdir, capsys):
    PaperAccountManager(user_id="default", bot_id="b1").save_account(
        5_000.0, {"OGDC": {"qty": 40, "avg_cost": 99.0}}, 9_000.0)
    engine, strategy = template_engine(make_engine, cash=5_000.0)
    assert held(engine) == {"OGDC": 40}
    at_mark(engine, strategy, 1)
    assert engine.portfolio.get_trades() == []
    at_mark(engine, strategy, -1)
    [sale] = engine.portfolio.get_trades()
    assert (sale["side"], sale["quantity"]) == ("SELL", 40) and held(engine) == {}
    assert "refused" not in capsys.readouterr().out


def test_template_sells_nothing_after_a_refused_buy(make_engine, capsys):
    engine, strategy = template_engine(make_engine, cash=50.0)  # not one share at 100
    at_mark(engine, strategy, 1)
    out = capsys.readouterr().out
    assert "⚠️ Strategy order refused for OGDC (BUY 99): Insufficient cash" in out
    at_mark(engine, strategy, -1)
    assert engine.portfolio.get_trades() == [] and held(engine) == {}
    assert "SELL" not in capsys.readouterr().out
    assert strategy.portfolio_service is engine.portfolio
