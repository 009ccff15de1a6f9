"""talvex.planbridge: StrategyAdapter, a user Strategy as the engine's strategy."""

import datetime as dt
from types import SimpleNamespace

import pandas as pd
import pytest

import talvex.planbridge as planbridge
from talvex.planbridge import StrategyAdapter
from talvex.strategy import Strategy
from talvex.trader_core.strategies.base import BaseStrategy


def frame(*prices):
    """An intraday frame as the engine's batch road hands it over."""
    return pd.DataFrame({"ts": list(range(len(prices))), "price": list(prices), "volume": [100] * len(prices)})


class Recorder(Strategy):
    """Queues the orders a test scripts for each on_data run and records what it saw."""

    def __init__(self, symbols=None, plan=None, fail=None):
        super().__init__(symbols)
        self.plan = plan or []  # list of (method, symbol, quantity)
        self.fail = fail
        self.runs = []
        self.contexts = []

    def on_data(self, data):
        self.runs.append(dict(data))
        self.contexts.append(self.get_context())
        for method, symbol, qty in self.plan:
            getattr(self, method)(symbol, qty)
        if self.fail:
            raise self.fail


class Service:
    """Portfolio service with the two operations the adapter reads."""

    def __init__(self, positions=(), fail=None):
        self.summary = SimpleNamespace(cash=1000, equity=1500.5, unrealized_pnl=-2, realized_pnl=3.25,
                                       last_updated=dt.datetime(2025, 3, 10, 10, 0), positions=list(positions))
        self.trades = [{"id": "t1"}]
        self.fail = fail
        self.trade_calls = []

    def get_summary(self):
        if self.fail:
            raise self.fail
        return self.summary

    def get_trades(self, limit):
        self.trade_calls.append(limit)
        return self.trades


# ---------------------------------------------------------------- construction


def test_module_and_construction():
    assert planbridge.__all__ == ["StrategyAdapter"]
    assert planbridge.BaseStrategy is BaseStrategy and planbridge.Strategy is Strategy
    assert StrategyAdapter.__bases__ == (BaseStrategy,)
    assert "name" not in vars(StrategyAdapter)
    user = Recorder(["ogdc"])
    user.min_history_bars = 30
    a = StrategyAdapter(user)
    assert list(vars(a)) == ["user_strategy", "portfolio_service", "min_history_bars", "_current_symbol",
                             "_all_symbols_data", "_current_prices", "_expected_symbols", "_signals_cache",
                             "_cycle_processed", "_last_cycle_symbols"]
    assert (a.user_strategy, a.portfolio_service, a.min_history_bars, a._current_symbol) == (user, None, 30, None)
    assert (a._all_symbols_data, a._current_prices, a._expected_symbols, a._signals_cache,
            a._cycle_processed, a._last_cycle_symbols) == ({}, {}, [], {}, False, set())
    assert StrategyAdapter(Recorder(), portfolio_service="svc").min_history_bars == 0
    assert a.get_name() == "Recorder"
    service = Service()
    a.set_portfolio_service(service)
    assert a.portfolio_service is service


def test_set_engine_reaches_the_user_strategy():
    user = Recorder()
    engine = object()
    assert StrategyAdapter(user).set_engine(engine) is None
    assert user._engine is engine and "engine" not in vars(StrategyAdapter(user))


# ---------------------------------------------------------------- batch cycles


def test_two_symbol_cycles_answer_on_the_completing_call(capsys):
    user = Recorder(["ogdc", "hubc"], plan=[("buy", "ogdc", 5), ("sell", "HUBC", 3)])
    a = StrategyAdapter(user)
    for cycle in range(3):
        assert a.generate_signal("OGDC", frame(10.0, 11.0 + cycle)) == "HOLD"
        assert a.generate_signal("HUBC", frame(20.0, 21.0 + cycle)) == "SELL"
        assert len(user.runs) == cycle + 1
        assert list(user.runs[-1]) == ["OGDC", "HUBC"]
        assert user.contexts[-1]["current_prices"] == {"OGDC": 11.0 + cycle, "HUBC": 21.0 + cycle}
    # Asked again within the processed cycle, a later symbol answers from the cache.
    assert a.generate_signal("HUBC", frame(1.0)) == "SELL" and len(user.runs) == 3
    assert a._signals_cache == {"OGDC": "BUY", "HUBC": "SELL"}


