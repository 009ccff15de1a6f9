"""Backtest engine: fills with the paper engine's rules into a temporary ledger."""

import math
import os
import sys
import types

import pandas as pd
import pytest

from talvex.trader_core import BacktestConfig, BacktestEngine
from talvex.trader_core.strategies.base import BaseStrategy

from support.market_replay import market_replay  # noqa: F401  (fixture)

# The computations use no NumPy or pandas form that is deprecated (a later release turns it into an error).
pytestmark = [pytest.mark.filterwarnings("error::DeprecationWarning"), pytest.mark.filterwarnings("error::FutureWarning")]

CLOSES = [100.0, 101.0, 99.0, 100.0, 104.0, 112.0, 120.0, 118.0]


def write_csv(path, closes=CLOSES, volumes=None, symbol=None, start="2024-01-01"):
    days = pd.bdate_range(start, periods=len(closes))
    df = pd.DataFrame({"Date": days.strftime("%Y-%m-%d"), "Open": closes, "High": [c + 1 for c in closes],
                       "Low": [c - 1 for c in closes], "Close": closes,
                       "Volume": volumes if volumes is not None else [1000] * len(closes)})
    if symbol is not None:
        df.insert(1, "Symbol", symbol)
    df.to_csv(path, index=False)
    return path


class Scripted(BaseStrategy):
    """Answers a fixed signal on given bar numbers (1-based: the length of the history seen)."""

    def __init__(self, plan):
        self.plan = plan
        self.seen = []

    def generate_signal(self, symbol, frame):
        self.seen.append((symbol, len(frame), float(frame["close"].iloc[-1])))
        return self.plan.get(len(frame), "HOLD")


def ask(px):
    return round(px * 1.0005, 2)


def bid(px):
    return round(px * 0.9995, 2)


def test_known_signals_give_exactly_the_expected_trades_cash_and_equity(tmp_path):
    csv = write_csv(tmp_path / "ogdc.csv")
    cfg = BacktestConfig(csv_path=str(csv), initial_cash=50_000.0, position_notional=10_000.0, slippage_bps=10.0,
                         commission_pct_notional=0.001, commission_per_share=0.01)
    engine = BacktestEngine(["ogdc"], Scripted({4: "BUY", 5: "BUY", 7: "SELL"}), cfg, bot_id="bt")
    result = engine.run()

    buy_px = ask(100.0) * (1 + 10 / 10_000)
    buy_fee = 100 * 0.01 + 100 * buy_px * 0.001
    sell_px = bid(120.0) * (1 - 10 / 10_000)
    sell_fee = 100 * 0.01 + 100 * sell_px * 0.001
    trades = result["trades"]
    assert [(t["side"], t["quantity"], t["source"]) for t in trades] == [("BUY", 100, "backtest_signal"),
                                                                           ("SELL", 100, "backtest_signal")]
    assert trades[0]["price"] == pytest.approx(buy_px, abs=1e-9)
    assert trades[0]["commission"] == pytest.approx(buy_fee, abs=1e-9)
    assert trades[1]["price"] == pytest.approx(sell_px, abs=1e-9)
    assert trades[0]["timestamp"].startswith("2024-01-04") and trades[1]["timestamp"].startswith("2024-01-09")
    cash = 50_000.0 - (100 * buy_px + buy_fee) + (100 * sell_px - sell_fee)
    assert result["cash"] == pytest.approx(cash, abs=1e-6)
    assert result["final_equity"] == pytest.approx(cash, abs=1e-6)
    assert result["realized_pnl"] == pytest.approx(cash - 50_000.0, abs=1e-6)
    assert result["positions"] == []
    assert result["start"].startswith("2024-01-01") and result["end"].startswith("2024-01-10")
    assert result["bars"] == len(CLOSES) and result["data_source"] == "csv"
    # The curve holds the books after every bar, marked at the close.
    curve = result["equity_curve"]
    assert len(curve) == len(CLOSES)
    assert curve[2]["equity"] == 50_000.0
    assert curve[4]["equity"] == pytest.approx(50_000.0 - (100 * buy_px + buy_fee) + 100 * 104.0, abs=1e-6)
    assert curve[-1]["equity"] == pytest.approx(cash, abs=1e-6)
    assert set(result["metrics"]) >= {"total_return_pct", "sharpe_ratio", "max_drawdown_pct", "win_loss_ratio"}
    assert result["metrics"]["total_return_pct"] == pytest.approx((cash - 50_000.0) / 500.0, abs=1e-9)
    # The ledger is the engine's portfolio and holds the same books.
    summary = engine.portfolio.get_summary()
    assert summary.cash == pytest.approx(cash, abs=1e-6)
    assert len(engine.portfolio.get_trades(limit=None)) == 2
    engine.close()


