"""Weighted multi-condition momentum strategy and its presets."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from support import probeset_reference as reference
from talvex.trader_core.strategies import probeset
from talvex.trader_core.strategies.base import BaseStrategy

# The computations use no NumPy or pandas form that is deprecated (a later release turns it into an error).
pytestmark = [pytest.mark.filterwarnings("error::DeprecationWarning"), pytest.mark.filterwarnings("error::FutureWarning")]

P = probeset.ProbesetMomentumStrategy
CLASSES = [P, probeset.BuyingOnUpStrategy, probeset.BuyingOnDownStrategy, probeset.MLLayerMomentumStrategy]
CONDITIONS = [
    "C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50", "C_Ret5d_positive", "C_5d_Positive_Momentum", "MACD_Bullish",
    "StochRSI_Bull", "C_Volume_gt_250k", "C_Positive_Volume_Spike", "OBV_Positive", "C_ATR_not_too_high",
    "C_Price_in_range", "BB_Breakout", "Gap_Up", "C_RSI_Bullish",
]
DEFAULT_WEIGHTS = dict(zip(CONDITIONS, [1.0, 0.9, 0.7, 0.8, 0.8, 0.6, 0.5, 0.7, 0.5, 0.4, 0.4, 0.1, 0.4, 0.8]))


def random_bars(n, seed=0):
    return reference.random_bars(n, seed, index=pd.date_range("2024-01-01", periods=n, freq="D"))


def flat_bars(close, volume=300_000.0, open_=None):
    close = np.asarray(close, dtype=float)
    return pd.DataFrame(
        {
            "open": close if open_ is None else np.asarray(open_, dtype=float),
            "high": close,
            "low": close,
            "close": close,
            "volume": np.broadcast_to(np.asarray(volume, dtype=float), close.shape).copy(),
        }
    )


@pytest.fixture
def scripted(monkeypatch):
    """Replace the module's `ta` classes with ones that answer given series.

    Call with the bar count and any of: sma3, sma20, sma50, rsi, stoch, macd,
    macd_signal, macd_hist, bb_upper, atr, obv (scalars or sequences). Unset
    series are neutral: no exit rule reads them as a reason to leave (rsi 50,
    macd_hist 1, sma20 0), and with RSI 50, no ATR and equal averages an
    entry holds for 3 bars.
    """

    def install(n, **given):
        defaults = dict(sma3=0.0, sma20=0.0, sma50=0.0, rsi=50.0, stoch=0.0, macd=0.0, macd_signal=0.0,
                        macd_hist=1.0, bb_upper=1e9, atr=0.0, obv=0.0)
        series = {}
        for name, value in {**defaults, **given}.items():
            arr = np.broadcast_to(np.asarray(value, dtype=float), (n,)).copy()
            series[name] = arr

        class Indicator:
            def __init__(self, close=None, window=None, **kwargs):
                self.index = close.index
                self.window = window

            def out(self, name):
                return pd.Series(series[name], index=self.index)

            def sma_indicator(self):
                return self.out(f"sma{self.window}")

            rsi = lambda self: self.out("rsi")  # noqa: E731
            stoch = lambda self: self.out("stoch")  # noqa: E731
            macd = lambda self: self.out("macd")  # noqa: E731
            macd_signal = lambda self: self.out("macd_signal")  # noqa: E731
            macd_diff = lambda self: self.out("macd_hist")  # noqa: E731
            bollinger_hband = lambda self: self.out("bb_upper")  # noqa: E731
            average_true_range = lambda self: self.out("atr")  # noqa: E731
            on_balance_volume = lambda self: self.out("obv")  # noqa: E731

        for name in ("SMAIndicator", "MACD", "RSIIndicator", "StochasticOscillator", "BollingerBands",
                     "AverageTrueRange", "OnBalanceVolumeIndicator"):
            monkeypatch.setattr(probeset, name, Indicator)

    return install


def only(condition, threshold=0.5, **kwargs):
    """A strategy whose score is 1.0 exactly on the bars where `condition` holds."""
    s = P(min_score_norm=threshold, **kwargs)
    s.weights = {condition: 1.0}
    return s


def macd_on(n, bars):
    """macd_line above its signal on the given bars: MACD_Bullish holds there."""
    line = np.zeros(n)
    line[list(bars)] = 1.0
    return line


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "cls, threshold, cap, early, stop, changed",
    [
        (P, 0.45, 5, 7.0, 4.0, {}),
        (probeset.BuyingOnUpStrategy, 0.55, 7, 7.0, 4.0, {}),
        (probeset.BuyingOnDownStrategy, 0.35, 4, 5.0, 5.5,
         {"Gap_Up": 0.2, "C_Ret5d_positive": 0.4, "C_Price_in_range": 0.6}),
        (probeset.MLLayerMomentumStrategy, 0.5, 6, 7.0, 4.0, {}),
    ],
)
def test_construction_sets_the_settings_of_each_class(cls, threshold, cap, early, stop, changed):
    s = cls("OGDC")
    assert isinstance(s, BaseStrategy) and isinstance(s, P)
    assert (s.symbol, s.min_score_norm, s.max_hold_days, s.min_history_bars) == ("OGDC", threshold, cap, 60)
    assert (s.EARLY_EXIT_PCT, s.STOP_LOSS) == (early, stop)
    assert list(s.weights) == CONDITIONS
    assert s.weights == {**DEFAULT_WEIGHTS, **changed}
    assert math.isclose(sum(s.weights.values()), 8.3 if changed else 8.6)
    assert cls().weights is not s.weights
    for name in ("symbol", "min_score_norm", "max_hold_days", "weights", "EARLY_EXIT_PCT", "STOP_LOSS"):
        assert name in vars(s) and not hasattr(cls, name)


def test_ml_preset_takes_a_learning_rate():
    assert probeset.MLLayerMomentumStrategy().learning_rate == 0.1
    s = probeset.MLLayerMomentumStrategy(None, 1)
    assert type(s.learning_rate) is float and s.learning_rate == 1.0
    assert not hasattr(P(), "learning_rate")


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"max_hold_days": 6.7}, 6),
        ({"max_hold_days": 4.9}, 4),
        ({"max_hold_days": True}, 1),
        ({"max_hold_days": -2.5}, -2),
        ({"min_score_norm": 1}, 5),
    ],
)
def test_numbers_are_converted(kwargs, expected):
    s = P(**kwargs)
    assert type(s.max_hold_days) is int and s.max_hold_days == expected
    assert type(s.min_score_norm) is float


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: P(5), "symbol"),
        (lambda: P(symbol=b"OGDC"), "symbol"),
        (lambda: P(max_hold_days="5"), "max_hold_days"),
        (lambda: P(max_hold_days=None), "max_hold_days"),
        (lambda: P(min_score_norm="0.5"), "min_score_norm"),
        (lambda: probeset.MLLayerMomentumStrategy(learning_rate="fast"), "learning_rate"),
        (lambda: probeset.BuyingOnDownStrategy(symbol=7), "symbol"),
    ],
)
def test_wrong_kinds_are_refused_naming_the_parameter(make, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        make()


@pytest.mark.parametrize(
    "make",
    [
        lambda: probeset.BuyingOnUpStrategy(min_score_norm=0.6),
        lambda: probeset.BuyingOnDownStrategy(max_hold_days=3),
        lambda: probeset.BuyingOnUpStrategy("A", 0.5),
        lambda: P(None, 0.45, 5, 1),
        lambda: P(threshold=0.5),
        lambda: P().generate_signals(),
        lambda: probeset.MLLayerMomentumStrategy().adapt_weights(pd.Series([1.0]), 2),
    ],
)
def test_argument_count_and_names_are_checked(make):
    with pytest.raises(TypeError):
        make()


def test_every_parameter_may_be_passed_by_keyword():
    s = probeset.MLLayerMomentumStrategy(symbol="HBL", learning_rate=0.2)
    assert (s.symbol, s.learning_rate) == ("HBL", 0.2)
    assert P(symbol=None, min_score_norm=0.3, max_hold_days=2).max_hold_days == 2
    assert s._dynamic_hold_days(rsi=50, atr_pct=2, sma_short=10, sma_long=9, max_hold_days=7) == 6
    df = random_bars(80)
    pd.testing.assert_frame_equal(s.generate_signals(historical_data=df), s.generate_signals(df))
    s.adapt_weights(returns=pd.Series([-10.0]))
    assert set(s.weights.values()) == {0.1}


def test_symbol_may_be_a_str_subclass_and_is_kept():
    class Ticker(str):
        pass

    t = Ticker("HBL")
    assert P(symbol=t).symbol is t


# ---------------------------------------------------------------- ta availability


def test_construction_needs_ta_at_call_time(monkeypatch):
    monkeypatch.setattr(probeset, "TA_AVAILABLE", False)
    for cls in CLASSES:
        with pytest.raises(ImportError, match="pip install ta"):
            cls()
    bare = P.__new__(P)
    with pytest.raises(ImportError):
        P.__init__(bare, "OGDC")
    assert vars(bare) == {}


def test_module_loads_without_ta(tmp_path):
    code = textwrap.dedent(
        """
        import sys

        class BlockTa:
            def find_spec(self, name, path=None, target=None):
                if name == "ta" or name.startswith("ta."):
                    raise ImportError("No module named " + repr(name))

        sys.meta_path.insert(0, BlockTa())
        from talvex.trader_core.strategies import probeset

        print(probeset.TA_AVAILABLE)
        for cls in (probeset.ProbesetMomentumStrategy, probeset.BuyingOnUpStrategy,
                    probeset.BuyingOnDownStrategy, probeset.MLLayerMomentumStrategy):
            try:
                cls()
            except ImportError as e:
                print(cls.__name__, e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert lines[0] == "False"
    assert len(lines) == 5
    assert all("'ta'" in line and "pip install ta" in line for line in lines[1:])


def test_module_exposes_the_ta_classes_it_imported():
    import ta.trend

    assert probeset.TA_AVAILABLE is True
    assert probeset.SMAIndicator is ta.trend.SMAIndicator
    assert probeset.BaseStrategy is BaseStrategy


# ---------------------------------------------------------------- signal frame


@pytest.mark.parametrize(
    "missing, reported",
    [
        (["high"], "high"),
        (["open", "high"], "open"),
        (["volume", "close"], "close"),
        (["volume"], "volume"),
        (["low", "volume"], "low"),
    ],
)
def test_first_missing_column_is_reported(missing, reported):
    df = random_bars(80).drop(columns=missing)
    with pytest.raises(ValueError) as info:
        P().generate_signals(df)
    assert str(info.value) == f"DataFrame must include '{reported}' column"


def test_columns_are_converted_close_first_and_conversion_errors_propagate():
    df = random_bars(80).astype({"open": object, "close": object})
    df.loc[df.index[5], "open"] = "not-an-open"
    df.loc[df.index[7], "close"] = "not-a-close"
    with pytest.raises(ValueError, match="not-a-close"):
        P().generate_signals(df)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_signals_match_the_plain_pandas_and_ta_computation(cls):
    strategy = cls()
    for seed in range(4):
        df = random_bars(400, seed)
        if seed == 3:  # gaps and a non-positive close
            df.loc[df.index[150], "close"] = np.nan
            df.loc[df.index[[200, 260]], "close"] = [0.0, -1.0]
        df["note"] = "x"
        before = df.copy()
        out = strategy.generate_signals(df)
        pd.testing.assert_frame_equal(df, before)
        assert list(out.columns) == list(before.columns) + ["signal", "score", "score_norm", "gain_pct"]
        assert out["signal"].dtype == np.int64
        pd.testing.assert_frame_equal(out, reference.generate_signals(strategy, df), check_exact=True)
        assert (out["signal"] != 0).any()


@pytest.mark.parametrize("cap", [2.5, 0.9, True, 7.99])
def test_a_fractional_cap_set_after_construction_is_truncated(cap):
    s = P()
    s.max_hold_days = cap
    df = random_bars(300, 1)
    out = s.generate_signals(df)
    s.max_hold_days = int(cap)
    pd.testing.assert_frame_equal(out, s.generate_signals(df), check_exact=True)
    pd.testing.assert_frame_equal(out, reference.generate_signals(s, df), check_exact=True)


def test_short_histories_are_not_refused():
    out = P().generate_signals(random_bars(30))  # no 50-bar average yet: those conditions fail
    pd.testing.assert_frame_equal(out, reference.generate_signals(P(), random_bars(30)), check_exact=True)
    # Shorter than the 14-bar true range: whatever `ta` raises passes through.
    with pytest.raises(IndexError):
        reference.generate_signals(P(), random_bars(13))
    with pytest.raises(IndexError):
        P().generate_signals(random_bars(13))


def test_existing_output_columns_are_overwritten_in_place():
    df = random_bars(120)
    df.insert(0, "score", "old")
    out = P().generate_signals(df)
    assert list(out.columns) == ["score", "open", "high", "low", "close", "volume", "signal", "score_norm",
                                 "gain_pct"]
    assert out["score"].dtype == float


def test_index_is_kept_and_rows_are_addressed_by_position():
    df = random_bars(200).reset_index(drop=True)
    df.index = np.repeat(np.arange(100), 2)[::-1]
    out = P().generate_signals(df)
    assert out.index.equals(df.index)
    plain = P().generate_signals(df.reset_index(drop=True))
    assert (out["signal"].to_numpy() == plain["signal"].to_numpy()).all()


def all_conditions_bar(scripted, n=50):
    """Bars whose last one meets all fourteen conditions, the others none
    (the 50-bar average of the close exists on the last bar only)."""
    close = np.full(n, 100.0)
    close[-1] = 110.0
    open_ = close.copy()
    open_[-1] = 105.0  # 5 % above the previous close
    volume = np.full(n, 100_000.0)
    volume[-1] = 4_000_000.0
    last = np.zeros(n)
    last[-1] = 1.0
    scripted(
        n,
        sma3=last * 3, sma20=last * 2, sma50=last, rsi=np.where(last > 0, 60.0, 50.0), stoch=last * 90,
        macd=last, macd_signal=0.0, macd_hist=1.0, bb_upper=np.where(last > 0, 105.0, 1e9),
        atr=np.where(last > 0, 1.0, 1e9), obv=np.arange(n) * last,
    )
    return flat_bars(close, volume, open_)


def test_score_when_every_condition_holds(scripted):
    df = all_conditions_bar(scripted)
    out = P().generate_signals(df)
    assert out["score"].iloc[-1] == 8.6 and out["score_norm"].iloc[-1] == 1.0
    assert (out["score"].iloc[:-1] == 0.0).all() and (out["score_norm"].iloc[:-1] == 0.0).all()
    assert out["signal"].tolist() == [0] * 49 + [1]
    down = probeset.BuyingOnDownStrategy().generate_signals(df)
    assert math.isclose(down["score"].iloc[-1], 8.3) and down["score_norm"].iloc[-1] == 1.0

    s = P()
    s.weights["not_a_condition"] = 8.6
    halved = s.generate_signals(df)
    assert halved["score"].iloc[-1] == 8.6 and halved["score_norm"].iloc[-1] == pytest.approx(0.5)
    assert halved["signal"].iloc[-1] == 1  # 0.5 still reaches 0.45
    s.min_score_norm = 0.6
    assert s.generate_signals(df)["signal"].iloc[-1] == 0


def test_each_condition_scores_its_own_weight(scripted):
    df = all_conditions_bar(scripted)
    for name in CONDITIONS:
        s = P()
        s.weights = {name: 2.0, "other": 2.0}
        out = s.generate_signals(df)
        assert out["score"].iloc[-1] == 2.0 and out["score_norm"].iloc[-1] == 0.5, name


def test_score_norm_is_clipped(scripted):
    df = all_conditions_bar(scripted)
    s = P()
    s.weights = {"Gap_Up": 2.0, "other": -1.0}
    assert s.generate_signals(df)["score_norm"].iloc[-1] == 1.0
    s.weights = {"Gap_Up": -2.0, "other": 3.0}
    assert s.generate_signals(df)["score_norm"].iloc[-1] == 0.0


# ---------------------------------------------------------------- bar loop


def run(strategy, close, scripted, **series):
    n = len(close)
    scripted(n, **series)
    return strategy.generate_signals(flat_bars(close))["signal"].tolist()


@pytest.mark.parametrize(
    "later_close, expected_exit",
    [
        ([95.0, 95.0, 96.0], 13),   # -5 % held in the band, -4 % stops out once the band is over
        ([95.0, 95.0, 97.0], None),  # -3 % is inside both
        ([93.0, 95.0, 95.0], 11),   # -7 % leaves the band early
        ([107.0, 95.0, 95.0], 11),  # +7 % takes the early profit
        ([106.0, 102.4, 102.5], 13),  # profit target 102.5 once the band is over
    ],
)
def test_hold_band_then_exit_rules(scripted, later_close, expected_exit):
    # Entry on bar 10 with RSI 50 and the short average not above the long one: hold 3 bars.
    close = [100.0] * 11 + later_close + [100.0] * 3
    signals = run(only("MACD_Bullish"), close, scripted, macd=macd_on(len(close), range(10, len(close))))
    expected = [0] * len(close)
    expected[10] = 1
    if expected_exit is not None:
        expected[expected_exit] = -1
        if expected_exit + 1 < len(close):
            expected[expected_exit + 1] = 1  # the score still holds: back in on the next bar
    upto = expected_exit + 2 if expected_exit else len(close)
    assert signals[:upto] == expected[:upto]


@pytest.mark.parametrize("rule", ["score", "rsi", "macd_hist", "sma20"])
def test_each_exit_rule_applies_once_the_hold_period_is_over(scripted, rule):
    n = 12
    after = np.arange(n) > 5
    bars = {"macd": macd_on(n, range(5, n))}
    if rule == "score":
        bars["macd"] = macd_on(n, [5])
    elif rule == "rsi":
        bars["rsi"] = np.where(after, 49.0, 50.0)
    elif rule == "macd_hist":
        bars["macd_hist"] = np.where(after, -0.1, 1.0)
    else:
        bars["sma20"] = np.where(after, 101.0, 0.0)
    signals = run(only("MACD_Bullish"), [100.0] * n, scripted, **bars)
    assert signals[5:9] == [1, 0, 0, -1]  # hold period of 3 bars: bars 6 and 7 test only the band


def test_missing_rsi_is_no_exit_reason_and_counts_as_50_for_the_hold(scripted):
    n = 20
    rsi = np.full(n, np.nan)
    # sma3 above sma20 with RSI taken as 50 and no ATR: hold 6, capped at 5 by default.
    signals = run(only("MACD_Bullish"), [100.0] * 5 + [95.0] * 15, scripted, macd=macd_on(n, range(4, n)), rsi=rsi,
                  sma3=1.0, atr=0.0)
    assert signals[4] == 1
    assert signals[5:9] == [0] * 4  # -5 % held while the hold lasts (bars 5 to 8)
    assert signals[9] == -1  # then the stop loss


@pytest.mark.parametrize("entry, target", [(10.0, 10.35), (100.0, 102.5), (13.0, 13.35), (20.0, 20.5)])
def test_profit_target_has_a_floor_of_035(scripted, entry, target):
    exact = entry + max(entry * 0.025, 0.35)
    assert exact == pytest.approx(target)
    close = [entry] * 3 + [np.nextafter(exact, 0), exact, entry]
    signals = run(only("MACD_Bullish", max_hold_days=0), close, scripted, macd=macd_on(6, range(2, 6)))
    assert signals[2:] == [1, 0, -1, 1]


def test_exit_bar_is_not_an_entry_and_reentry_follows(scripted):
    n = 12
    # Score high throughout; stop loss on bar 3 (hold 0), back in on bar 4.
    close = [100.0, 100.0, 100.0, 90.0, 90.0, 90.0, 80.0, 80.0, 80.0, 80.0, 80.0, 80.0]
    signals = run(only("MACD_Bullish", max_hold_days=0), close, scripted, macd=np.ones(n))
    assert signals[:7] == [1, 0, 0, -1, 1, 0, -1]
    assert signals[7] == 1


def test_no_exit_at_the_end_and_one_position_at_a_time(scripted):
    signals = run(only("MACD_Bullish"), [100.0] * 10, scripted, macd=np.ones(10))
    assert signals == [1] + [0] * 9


@pytest.mark.parametrize("bad", [0.0, -5.0, np.nan, np.inf])
def test_no_entry_on_a_close_that_is_not_a_positive_finite_number(scripted, bad):
    close = [100.0, 100.0, bad, 100.0, 100.0]
    signals = run(only("MACD_Bullish"), close, scripted, macd=macd_on(5, [2, 3]))
    assert signals[2] == 0 and signals[3] == 1


def test_non_positive_close_while_held_skips_the_bar(scripted):
    close = [100.0, 100.0, 0.0, -3.0, 100.0, 110.0]
    signals = run(only("MACD_Bullish", max_hold_days=0), close, scripted, macd=macd_on(6, [1, 2, 3, 4, 5]))
    assert signals == [0, 1, 0, 0, 0, -1]


def test_settings_are_read_at_each_call(scripted):
    scripted(5, macd=macd_on(5, range(2, 5)))
    df = flat_bars([100.0, 100.0, 100.0, 94.0, 94.0])
    s = only("MACD_Bullish")
    assert s.generate_signals(df)["signal"].tolist() == [0, 0, 1, 0, 0]  # -6 % inside the band
    s.EARLY_EXIT_PCT = 5.0
    assert s.generate_signals(df)["signal"].tolist() == [0, 0, 1, -1, 1]
    s.EARLY_EXIT_PCT, s.max_hold_days, s.STOP_LOSS = 7.0, 0, 6.5  # the rules from the first bar held
    assert s.generate_signals(df)["signal"].tolist() == [0, 0, 1, 0, 0]
    s.STOP_LOSS = 5.5
    assert s.generate_signals(df)["signal"].tolist() == [0, 0, 1, -1, 1]
    s.min_score_norm = 1.5
    assert s.generate_signals(df)["signal"].tolist() == [0] * 5


def test_overridden_hold_days_are_used(scripted):
    calls = []

    class Patient(P):
        @staticmethod
        def _dynamic_hold_days(rsi, atr_pct, sma_short, sma_long, max_hold_days):
            calls.append((rsi, atr_pct, sma_short, sma_long, max_hold_days))
            return 10

    s = Patient(min_score_norm=0.5)
    s.weights = {"MACD_Bullish": 1.0}
    signals = run(s, [100.0] * 3 + [95.0] * 9, scripted, macd=macd_on(12, [2]), rsi=np.nan, sma3=2.0,
                  sma20=1.0, atr=3.0)
    assert calls == [(50.0, 3.0 / 100.0 * 100, 2.0, 1.0, 5)]
    assert signals[2:] == [1] + [0] * 9


# ---------------------------------------------------------------- hold period


@pytest.mark.parametrize(
    "args, expected",
    [
        ((50, 2, 10, 9, 5), 5),
        ((50, 2, 10, 9, 7), 6),
        ((60, 2, 10, 9, 5), 5),
        ((60, 2, 10, 9, 7), 6),
        ((50, 3.5, 10, 9, 7), 5),
        ((50, 3.5, 9, 10, 5), 3),
        ((45, 3.99, 9, 9, 5), 3),
        ((55, 4, 9, 10, 5), 2),
        ((40, 1, 10, 9, 5), 2),
        ((47, 1, 10, 9, 7), 5),
        ((50, 2, 10, 9, 1), 1),
        ((50, 2, 10, 9, 0), 0),
        ((50, 2, 10, 9, 6.9), 6),
        ((50, 2, 10, 9, True), 1),
        ((math.nan, 2, 10, 9, 7), 2),
        ((50, math.nan, 10, 9, 7), 2),
        ((50, 2, math.nan, 9, 7), 3),
        ((50, 2, 10, 9, 10**30), 6),
        ((50, 2, 10, 9, -(10**30)), -(10**30)),
    ],
)
def test_dynamic_hold_days(args, expected):
    got = P()._dynamic_hold_days(*args)
    assert type(got) is int and got == expected
    assert P._dynamic_hold_days(*args) == expected


@pytest.mark.parametrize("position", range(5))
def test_dynamic_hold_days_refuses_non_numbers(position):
    args = [50, 2, 10, 9, 5]
    args[position] = "7"
    with pytest.raises(TypeError):
        P()._dynamic_hold_days(*args)


# ---------------------------------------------------------------- adapt_weights


@pytest.mark.parametrize(
    "returns, factor",
    [
        ([], 1.0),
        ([0.3, np.nan, np.nan, np.nan, np.nan, np.nan], 1.0),
        ([0.05], 1.005),
        ([9.0, 0.0, 0.1, np.nan, 0.05, 0.05], 1.005),  # the last five, missing ones dropped
        ([-2.0, -1.0], 0.85),
    ],
)
def test_adapt_weights_scales_by_the_recent_mean(returns, factor):
    s = probeset.MLLayerMomentumStrategy()
    weights = s.weights
    s.adapt_weights(pd.Series(returns, dtype=float))
    assert s.weights is weights and list(weights) == CONDITIONS
    for name, w in DEFAULT_WEIGHTS.items():
        assert weights[name] == pytest.approx(max(w * factor, 0.1), rel=1e-12)


def test_adapt_weights_floor_and_compounding():
    s = probeset.MLLayerMomentumStrategy(learning_rate=0.1)
    s.adapt_weights(pd.Series([-10.0]))
    assert set(s.weights.values()) == {0.1}
    s = probeset.MLLayerMomentumStrategy(learning_rate=1.0)
    s.weights["extra"] = 2
    s.adapt_weights(pd.Series([0.5]))
    s.adapt_weights(pd.Series([-0.5]))
    assert s.weights["C_SMA3_gt_SMA20"] == pytest.approx(0.75)
    assert s.weights["BB_Breakout"] == 0.1
    assert s.weights["extra"] == pytest.approx(1.5)
    assert all(type(w) is float for w in s.weights.values())
    s.learning_rate = 0.0
    before = dict(s.weights)
    s.adapt_weights(pd.Series([123.0]))
    assert s.weights == before


@pytest.mark.parametrize("weight", ["1", None, [1.0]])
def test_adapt_weights_refuses_a_weight_that_is_not_a_number(weight):
    s = probeset.MLLayerMomentumStrategy()
    s.weights["C_SMA3_gt_SMA20"] = weight
    with pytest.raises(TypeError):
        s.adapt_weights(pd.Series([0.5]))