def test_later_order_wins_and_quantities_never_leave():
    user = Recorder(["OGDC"], plan=[("buy", "ogdc", 5), ("sell", "ogdc", 999)])
    a = StrategyAdapter(user)
    assert a.generate_signal("OGDC", frame(1.0)) == "SELL"
    assert a._signals_cache == {"OGDC": "SELL"}


def test_single_symbol_runs_every_call():
    user = Recorder(["ogdc"], plan=[("buy", "ogdc", 1)])
    a = StrategyAdapter(user)
    for n in range(1, 4):
        assert a.generate_signal("OGDC", frame(1.0)) == "BUY"
        assert len(user.runs) == n and list(user.runs[-1]) == ["OGDC"]
        assert user.get_orders() == [{"symbol": "OGDC", "side": "BUY", "quantity": 1}]  # cleared before each run


def test_user_strategy_without_symbols_runs_at_every_call():
    user = Recorder(plan=[("buy", "hubc", 1)])
    a = StrategyAdapter(user)
    assert a.generate_signal("OGDC", frame(1.0)) == "HOLD"
    assert a.generate_signal("HUBC", frame(2.0)) == "BUY"
    assert [list(r) for r in user.runs] == [["OGDC"], ["HUBC"]]
    assert a._expected_symbols == []


def test_symbol_the_engine_never_asks_blocks_the_cycle():
    user = Recorder(["OGDC", "NEVER"], plan=[("buy", "ogdc", 1)])
    a = StrategyAdapter(user)
    for _ in range(3):
        assert a.generate_signal("OGDC", frame(1.0)) == "HOLD"
    assert user.runs == []


def test_frames_are_normalised_copies():
    user = Recorder(["OGDC"])
    a = StrategyAdapter(user)
    f = pd.DataFrame({"ts": [1, 2], "price": [10.0, 11.0]})
    a.generate_signal("ogdc", f)
    seen = user.runs[0]["OGDC"]
    assert list(f.columns) == ["ts", "price"]
    assert list(seen.columns) == ["ts", "price", "close", "volume"]
    assert seen["close"].tolist() == [10.0, 11.0] and seen["volume"].tolist() == [0, 0]
    assert a._current_symbol == "ogdc" and a._current_prices == {"OGDC": 11.0}
    upper = pd.DataFrame({"CLOSE": [5.0], "VOLUME": [7]})
    a.generate_signal("OGDC", upper)
    seen = user.runs[1]["OGDC"]
    assert seen["close"].tolist() == [5.0] and seen["volume"].tolist() == [7]
    assert list(upper.columns) == ["CLOSE", "VOLUME"]


def test_empty_frame_counts_but_records_no_price():
    user = Recorder(["OGDC", "HUBC"], plan=[("buy", "hubc", 1)])
    a = StrategyAdapter(user)
    assert a.generate_signal("OGDC", frame()) == "HOLD"
    assert a.generate_signal("HUBC", frame(3.0)) == "BUY"
    assert len(user.runs) == 1 and len(user.runs[0]["OGDC"]) == 0
    assert user.contexts[0]["current_prices"] == {"HUBC": 3.0}