def test_exposure_and_turnover_come_from_the_bars_held_and_the_fills(tmp_path):
    """Hand-computed: a long held over two bars, then a short over two, fills at the close, no costs."""
    csv = write_csv(tmp_path / "x.csv")  # closes 100, 101, 99, 100, 104, 112, 120, 118

    class Plan(BaseStrategy):
        plan = {2: ("BUY", 50), 4: ("SELL", 50), 6: ("SELL", 10), 8: ("BUY", 10)}

        def generate_signal(self, symbol, frame):
            order = self.plan.get(len(frame))
            if order:
                close = float(frame["close"].iloc[-1])
                assert self.engine.execute_immediate(symbol, *order, price=close)["success"]
            return "HOLD"

    strat = Plan()
    cfg = BacktestConfig(csv_path=csv, initial_cash=10_000.0, allow_short=True, commission_pct_notional=0.0)
    engine = BacktestEngine(["OGDC"], strat, cfg)
    strat.engine = engine
    result = engine.run()
    # after each bar: gross value held and equity
    gross = [0.0, 50 * 101.0, 50 * 99.0, 0.0, 0.0, 10 * 112.0, 10 * 120.0, 0.0]
    equity = [10_000.0, 10_000.0, 9_900.0, 9_950.0, 9_950.0, 9_950.0, 9_870.0, 9_890.0]
    assert [p["equity"] for p in result["equity_curve"]] == pytest.approx(equity)
    metrics = result["metrics"]
    assert metrics["exposure_pct"] == pytest.approx(sum(g / e for g, e in zip(gross, equity)) / 8 * 100)
    assert metrics["exposure_pct"] == pytest.approx(15.4893, abs=1e-4)
    traded = 50 * 101.0 + 50 * 100.0 + 10 * 112.0 + 10 * 118.0
    assert metrics["turnover_pct"] == pytest.approx(traded / (sum(equity) / 8) * 100)
    # a run that never trades holds nothing and turns nothing over
    flat = BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=csv)).run()["metrics"]
    assert flat["exposure_pct"] == 0.0 and flat["turnover_pct"] == 0.0


def test_strategy_sees_the_bars_so_far_in_time_order(tmp_path):
    csv = tmp_path / "x.csv"
    write_csv(csv)
    df = pd.read_csv(csv).iloc[::-1]  # rows out of order in the file
    df.to_csv(csv, index=False)
    strat = Scripted({})
    BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run()
    assert [n for _, n, _ in strat.seen] == list(range(1, len(CLOSES) + 1))
    assert [c for _, _, c in strat.seen] == CLOSES


@pytest.mark.parametrize("road", ["signals", "orders"])
def test_bars_so_far_are_views_of_the_history_equal_to_its_first_rows(tmp_path, road):
    import numpy as np

    csv = write_csv(tmp_path / "x.csv")
    frames = []

    class Signals(BaseStrategy):
        def generate_signal(self, symbol, frame):
            frames.append(frame)
            return "HOLD"

    class Orders(BaseStrategy):
        def on_data(self, data):
            frames.extend(data.values())

        def get_orders(self):
            return []

    strat = Signals() if road == "signals" else Orders()
    BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run()
    whole = frames[-1]
    assert len(frames) == len(CLOSES) and list(whole["close"]) == CLOSES
    for n, frame in enumerate(frames, start=1):
        pd.testing.assert_frame_equal(frame, whole.iloc[:n])
        assert isinstance(frame.index, pd.RangeIndex)
        # No bar copies the history: every frame shares the whole history's arrays.
        assert np.shares_memory(frame["close"].to_numpy(), whole["close"].to_numpy())
        assert np.shares_memory(frame["timestamp"].array.asi8, whole["timestamp"].array.asi8)
    assert str(whole["timestamp"].dtype) == "datetime64[ns, UTC]"


def test_date_range_selects_whole_days_and_reports_them(tmp_path):
    csv = write_csv(tmp_path / "x.csv")
    strat = Scripted({})
    result = BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run(start="2024-01-03", end="2024-01-05")
    assert [c for _, _, c in strat.seen] == CLOSES[2:5]
    assert result["start"].startswith("2024-01-03") and result["end"].startswith("2024-01-05")
    with pytest.raises(ValueError, match="No price data"):
        BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run(start="2030-01-01")
    with pytest.raises(ValueError, match="before start"):
        BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run(start="2024-01-05", end="2024-01-03")