def test_first_expected_symbol_again_starts_a_new_cycle():
    user = Recorder(["OGDC", "HUBC"], plan=[("buy", "ogdc", 1), ("buy", "hubc", 1)])
    a = StrategyAdapter(user)
    a.generate_signal("OGDC", frame(1.0))
    assert a.generate_signal("HUBC", frame(1.0)) == "BUY"
    old_buffer = a._all_symbols_data
    assert a.generate_signal("OGDC", frame(2.0)) == "HOLD"
    assert a._cycle_processed is False and list(a._all_symbols_data) == ["OGDC"]
    assert list(old_buffer) == ["OGDC", "HUBC"]  # a reset binds new objects; holders keep theirs


def test_unknown_symbol_resets_and_rereads_symbols():
    user = Recorder(["OGDC", "HUBC"])
    a = StrategyAdapter(user)
    a.generate_signal("OGDC", frame(1.0))
    a.generate_signal("HUBC", frame(1.0))
    assert a._last_cycle_symbols == {"OGDC", "HUBC"}
    user.symbols = ["PSO", "LUCK"]
    assert a.generate_signal("PSO", frame(1.0)) == "HOLD"
    assert a._expected_symbols == ["PSO", "LUCK"] and list(a._all_symbols_data) == ["PSO"]
    # _last_cycle_symbols is kept, so the next unknown symbol resets again.
    assert a.generate_signal("LUCK", frame(1.0)) == "HOLD"
    assert list(a._all_symbols_data) == ["LUCK"] and len(user.runs) == 1


def test_on_data_raising_after_queueing_still_answers(capsys):
    user = Recorder(["OGDC"], plan=[("sell", "ogdc", 1)], fail=KeyError("missing column"))
    a = StrategyAdapter(user)
    assert a.generate_signal("OGDC", frame(1.0)) == "SELL"
    out, err = capsys.readouterr()
    assert out == "[StrategyAdapter] Error in Recorder.on_data: 'missing column'\n"
    assert "Traceback" in err and "KeyError: 'missing column'" in err


def test_interruptions_are_not_swallowed():
    user = Recorder(["OGDC"], fail=KeyboardInterrupt())
    a = StrategyAdapter(user)
    with pytest.raises(KeyboardInterrupt):
        a.generate_signal("OGDC", frame(1.0))
    assert a._cycle_processed is False


@pytest.mark.parametrize(
    "orders,error",
    [([{"side": "BUY"}], KeyError), ([{"symbol": "OGDC"}], KeyError), ([{"symbol": 5, "side": "BUY"}], AttributeError)],
)
def test_bad_orders_escape_and_the_cycle_processes_again(orders, error):
    class Bad(Recorder):
        def get_orders(self):
            return orders

    user = Bad(["OGDC"])
    a = StrategyAdapter(user)
    with pytest.raises(error):
        a.generate_signal("OGDC", frame(1.0))
    assert a._cycle_processed is False
    with pytest.raises(error):
        a.generate_signal("OGDC", frame(1.0))
    assert len(user.runs) == 2


def test_argument_and_cached_side_kinds():
    a = StrategyAdapter(Recorder(["OGDC"]))
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        a.generate_signal(5, frame(1.0))
    with pytest.raises(TypeError, match="Argument 'prices' has incorrect type"):
        a.build_context([("OGDC", 1.0)])
    assert a.generate_signal("ogdc\udcff", frame(1.0)) == "HOLD"  # any text is a symbol

    class OddSide(Recorder):
        def get_orders(self):
            return [{"symbol": "OGDC", "side": 1}, {"symbol": "HUBC", "side": None}]

    b = StrategyAdapter(OddSide())
    with pytest.raises(TypeError, match="Expected str, got int"):
        b.generate_signal("OGDC", frame(1.0))
    assert b.generate_signal("HUBC", frame(1.0)) is None


# ---------------------------------------------------------------- context


def test_context_without_a_service():
    a = StrategyAdapter(Recorder())
    ctx = a.build_context()
    assert ctx == {"current_prices": {}, "positions": [], "portfolio_summary": {}, "trades": []}
    assert list(ctx) == ["current_prices", "positions", "portfolio_summary", "trades"]
    assert ctx["current_prices"] is a._current_prices  # shared: prices recorded later show in it
    given = {"OGDC": 9.0}
    assert a.build_context(given)["current_prices"] is given
    assert a.build_context({})["current_prices"] is a._current_prices


def test_context_from_the_service():
    service = Service(positions=[
        {"symbol": "OGDC", "qty": 10, "avg_cost": 100.0},
        SimpleNamespace(symbol="HUBC", qty=4, avg_cost=50.0),
        {"symbol": "", "qty": 1},
        {"qty": 1},
        SimpleNamespace(qty=3),
        {"symbol": "PSO"},
    ])
    a = StrategyAdapter(Recorder(), service)
    a._current_prices["OGDC"] = 110.0
    ctx = a.build_context()
    assert ctx["portfolio_summary"] == {"cash": 1000.0, "equity": 1500.5, "unrealized_pnl": -2.0,
                                        "realized_pnl": 3.25, "last_updated": "2025-03-10T10:00:00"}
    assert all(type(v) is float for k, v in ctx["portfolio_summary"].items() if k != "last_updated")
    assert ctx["positions"] == [
        {"symbol": "OGDC", "qty": 10, "avg_cost": 100.0, "market_value": 1100.0, "current_price": 110.0},
        {"symbol": "HUBC", "qty": 4, "avg_cost": 50.0, "market_value": 200.0, "current_price": 50.0},
        {"symbol": "PSO", "qty": 0, "avg_cost": 0.0, "market_value": 0.0, "current_price": 0.0},
    ]
    assert list(ctx["positions"][0]) == ["symbol", "qty", "avg_cost", "market_value", "current_price"]
    assert ctx["trades"] is service.trades and service.trade_calls == [100]
    service.summary.last_updated = None
    ctx = a.build_context({"HUBC": 60.0})
    assert ctx["portfolio_summary"]["last_updated"] is None
    assert [p["current_price"] for p in ctx["positions"]] == [100.0, 60.0, 0.0]


def test_context_building_failures_keep_what_was_built(capsys):
    a = StrategyAdapter(Recorder(), Service(fail=RuntimeError("ledger locked")))
    ctx = a.build_context()
    assert ctx == {"current_prices": {}, "positions": [], "portfolio_summary": {}, "trades": []}
    assert capsys.readouterr().out == "[StrategyAdapter] Warning: Could not build context: ledger locked\n"
    service = Service(positions=[{"symbol": "OGDC", "qty": "x", "avg_cost": 2.0}])
    service.summary.positions.append({"symbol": "HUBC", "qty": 1, "avg_cost": object()})
    ctx = StrategyAdapter(Recorder(), service).build_context()
    assert ctx["portfolio_summary"]["cash"] == 1000.0
    assert ctx["positions"] == [] and ctx["trades"] == []  # stored only once complete
    assert "Could not build context" in capsys.readouterr().out


# ---------------------------------------------------------------- generate_signals


def test_generate_signals_single_symbol_and_unknown():
    user = Recorder(plan=[("buy", "unknown", 1)])
    a = StrategyAdapter(user)
    f = frame(1.0, 2.0, 3.0)
    out = a.generate_signals(f)
    assert out["signal"].tolist() == [1, 1, 1] and "signal" not in f.columns
    assert list(user.runs[0]) == ["UNKNOWN"]
    user.plan = [("sell", "ogdc", 1)]
    a.generate_signal("ogdc", f)
    assert a.generate_signals(f)["signal"].tolist() == [-1, -1, -1]


def test_generate_signals_runs_the_buffer_when_two_symbols_are_in(capsys):
    user = Recorder(["OGDC", "HUBC", "PSO"], fail=ValueError("bad frame"))
    a = StrategyAdapter(user)
    a.generate_signal("OGDC", frame(1.0))
    a.generate_signal("HUBC", frame(2.0))
    buffer = a._all_symbols_data
    out = a.generate_signals(frame(5.0))
    assert user.runs[0].keys() == {"OGDC", "HUBC"}
    assert "[StrategyAdapter] Error in multi-symbol on_data: bad frame" in capsys.readouterr().out
    assert a._all_symbols_data is not buffer and list(a._all_symbols_data) == ["HUBC"]
    assert out["signal"].tolist() == [0]