@pytest.mark.parametrize("name,kwargs", [
    ("SMAMomentumStrategy", {"ma_period": 5}),
    ("DualSMAMomentumStrategy", {"fast_period": 3, "slow_period": 8}),
    ("RSIMomentumStrategy", {"period": 5}),
    ("BollingerMeanReversionStrategy", {}),
])
def test_builtin_strategy_signals_match_bar_by_bar_answers(tmp_path, name, kwargs):
    import numpy as np
    import talvex.trader_core.strategies as strategies

    rng = np.random.default_rng(7)
    closes = list(np.round(100 * np.exp(np.cumsum(rng.normal(0, 0.02, 300))), 2))
    csv = write_csv(tmp_path / "x.csv", closes=closes, volumes=list(rng.integers(1000, 5000, 300)))
    cls = getattr(strategies, name)
    whole = BacktestEngine(["OGDC"], cls(**kwargs), BacktestConfig(csv_path=csv, allow_short=True)).run()
    # A subclass is driven bar by bar through generate_signal.
    bar_by_bar = BacktestEngine(["OGDC"], type("Sub", (cls,), {})(**kwargs),
                                BacktestConfig(csv_path=csv, allow_short=True)).run()
    assert whole["num_trades"] > 0
    key = [(t["timestamp"], t["side"], t["quantity"], t["price"]) for t in whole["trades"]]
    assert key == [(t["timestamp"], t["side"], t["quantity"], t["price"]) for t in bar_by_bar["trades"]]
    assert whole["final_equity"] == bar_by_bar["final_equity"]


def test_progress_runs_from_0_to_100_in_whole_percent(tmp_path):
    csv = write_csv(tmp_path / "x.csv", closes=[100.0 + (i % 9) for i in range(400)])
    calls = []
    BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=csv)).run(
        progress_callback=lambda pct, text: calls.append((pct, text)))
    pcts = [p for p, _ in calls]
    assert pcts[0] == 0 and pcts[-1] == 100 and calls[-1][1] == "Backtest complete"
    assert all(type(p) is int for p in pcts) and pcts == sorted(pcts) and len(set(pcts)) > 20
    assert all(isinstance(t, str) and t for _, t in calls)


def test_user_strategy_through_the_adapter_buys_now_and_queues_a_sell(tmp_path):
    from talvex.planbridge import StrategyAdapter
    from talvex.strategy import Strategy

    class BuyThenSell(Strategy):
        def on_data(self, data):
            (symbol, frame), = data.items()
            self.log.append((len(frame), self.portfolio["cash"], dict(self.positions)))
            if len(frame) == 2:
                self.answer = self.buy_now(symbol, 40)
            elif len(frame) == 5:
                self.sell(symbol, 40)

    user = BuyThenSell(symbols=["OGDC"])
    user.log = []
    adapter = StrategyAdapter(user)
    csv = write_csv(tmp_path / "x.csv")
    engine = BacktestEngine(["OGDC"], adapter, BacktestConfig(csv_path=csv, commission_pct_notional=0.0))
    adapter.set_portfolio_service(engine.portfolio)
    adapter.set_engine(engine)
    result = engine.run()

    assert user.answer["success"] is True and user.answer["quantity"] == 40
    assert user.answer["execution_price"] == ask(101.0)
    trades = result["trades"]
    assert [(t["side"], t["quantity"], t["source"], t["price"]) for t in trades] == [
        ("BUY", 40, "strategy_immediate", ask(101.0)), ("SELL", 40, "strategy_bar_close", bid(104.0))]
    assert result["cash"] == pytest.approx(1_000_000.0 + 40 * (bid(104.0) - ask(101.0)), abs=1e-6)
    # The strategy's context comes from the backtest's ledger.
    assert user.log[2][1] == pytest.approx(1_000_000.0 - 40 * ask(101.0))
    assert user.log[2][2]["OGDC"]["qty"] == 40
    assert adapter.get_orders() == []


def test_orders_are_refused_as_results_with_the_engine_texts(tmp_path):
    csv = write_csv(tmp_path / "x.csv")

    class Probe(BaseStrategy):
        def generate_signal(self, symbol, frame):
            if len(frame) == 3:
                engine = self.engine
                self.answers = [engine.execute_immediate("OGDC", "HOLD", 10),
                                engine.execute_immediate("OGDC", "BUY", 0),
                                engine.execute_immediate("OGDC", "SELL", 10),
                                engine.execute_immediate("OGDC", "BUY", 100_000, price=99.0),
                                engine.execute_immediate("XYZ", "BUY", 1, price=5.0)]
            return "HOLD"

    strat = Probe()
    engine = BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv, initial_cash=10_000.0))
    strat.engine = engine
    result = engine.run()
    a = strat.answers
    assert a[0]["success"] is False and a[0]["error"] == "Invalid side: HOLD. Must be 'BUY' or 'SELL'"
    assert a[1]["error"] == "Invalid quantity: 0. Must be > 0"
    assert a[2]["error"] == "Insufficient position: have 0, need 10"
    # Too big for the cash: cut to what the cash buys, at the given price without spread.
    assert a[3]["success"] is True and a[3]["execution_price"] == 99.0
    assert a[3]["quantity"] == math.floor(10_000.0 / (99.0 * 1.0015))
    assert a[4]["error"] == "Symbol XYZ has no history in this backtest"
    assert len(result["rejected_orders"]) == 4
    with pytest.raises(RuntimeError):
        engine.execute_immediate("OGDC", "BUY", 1)


@pytest.mark.parametrize("settings,expected_qty,refusal", [
    ({"max_position_pct": 5.0}, 49, None),  # 5 % of 100,000 at the ask 100.05
    ({"risk_per_trade_pct": 2.0}, 19, None),
    ({"max_positions": 0}, None, "Maximum open positions reached (0)"),
    ({"min_volume_threshold": 5_000.0}, None, "Volume below threshold: 1000 < 5000"),
    ({"min_lot": 30, "position_notional": 10_000.0}, 90, None),
])
def test_exposure_limits_cut_or_refuse_orders(tmp_path, settings, expected_qty, refusal):
    csv = write_csv(tmp_path / "x.csv")
    cfg = BacktestConfig(csv_path=csv, initial_cash=100_000.0, commission_pct_notional=0.0, **settings)
    result = BacktestEngine(["OGDC"], Scripted({4: "BUY"}), cfg).run()
    if refusal is None:
        assert [t["quantity"] for t in result["trades"]] == [expected_qty]
    else:
        assert result["trades"] == [] and result["rejected_orders"][0]["error"] == refusal


def test_skip_illiquid_days_leaves_them_out_of_the_history(tmp_path):
    csv = write_csv(tmp_path / "x.csv", volumes=[1000, 10, 1000, 10, 1000, 1000, 1000, 1000])
    strat = Scripted({})
    result = BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv, min_volume_threshold=100,
                                                            skip_illiquid_days=True)).run()
    assert result["bars"] == 6 and [c for _, _, c in strat.seen] == [100.0, 99.0, 104.0, 112.0, 120.0, 118.0]


def test_short_selling_and_covering(tmp_path):
    csv = write_csv(tmp_path / "x.csv")
    cfg = BacktestConfig(csv_path=csv, allow_short=True, commission_pct_notional=0.0, position_notional=10_000.0)
    result = BacktestEngine(["OGDC"], Scripted({2: "SELL", 4: "BUY", 8: "SELL"}), cfg).run()
    sides = [(t["side"], t["quantity"]) for t in result["trades"]]
    assert sides == [("SELL", 99), ("BUY", 199), ("SELL", 100)]
    assert result["positions"] == []


def test_several_symbols_from_one_file_share_one_clock(tmp_path):
    a = pd.read_csv(write_csv(tmp_path / "a.csv", symbol="OGDC"))
    b = pd.read_csv(write_csv(tmp_path / "b.csv", closes=[50.0] * 4, symbol="HBL", start="2024-01-03"))
    csv = tmp_path / "both.csv"
    pd.concat([b, a]).to_csv(csv, index=False)
    strat = Scripted({1: "BUY"})
    result = BacktestEngine(["OGDC", "HBL"], strat, BacktestConfig(csv_path=csv, commission_pct_notional=0.0)).run()
    assert strat.seen[:4] == [("OGDC", 1, 100.0), ("OGDC", 2, 101.0), ("OGDC", 3, 99.0), ("HBL", 1, 50.0)]
    assert {t["symbol"] for t in result["trades"]} == {"OGDC", "HBL"}
    held_value = 1000 * 118.0 + 2000 * 50.0
    assert result["final_equity"] == pytest.approx(result["cash"] + held_value)
    assert len(result["equity_curve"]) == len(CLOSES)