# ---------------------------------------------------------------- mended: orders the batch road cannot deliver


def test_orders_for_symbols_already_answered_are_reported(capsys):
    user = Recorder(["OGDC", "HUBC", "PSO"], plan=[("buy", "ogdc", 1), ("buy", "ogdc", 2), ("sell", "pso", 1),
                                                    ("buy", "LUCK", 1)])
    a = StrategyAdapter(user)
    assert a.generate_signal("OGDC", frame(1.0)) == "HOLD"
    assert a.generate_signal("HUBC", frame(1.0)) == "HOLD"
    assert capsys.readouterr().out == ""
    assert a.generate_signal("PSO", frame(1.0)) == "SELL"
    line = "[StrategyAdapter] Order for OGDC not executed: the engine asked OGDC before the cycle's data was complete\n"
    assert capsys.readouterr().out == line * 2


# ---------------------------------------------------------------- mended: the bar-close road


class BarCloseEngine:
    """The engine's per-bar strategy step, as it drives whatever strategy it holds."""

    def __init__(self, strategy):
        self.strategy = strategy
        self.executed = []
        self.errors = []

    def execute_order(self, **order):
        self.executed.append(order)
        return {"success": True}

    def bar_close(self, symbol, df, timestamp):
        s = self.strategy
        try:
            if hasattr(s, "on_data"):
                s.on_data({symbol: df})
            orders = s.get_orders()
            if orders:
                for order in orders:
                    sym = str(order.get("symbol", "")).upper()
                    if hasattr(s, "symbols") and sym != symbol.upper():
                        continue
                    self.execute_order(symbol=sym, side=order.get("side", "BUY"), quantity=order.get("quantity", 0),
                                       execution_timestamp=timestamp, source="strategy_bar_close")
                s.clear_orders()
        except Exception as e:
            self.errors.append(f"Strategy execution error for {symbol}: {e}")


def bars(*closes):
    return pd.DataFrame({"timestamp": range(len(closes)), "open": closes, "high": closes, "low": closes,
                         "close": closes, "volume": [10] * len(closes)})


def test_bar_close_road_drives_the_user_strategy():
    service = Service(positions=[{"symbol": "OGDC", "qty": 2, "avg_cost": 90.0}])
    user = Recorder(["ogdc", "hubc"], plan=[("buy", "ogdc", 5), ("sell", "hubc", 1)])
    a = StrategyAdapter(user, service)
    assert a.symbols == ["OGDC", "HUBC"]
    engine = BarCloseEngine(a)
    engine.bar_close("OGDC", bars(99.0, 100.0), "t1")
    assert engine.errors == []
    assert engine.executed == [{"symbol": "OGDC", "side": "BUY", "quantity": 5, "execution_timestamp": "t1",
                                "source": "strategy_bar_close"}]
    assert list(user.runs[0]) == ["OGDC"]
    ctx = user.contexts[0]
    assert ctx["current_prices"] == {"OGDC": 100.0}
    assert ctx["positions"][0]["market_value"] == 200.0 and ctx["portfolio_summary"]["cash"] == 1000.0
    assert user.get_orders() == []  # cleared after the bar's orders went out
    assert a.get_orders() == [] and a.clear_orders() is None


class FrameKind(pd.DataFrame):
    pass