def test_csv_mapping_delimiter_and_encoding_are_used(tmp_path):
    csv = tmp_path / "x.csv"
    csv.write_text("Tag;Schluss;Menge\n2024-01-01;100,5;10\n2024-01-02;101;10\n".replace(",5", ".5"),
                   encoding="utf-16")
    strat = Scripted({})
    cfg = BacktestConfig(csv_path=csv, csv_column_mapping={"timestamp": "Tag", "close": "Schluss", "volume": "Menge"},
                         csv_delimiter=";", csv_encoding="utf-16")
    BacktestEngine(["OGDC"], strat, cfg).run()
    assert [c for _, _, c in strat.seen] == [100.5, 101.0]


def test_backend_history_comes_from_the_psx_terminal_client(monkeypatch):
    calls = []

    class FakeTerminal:
        def get_historical(self, symbol, start_date=None, end_date=None, interval="1d", *, use_cache=True):
            calls.append((symbol, start_date, end_date, interval, use_cache))
            rows = [{"Date": f"2024-01-0{d}T00:00:00+00:00", "Open": c, "High": c, "Low": c, "Close": c,
                     "Volume": 10, "timestamp": 0} for d, c in zip(range(2, 7), [10, 11, "bad", 12, None])]
            return {"symbol": symbol, "interval": interval, "data": rows}

    fake = types.ModuleType("talvex.data.quotedesk")
    fake.PSXTerminalService = FakeTerminal
    monkeypatch.setitem(sys.modules, "talvex.data.quotedesk", fake)
    strat = Scripted({})
    result = BacktestEngine(["OGDC"], strat, BacktestConfig(interval="1h")).run(start="2024-01-03")
    assert calls == [("OGDC", "2024-01-03", None, "1h", False)]  # the server's bars now, not a cached answer
    assert [c for _, _, c in strat.seen] == [11.0, 12.0]
    assert result["data_source"] == "psx_terminal"


def test_configuration_and_construction_errors(tmp_path):
    with pytest.raises(TypeError):
        BacktestConfig(unknown_setting=1)
    with pytest.raises(ValueError, match="unknown role"):
        BacktestConfig(csv_column_mapping={"when": "Date"})
    with pytest.raises(ValueError):
        BacktestConfig(slippage_bps=-1)
    cfg = BacktestConfig(initial_cash=0, min_lot=None, slippage_bps=None, capital_allocation=None,
                         max_leverage=None, max_position_pct=None, max_positions=None, risk_per_trade_pct=None,
                         min_volume_threshold=None, skip_illiquid_days=None, commission_pct_notional=None)
    assert (cfg.initial_cash, cfg.min_lot, cfg.slippage_bps, cfg.commission_pct_notional) == (1_000_000.0, 1, 0.0, 0.0)
    with pytest.raises(ValueError, match="At least one symbol"):
        BacktestEngine([" "], Scripted({}))
    with pytest.raises(TypeError):
        BacktestEngine(["OGDC"], object())
    missing = tmp_path / "missing.csv"
    with pytest.raises(ValueError, match="CSV file not found: "):
        BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=missing)).run()


@pytest.mark.parametrize("content", ["", "\n \n"])
def test_an_empty_history_file_is_reported_as_empty_with_its_path(tmp_path, content):
    from talvex.utils.exceptions import DataProviderError

    empty = tmp_path / "history.csv"
    empty.write_text(content)
    with pytest.raises(DataProviderError) as e:
        BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=empty)).run()
    assert str(e.value) == f"CSV file is empty: {empty}"


@pytest.mark.parametrize("interval,stored", [("1d", "1d"), (" 15M ", "15m"), ("4h", "4h"), (None, "1d")])
def test_known_intervals_are_taken_in_any_case(interval, stored):
    assert BacktestConfig(interval=interval).interval == stored


@pytest.mark.parametrize("interval", ["7x", "", "1w", "60m", "d"])
def test_an_unknown_interval_is_refused_with_the_accepted_ones(interval):
    with pytest.raises(ValueError) as e:
        BacktestConfig(interval=interval)
    assert str(e.value) == (f"interval {interval!r} is not a bar size the backtest knows "
                            "(accepted: 1m, 5m, 15m, 1h, 4h, 1d)")
    with pytest.raises(TypeError):
        BacktestConfig(interval=1)


def test_a_second_run_starts_from_fresh_books_and_close_removes_the_database(tmp_path):
    csv = write_csv(tmp_path / "x.csv")
    engine = BacktestEngine(["OGDC"], Scripted({4: "BUY"}), BacktestConfig(csv_path=csv))
    first = engine.run()
    second = engine.run()
    assert first["trades"][0]["price"] == second["trades"][0]["price"]
    assert first["cash"] == second["cash"] and len(engine.portfolio.get_trades(limit=None)) == 1
    folder = engine._tmpdir
    assert os.path.isdir(folder)
    engine.close()
    assert not os.path.exists(folder)


def test_backend_mode_replays_the_daily_bars_of_the_psx_terminal_service(market_replay, monkeypatch, tmp_path):
    from talvex.data.quotedesk import PSXTerminalService

    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", market_replay.url)
    monkeypatch.chdir(tmp_path)  # the client keeps its response cache in the working directory
    bars = PSXTerminalService().get_historical("OGDC")["data"]
    strat = Scripted({})
    result = BacktestEngine(["OGDC"], strat, BacktestConfig()).run()
    assert result["data_source"] == "psx_terminal" and result["bars"] == len(bars) > 20
    assert [c for _, _, c in strat.seen] == [float(b["Close"]) for b in bars]
    assert result["start"] == bars[0]["Date"] and result["end"] == bars[-1]["Date"]


def replay_bars(replay, tf, day):
    """Every bar the replay holds for ``day`` (UTC), asked of it directly."""
    import json
    import urllib.request
    from datetime import datetime, timezone

    lo = int(datetime(day.year, day.month, day.day, tzinfo=timezone.utc).timestamp() * 1000)
    url = f"{replay.url}/klines/OGDC/{tf}?limit=1000&start={lo}&end={lo + 86_400_000 - 1}"
    with urllib.request.urlopen(url) as answer:
        return [k["timestamp"] for k in json.loads(answer.read())["data"]]


@pytest.mark.parametrize("tf", ["1m", "5m", "15m"])
def test_an_intraday_backtest_includes_its_last_day_against_the_replay(monkeypatch, tmp_path, tf):
    """End = the replay's today: every bar of that day, the newest included, however many requests
    that takes (the service answers at most 100 bars a request); the client's end date alone means
    the whole day too, and a time of day keeps its instant."""
    from datetime import datetime, timezone

    from talvex.data.quotedesk import PSXTerminalService
    from talvex.trader_core.strategies.momentum import SMAMomentumStrategy
    from support.market_replay import REPLAY_TOKEN, FakeClock, running_replay

    monkeypatch.chdir(tmp_path)  # the client keeps its response cache in the working directory
    clock = FakeClock()  # the replay's clock stands at 06:00 UTC of its day: 120 one-minute bars of that day
    today = datetime.fromtimestamp(clock(), timezone.utc).date()
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open", clock=clock) as replay:
        monkeypatch.setenv("PSX_TERMINAL_BASE_URL", replay.url)
        expected = replay_bars(replay, tf, today)
        assert expected
        for end in (today, today.isoformat()):
            result = BacktestEngine(["OGDC"], SMAMomentumStrategy(ma_period=2), BacktestConfig(interval=tf)).run(
                start=today, end=end)
            stamps = [int(pd.Timestamp(p["timestamp"]).value // 1_000_000) for p in result["equity_curve"]]
            assert stamps == expected and result["bars"] == len(expected)

        day = PSXTerminalService().get_historical("OGDC", today.isoformat(), today.isoformat(), tf)["data"]
        stamps = [int(pd.Timestamp(r["Date"]).value // 1_000_000) for r in day]
        assert stamps == expected[-100:], "the newest bars of the day, up to the last"
        noon = f"{today.isoformat()}T05:00:00+00:00"
        early = PSXTerminalService().get_historical("OGDC", today.isoformat(), noon, tf)["data"]
        assert early and max(pd.Timestamp(r["Date"]) for r in early) <= pd.Timestamp(noon)


@pytest.mark.parametrize("end", ["2024-01-03", pd.Timestamp("2024-01-03").date()])
def test_the_csv_provider_reads_an_end_date_alone_as_its_whole_day(tmp_path, end):
    from talvex.data.sheetfeed import CSVDataProvider

    csv = tmp_path / "x.csv"
    csv.write_text("Date,Close\n2024-01-02 10:00,1\n2024-01-03 00:00,2\n2024-01-03 15:30,3\n2024-01-04 00:00,4\n")
    rows = CSVDataProvider(csv).get_historical("OGDC", start="2024-01-02", end=end)
    assert [r["close"] for r in rows] == [1.0, 2.0, 3.0]
    rows = CSVDataProvider(csv).get_historical("OGDC", end=pd.Timestamp("2024-01-03 00:00"))
    assert [r["close"] for r in rows] == [1.0, 2.0], "a date-time is an instant"


def test_a_csv_backtest_counts_the_rows_it_drops_in_one_line_and_no_library_warning(tmp_path, capsys, recwarn):
    csv = tmp_path / "x.csv"
    csv.write_text("Date,Close\n2024-01-01,100\n2024-01-02,0\nnot a date,101\n2024-01-03,-5\n"
                   "2024-01-04,inf\n2024-01-05,abc\n2024-01-08,102\n")
    strat = Scripted({})
    result = BacktestEngine(["OGDC"], strat, BacktestConfig(csv_path=csv)).run()
    assert [c for _, _, c in strat.seen] == [100.0, 102.0] and result["bars"] == 2
    lines = [line for line in capsys.readouterr().out.splitlines() if "Dropped" in line]
    assert lines == [f"⚠️ Dropped 5 of 7 rows of OGDC in {csv}: 1 without a readable time, "
                     "4 without a positive finite price"]
    assert not [str(w.message) for w in recwarn.list]

    # a file whose first time cannot be read leaves pandas without a format to infer
    csv.write_text("Date,Close\nsoon,100\n2024-01-02,101\n02/01/2024 10:00,102\n")
    BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=csv)).run()
    assert not [str(w.message) for w in recwarn.list]
    assert "Dropped 1 of 3 rows of OGDC" in capsys.readouterr().out

    # nothing dropped, nothing said
    BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=write_csv(tmp_path / "y.csv"))).run()
    assert "Dropped" not in capsys.readouterr().out