@pytest.mark.parametrize("closes, kind, expected", [
    ([99.5, 100.25], pd.DataFrame, 100.25),
    ([99, 101], pd.DataFrame, 101.0),  # int64 column
    ([99.0, float("nan")], pd.DataFrame, None),  # nan
    (pd.array([1.0, 2.5], dtype="Float64"), pd.DataFrame, 2.5),  # not a numpy column
    ([1, "3.5"], pd.DataFrame, 3.5),  # object column
    ([99.5, 7.0], FrameKind, 7.0),
])
def test_bar_close_prices_are_the_last_close_as_a_float(closes, kind, expected):
    user = Recorder(["OGDC"])
    a = StrategyAdapter(user)
    df = kind({"timestamp": [0, 1], "close": closes, "volume": [10, 10]})
    a.on_data({"ogdc": df})
    price = user.contexts[0]["current_prices"]["OGDC"]
    assert type(price) is float
    assert price == expected if expected is not None else price != price
    assert user.runs[0]["ogdc"] is df  # the frame itself reaches the strategy


def test_bar_close_errors_keep_the_orders_queued():
    user = Recorder(["OGDC"], plan=[("buy", "ogdc", 1)], fail=RuntimeError("indicator failed"))
    a = StrategyAdapter(user)
    engine = BarCloseEngine(a)
    engine.bar_close("OGDC", bars(1.0), "t1")
    assert engine.errors == ["Strategy execution error for OGDC: indicator failed"]
    assert engine.executed == [] and len(a.get_orders()) == 1


def test_symbols_follow_the_user_strategy():
    class NoSymbols:
        pass

    a = StrategyAdapter(NoSymbols())
    assert not hasattr(a, "symbols")
    user = Recorder()
    b = StrategyAdapter(user)
    assert b.symbols == []
    user.symbols = ["ogdc"]
    assert b.symbols == ["OGDC"] and user.symbols == ["ogdc"]
    with pytest.raises(AttributeError):
        b.symbols = ["X"]


# ---------------------------------------------------------------- a user strategy file through loader and adapter


USER_FILE = '''
from talvex.strategy import Strategy


class Crossing(Strategy):
    """Buys a symbol whose last close is above its first; sells the rest at once."""

    def on_data(self, data):
        for symbol, frame in data.items():
            if frame["close"].iloc[-1] > frame["close"].iloc[0]:
                self.buy(symbol, 10)
            elif self.positions.get(symbol.upper()):
                self.sell_now(symbol, self.positions[symbol.upper()]["qty"])
'''


class ImmediateEngine(BarCloseEngine):
    """The fake engine also fills immediate orders."""

    def execute_immediate(self, symbol, side, quantity, price=None):
        self.executed.append({"symbol": symbol, "side": side, "quantity": quantity, "source": "strategy_immediate"})
        return {"success": True, "quantity": quantity}


def test_user_strategy_file_loaded_wrapped_and_driven(tmp_path):
    from talvex.planfinder import load_strategy

    path = tmp_path / "crossing.py"
    path.write_text(USER_FILE)
    service = Service(positions=[{"symbol": "HUBC", "qty": 7, "avg_cost": 20.0}])
    user = load_strategy(str(path), ["ogdc", "hubc"])
    adapter = StrategyAdapter(user, service)
    engine = ImmediateEngine(adapter)
    adapter.set_engine(engine)

    # Batch road: the completing call answers; HUBC falls, so it is sold at once.
    assert adapter.generate_signal("OGDC", frame(10.0, 12.0)) == "HOLD"
    assert adapter.generate_signal("HUBC", frame(20.0, 19.0)) == "HOLD"
    assert engine.executed == [{"symbol": "HUBC", "side": "SELL", "quantity": 7, "source": "strategy_immediate"}]
    # Bar-close road (a run uses one road; start it from an empty queue): the bar's own orders go out.
    engine.executed.clear()
    user.clear_orders()
    engine.bar_close("OGDC", bars(10.0, 11.0), "t2")
    assert [(o["symbol"], o["side"], o["quantity"], o["source"]) for o in engine.executed] == [
        ("OGDC", "BUY", 10, "strategy_bar_close")]
    assert engine.errors == [] and user.get_orders() == []