def curve_drawdown_pct(result):
    """The deepest fall of the result's own curve, the starting cash its first peak."""
    peak, deepest = result["initial_cash"], 0.0
    for point in result["equity_curve"]:
        peak = max(peak, point["equity"])
        deepest = max(deepest, (peak - point["equity"]) / peak * 100)
    return deepest


def curve_returns(result):
    from talvex.trader_core.utils import risk

    return risk.calculate_returns([result["initial_cash"]] + [p["equity"] for p in result["equity_curve"]])


# Bars of each size in a trading year: the 360-minute session's bars on 252 days.
BARS_PER_YEAR = {"1m": 360 * 252, "5m": 72 * 252, "15m": 24 * 252, "1h": 6 * 252, "4h": 2 * 252, "1d": 252}


@pytest.mark.parametrize("tf,days", [("1m", 1), ("5m", 3), ("15m", 5), ("1h", 10), ("4h", 30), ("1d", 90)])
def test_figures_follow_the_whole_curve_at_its_bar_size(market_replay, monkeypatch, tmp_path, tf, days):
    """Against the replay: the reported drawdown is the curve's own, bar by bar from the starting cash, and
    volatility and ratios come from the bar returns annualised for the bar size, never 0.0 for a curve that
    moved."""
    from datetime import date, timedelta

    from talvex.trader_core.strategies.momentum import SMAMomentumStrategy
    from talvex.trader_core.utils import risk

    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", market_replay.url)
    monkeypatch.setenv("TALVEX_CACHE_DB", str(tmp_path / "cache.db"))
    end = date.today()
    result = BacktestEngine(["OGDC"], SMAMomentumStrategy(ma_period=5), BacktestConfig(slippage_bps=5, interval=tf)).run(
        start=(end - timedelta(days=days)).isoformat(), end=end.isoformat())
    m = result["metrics"]
    assert result["num_trades"] > 0 and curve_drawdown_pct(result) > 0
    assert m["max_drawdown_pct"] == pytest.approx(curve_drawdown_pct(result), rel=1e-9)
    returns, per_year = curve_returns(result), BARS_PER_YEAR[tf]
    assert m["volatility_available"] and m["volatility_pct"] > 0
    assert m["volatility_pct"] == pytest.approx(risk.calculate_volatility(returns, periods_per_year=per_year) * 100,
                                                abs=1e-2)
    assert m["sharpe_ratio_available"] and m["sharpe_ratio"] != 0.0
    assert m["sharpe_ratio"] == pytest.approx(risk.calculate_sharpe_ratio(returns, periods_per_year=per_year),
                                              abs=1e-4)
    assert m["sortino_ratio"] == pytest.approx(risk.calculate_sortino_ratio(returns, periods_per_year=per_year),
                                               abs=1e-4)


def test_figures_of_a_history_file_use_its_own_bar_step_and_are_none_without_enough_points(tmp_path):
    from talvex.trader_core.utils import risk

    # Quarter-hour bars over two days: annualised with the bars of that size in a year.
    closes = [100.0, 101.0, 99.0, 100.0, 104.0, 102.0, 106.0, 103.0]
    stamps = [f"2024-01-0{d} 05:{m:02d}:00" for d in (2, 3) for m in (0, 15, 30, 45)]
    csv = tmp_path / "quarters.csv"
    csv.write_text("Date,Close\n" + "".join(f"{t},{c}\n" for t, c in zip(stamps, closes)))
    result = BacktestEngine(["OGDC"], Scripted({1: "BUY"}), BacktestConfig(csv_path=csv)).run()
    m, returns = result["metrics"], curve_returns(result)
    assert m["volatility_pct"] == pytest.approx(risk.calculate_volatility(returns, periods_per_year=6048) * 100,
                                                abs=1e-2)
    assert m["sharpe_ratio"] == pytest.approx(risk.calculate_sharpe_ratio(returns, periods_per_year=6048), abs=1e-4)
    # the session ratio: the last day's four bars, from the equity before its first
    session = risk.calculate_returns([p["equity"] for p in result["equity_curve"][3:]])
    assert m["session_sharpe_ratio"] == pytest.approx(
        risk.calculate_sharpe_ratio(session, periods_per_year=6048), abs=1e-4)
    assert m["max_drawdown_pct"] == pytest.approx(curve_drawdown_pct(result), rel=1e-9)

    # One bar gives a single return: no volatility and no ratio, reported as such, not as 0.0.
    one = BacktestEngine(["OGDC"], Scripted({1: "BUY"}), BacktestConfig(csv_path=write_csv(
        tmp_path / "one.csv", closes=[100.0]))).run()["metrics"]
    for name, flag in (("volatility_pct", "volatility_available"), ("sharpe_ratio", "sharpe_ratio_available"),
                       ("sortino_ratio", "sortino_ratio_available"),
                       ("session_sharpe_ratio", "session_sharpe_ratio_available")):
        assert one[name] is None and one[flag] is False
    # A curve that never moved: no spread, so a volatility of 0 and no ratio.
    flat = BacktestEngine(["OGDC"], Scripted({}), BacktestConfig(csv_path=write_csv(tmp_path / "flat.csv"))).run()
    m = flat["metrics"]
    assert (m["max_drawdown_pct"], m["volatility_pct"], m["sharpe_ratio"]) == (0.0, 0.0, None)


BACKTEST_SCRIPT = """\
import json, sys
from datetime import date, timedelta
from talvex.trader_core import BacktestConfig, BacktestEngine
from talvex.trader_core.strategies import SMAMomentumStrategy

end = date.fromisoformat(sys.argv[1])
result = BacktestEngine(["OGDC"], SMAMomentumStrategy(ma_period=20), BacktestConfig(slippage_bps=5)).run(
    start=(end - timedelta(days=90)).isoformat(), end=end.isoformat())
print(json.dumps({key: result[key] for key in ("final_equity", "num_trades", "trades", "equity_curve")}))
"""


def test_each_run_reads_the_bars_of_the_server_it_asks(tmp_path):
    """Two replays with different seeds, one after the other, each asked by a new process sharing the
    client's response cache: the second run gets its own server's bars, as a run with no cache does."""
    import json
    import subprocess
    from datetime import datetime, timezone

    from support.market_replay import REPLAY_TOKEN, FakeClock, running_replay

    script = tmp_path / "backtest.py"
    script.write_text(BACKTEST_SCRIPT)
    clock = FakeClock()  # still clocks: the servers' bars do not move between the runs
    today = datetime.fromtimestamp(clock(), timezone.utc).date().isoformat()

    def run(url, cache):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TALVEX_", "PSX_"))}
        env.update(PSX_TERMINAL_BASE_URL=url, TALVEX_CACHE_DB=str(tmp_path / cache))
        done = subprocess.run([sys.executable, str(script), today], capture_output=True, text=True, timeout=120,
                              env=env, cwd=tmp_path)
        assert done.returncode == 0, done.stderr[-2000:]
        return json.loads(done.stdout.strip().splitlines()[-1])

    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open", clock=clock) as a:
        first = run(a.url, "shared.db")
    with running_replay(speed=60, seed=11, token=REPLAY_TOKEN, market="open", clock=clock) as b:
        second = run(b.url, "shared.db")
        alone = run(b.url, "fresh.db")
    assert first["num_trades"] > 0 and second["num_trades"] > 0
    assert second == alone
    assert second["trades"][0]["price_raw"] != first["trades"][0]["price_raw"]
