"""talvex.trader_core.strategies.momentum: SMA, dual SMA, RSI and MACD strategies."""

import dataclasses
import inspect
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from support import pandas_reference as ref
from talvex.trader_core.strategies import BaseStrategy, momentum
from talvex.trader_core.strategies.momentum import (
    DualSMAMomentumStrategy,
    MACDCrossoverStrategy,
    RSIMomentumStrategy,
    SMAMomentumStrategy,
)

NAN = float("nan")


def frame(closes, column="close", **extra):
    return pd.DataFrame({column: np.asarray(closes, dtype=float), **extra})


# ---------------------------------------------------------------- classes


def test_module_surface_and_records():
    assert momentum.__all__ == [
        "SMAMomentumStrategy",
        "DualSMAMomentumStrategy",
        "RSIMomentumStrategy",
        "MACDCrossoverStrategy",
    ]
    cases = [
        (SMAMomentumStrategy, "Simple moving-average momentum strategy.", {"ma_period": 20, "symbol": None}),
        (DualSMAMomentumStrategy, "Dual moving-average crossover strategy.",
         {"fast_period": 12, "slow_period": 26, "symbol": None}),
        (RSIMomentumStrategy, "Momentum strategy using RSI thresholds.",
         {"period": 14, "lower_threshold": 30.0, "upper_threshold": 70.0}),
        (MACDCrossoverStrategy, "Classic MACD signal-line crossover strategy.",
         {"fast_period": 12, "slow_period": 26, "signal_period": 9}),
    ]
    for cls, doc, defaults in cases:
        assert dataclasses.is_dataclass(cls) and issubclass(cls, BaseStrategy)
        assert cls.__doc__ == doc and cls.__module__ == momentum.__name__
        assert dataclasses.asdict(cls()) == defaults
        assert [f.name for f in dataclasses.fields(cls)] == list(defaults)
        assert str(inspect.signature(cls.generate_signals)) == "(self, historical_data)"
        assert str(inspect.signature(cls._ensure_close)) == "(df)"
    s = SMAMomentumStrategy(5, "ogdc")
    assert (s.ma_period, s.symbol) == (5, "ogdc")
    assert repr(s) == "SMAMomentumStrategy(ma_period=5, symbol='ogdc')"
    assert s == SMAMomentumStrategy(ma_period=5, symbol="ogdc") != SMAMomentumStrategy(6, "ogdc")
    assert dataclasses.replace(s, ma_period=7).min_history_bars == 9


@pytest.mark.parametrize(
    "strategy,bars",
    [
        (SMAMomentumStrategy(), 22),
        (DualSMAMomentumStrategy(), 28),
        (RSIMomentumStrategy(), 16),
        (MACDCrossoverStrategy(), 35),
        (DualSMAMomentumStrategy(3, 5), 7),
        (MACDCrossoverStrategy(2, 4, 3), 7),
    ],
)
def test_min_history_bars(strategy, bars):
    assert strategy.min_history_bars == bars and type(strategy.min_history_bars) is int


@pytest.mark.parametrize(
    "build,message",
    [
        (lambda: DualSMAMomentumStrategy(fast_period=26, slow_period=26), "fast_period must be < slow_period"),
        (lambda: DualSMAMomentumStrategy(30), "fast_period must be < slow_period"),
        (lambda: MACDCrossoverStrategy(fast_period=30), "fast_period must be < slow_period"),
        (lambda: RSIMomentumStrategy(lower_threshold=70.0), "lower_threshold must be < upper_threshold"),
        (lambda: RSIMomentumStrategy(upper_threshold=10), "lower_threshold must be < upper_threshold"),
    ],
)
def test_validation(build, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build()


@pytest.mark.parametrize(
    "cls, settings, message",
    [
        (SMAMomentumStrategy, {"ma_period": -3}, "ma_period must be a whole number from 1 to 1000000, got -3"),
        (SMAMomentumStrategy, {"ma_period": 0}, "ma_period must be a whole number from 1 to 1000000, got 0"),
        (SMAMomentumStrategy, {"ma_period": "abc"}, "ma_period must be a whole number from 1 to 1000000, got 'abc'"),
        (SMAMomentumStrategy, {"ma_period": 2.5}, "ma_period must be a whole number from 1 to 1000000, got 2.5"),
        (SMAMomentumStrategy, {"ma_period": 5.0}, "ma_period must be a whole number from 1 to 1000000, got 5.0"),
        (SMAMomentumStrategy, {"ma_period": True}, "ma_period must be a whole number from 1 to 1000000, got True"),
        (SMAMomentumStrategy, {"ma_period": 2**63}, "ma_period must be a whole number from 1 to 1000000, got "
                                                    "9223372036854775808"),
        (SMAMomentumStrategy, {"ma_period": None}, "ma_period must be a whole number from 1 to 1000000, got None"),
        (DualSMAMomentumStrategy, {"fast_period": 0}, "fast_period must be a whole number from 1 to 1000000, got 0"),
        (DualSMAMomentumStrategy, {"slow_period": "26"}, "slow_period must be a whole number from 1 to 1000000, "
                                                         "got '26'"),
        (RSIMomentumStrategy, {"period": 0}, "period must be a number from 1 to 1000000, got 0"),
        (RSIMomentumStrategy, {"period": 10**400}, "period must be a number from 1 to 1000000, got " + str(10**400)),
        (RSIMomentumStrategy, {"lower_threshold": "low"}, "lower_threshold must be a finite number, got 'low'"),
        (RSIMomentumStrategy, {"upper_threshold": math.inf}, "upper_threshold must be a finite number, got inf"),
        (RSIMomentumStrategy, {"upper_threshold": NAN}, "upper_threshold must be a finite number, got nan"),
        (MACDCrossoverStrategy, {"fast_period": -1}, "fast_period must be a number from 1 to 1000000, got -1"),
        (MACDCrossoverStrategy, {"signal_period": 0.5}, "signal_period must be a number from 1 to 1000000, got 0.5"),
        (MACDCrossoverStrategy, {"slow_period": [26]}, "slow_period must be a number from 1 to 1000000, got [26]"),
    ],
)
def test_settings_that_cannot_work_are_refused_when_built(cls, settings, message):
    """A bad setting is one ValueError naming it and what it takes, not a failure on every bar."""
    with pytest.raises(ValueError) as refused:
        cls(**settings)
    assert str(refused.value) == message


def test_settings_that_work_are_kept_as_given():
    s = SMAMomentumStrategy(ma_period=np.int64(3))
    assert type(s.ma_period) is np.int64 and s.min_history_bars == 5
    assert SMAMomentumStrategy(ma_period=1000000).min_history_bars == 1000002
    r = RSIMomentumStrategy(period=1, lower_threshold=-5, upper_threshold=np.float64(40.5))
    assert (r.lower_threshold, r.upper_threshold) == (-5, 40.5) and r.min_history_bars == 3
    out = SMAMomentumStrategy(ma_period=np.int64(2)).generate_signals(frame(CLOSES))
    pd.testing.assert_frame_equal(out, SMAMomentumStrategy(ma_period=2).generate_signals(frame(CLOSES)))


# ---------------------------------------------------------------- _ensure_close


@pytest.mark.parametrize(
    "cls,message",
    [
        (SMAMomentumStrategy, "DataFrame must have 'close' or 'price' column"),
        (DualSMAMomentumStrategy, "DataFrame must have 'close' or 'price' column"),
        (RSIMomentumStrategy, "DataFrame must include 'close' column for RSI strategy"),
        (MACDCrossoverStrategy, "DataFrame must include 'close' column for MACD strategy"),
    ],
)
def test_ensure_close(cls, message):
    with_close = frame([1.0, 2.0])
    assert cls._ensure_close(with_close) is with_close
    only_price = frame([1.0, 2.0], column="price")
    derived = cls._ensure_close(only_price)
    assert derived is not only_price and list(only_price.columns) == ["price"]
    assert derived["close"].tolist() == derived["price"].tolist() == [1.0, 2.0]
    for bad in [pd.DataFrame({"open": [1.0]}), pd.DataFrame()]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            cls._ensure_close(bad)
        with pytest.raises(ValueError, match=f"^{message}$"):
            cls().generate_signals(bad)
    # calls that do not fit the methods' signatures, in the interpreter's words
    name = cls.__name__
    for call, text in [
        (lambda: cls().generate_signals(), f"{name}.generate_signals() missing 1 required positional argument: 'historical_data'"),
        (lambda: cls._ensure_close(), f"{name}._ensure_close() missing 1 required positional argument: 'df'"),
        (lambda: cls._ensure_close(with_close, 1), f"{name}._ensure_close() takes 1 positional argument but 2 were given"),
        (lambda: cls().generate_signals(data=with_close), f"{name}.generate_signals() got an unexpected keyword argument 'data'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert cls._ensure_close(df=with_close) is with_close
    pd.testing.assert_frame_equal(cls().generate_signals(historical_data=with_close), cls().generate_signals(with_close))


# ---------------------------------------------------------------- signal tables

CLOSES = [1, 2, 3, 3, 4, 3, 2, 2, 3]  # rise, flat (touch), rise again, fall, flat, rise


def test_sma_marks_only_state_changes():
    out = SMAMomentumStrategy(ma_period=2).generate_signals(frame(CLOSES))
    assert out["ma"].tolist()[1:] == [1.5, 2.5, 3.0, 3.5, 3.5, 2.5, 2.0, 2.5]
    # warm-up cross, hold, touch, re-cross up, cross down, hold, touch, re-cross up
    assert out["signal"].tolist() == [0, 1, 0, 0, 1, -1, 0, 0, 1]
    assert out["signal"].dtype == np.int64 and "signal_change" not in out.columns


def test_dual_sma_marks_only_state_changes():
    out = DualSMAMomentumStrategy(fast_period=1, slow_period=2).generate_signals(frame(CLOSES))
    assert out["fast_ma"].tolist() == [float(c) for c in CLOSES]
    assert out["signal"].tolist() == [0, 1, 0, 0, 1, -1, 0, 0, 1]
    assert list(out.columns) == ["close", "fast_ma", "slow_ma", "signal"]
    # the first row with a slow average carries the state it starts in; equal
    # averages end the state, a new cross marks again
    out = DualSMAMomentumStrategy(2, 3).generate_signals(frame([5, 4, 3, 3, 3, 4]))
    assert out["signal"].tolist() == [0, 0, -1, 0, 0, 1]


def test_sma_warm_up_and_nan_holes():
    out = SMAMomentumStrategy(ma_period=2).generate_signals(frame([1, 2, 3, NAN, 5, 6, 7]))
    assert out["ma"].isna().tolist() == [True, False, False, True, True, False, False]
    assert out["signal"].tolist() == [0, 1, 0, 0, 0, 1, 0]
    below_first = SMAMomentumStrategy(ma_period=3).generate_signals(frame([5, 5, 2, 1]))
    assert below_first["signal"].tolist() == [0, 0, -1, 0]
    short = SMAMomentumStrategy(ma_period=10).generate_signals(frame([1, 2, 3]))
    assert short["ma"].isna().all() and (short["signal"] == 0).all()


def test_rsi_marks_zone_exits():
    # period 1: a rise leaves no loss (rsi undefined -> 50), a fall gives rsi 0
    strategy = RSIMomentumStrategy(period=1, lower_threshold=0.0, upper_threshold=50.0)
    out = strategy.generate_signals(frame([10, 11, 9, 8, 12, 12]))
    assert out["rsi"].tolist() == [50.0, 50.0, 0.0, 0.0, 50.0, 50.0]
    # exactly at the upper threshold, then below: -1; at the lower, then above: 1
    assert out["signal"].tolist() == [0, 0, -1, 0, 1, 0]
    staying_above = RSIMomentumStrategy(period=1, lower_threshold=-5.0, upper_threshold=40.0)
    assert staying_above.generate_signals(frame([10, 11, 12]))["signal"].tolist() == [0, 0, 0]


def test_rsi_without_losses_stays_at_fifty():
    out = RSIMomentumStrategy().generate_signals(frame(np.arange(1.0, 41.0)))
    assert (out["rsi"] == 50.0).all() and (out["signal"] == 0).all()
    assert RSIMomentumStrategy().generate_signals(frame([3.0]))["rsi"].tolist() == [50.0]


@pytest.mark.parametrize("second,mark", [(11.0, 1), (9.0, -1), (10.0, 0)])
def test_macd_second_row_crossing(second, mark):
    out = MACDCrossoverStrategy().generate_signals(frame([10.0, second]))
    assert out["ema_fast"][0] == out["ema_slow"][0] == 10.0
    assert out["signal"].tolist() == [0, mark]
    assert list(out.columns) == ["close", "ema_fast", "ema_slow", "macd", "macd_signal", "signal"]


@pytest.mark.parametrize(
    "strategy", [SMAMomentumStrategy(5), DualSMAMomentumStrategy(2, 5), RSIMomentumStrategy(), MACDCrossoverStrategy()]
)
def test_constant_prices_give_no_marks(strategy):
    out = strategy.generate_signals(frame([101.37] * 60))
    assert (out["signal"] == 0).all()


# ---------------------------------------------------------------- frames


@pytest.mark.parametrize(
    "strategy", [SMAMomentumStrategy(3), DualSMAMomentumStrategy(2, 4), RSIMomentumStrategy(3), MACDCrossoverStrategy(2, 4, 2)]
)
def test_price_only_input_and_callers_frame_untouched(strategy):
    idx = pd.date_range("2026-03-02 09:30", periods=12, freq="min", tz="Asia/Karachi")
    given = pd.DataFrame({"ts": idx, "price": [10, 11, 12, 11, 10, 9, 10, 12, 13, 12, 11, 12.5],
                          "volume": range(12)}, index=idx[::-1])
    before = given.copy()
    out = strategy.generate_signals(given)
    pd.testing.assert_frame_equal(given, before)
    assert out.index.equals(given.index) and out.columns[:4].tolist() == ["ts", "price", "volume", "close"]
    assert out["close"].tolist() == out["price"].tolist()
    assert out["signal"].dtype == np.int64 and out.columns[-1] == "signal"


def test_generate_signal_reads_the_last_mark():
    strategy = SMAMomentumStrategy(ma_period=2)
    assert strategy.generate_signal("OGDC", frame([1, 2], column="price")) == "BUY"
    assert strategy.generate_signal("OGDC", frame([2, 1], column="price")) == "SELL"
    assert strategy.generate_signal("OGDC", frame([1, 2, 3], column="price")) == "HOLD"
    assert strategy.generate_signal("OGDC", frame([], column="price")) == "HOLD"


# ---------------------------------------------------------------- against the pandas formulation

STRATEGIES = [
    (SMAMomentumStrategy, ref.sma_momentum, [(1,), (2,), (5,), (20,), (300,)]),
    (DualSMAMomentumStrategy, ref.dual_sma_momentum, [(1, 2), (3, 7), (12, 26)]),
    (RSIMomentumStrategy, ref.rsi_momentum, [(14,), (1, 0.0, 50.0), (3, 40, 60), (14.0, 30.0, 70.0)]),
    (MACDCrossoverStrategy, ref.macd_crossover, [(12, 26, 9), (1, 2, 1), (2.5, 4.0, 3)]),
]
CASES = [(cls, fn, params) for cls, fn, plist in STRATEGIES for params in plist]


@pytest.mark.parametrize("kind", ["walk", "ticks", "flat", "big", "inf", "ints"])
@pytest.mark.parametrize("cls,fn,params", CASES, ids=[f"{c.__name__}{p}" for c, _, p in CASES])
def test_matches_pandas_formulation_bit_for_bit(cls, fn, params, kind):
    for seed in (11, 12):
        data = pd.DataFrame({"close": ref.random_prices(seed, 250, kind), "volume": 100})
        ref.assert_same_bits(cls(*params).generate_signals(data), fn(data, *params))


@pytest.mark.parametrize("edge", [None, 0, 1, -1], ids=["complete", "enters", "leaves", "last"])
@pytest.mark.parametrize(
    "cls,fn,params",
    [
        (SMAMomentumStrategy, ref.sma_momentum, (300,)),
        (DualSMAMomentumStrategy, ref.dual_sma_momentum, (256, 600)),
        (RSIMomentumStrategy, ref.rsi_momentum, (400,)),
        (MACDCrossoverStrategy, ref.macd_crossover, (120, 700, 50)),
    ],
    ids=["sma", "dual", "rsi", "macd"],
)
def test_long_windows_and_a_missing_value_at_the_edge(cls, fn, params, edge):
    close = ref.random_prices(41, 2000, "ticks", holes=0)
    if edge is not None:
        window = max(p for p in params if isinstance(p, int))
        close.iloc[{0: window - 1, 1: 2 * window, -1: len(close) - 1}[edge]] = np.nan
    data = pd.DataFrame({"close": close, "volume": 100})
    ref.assert_same_bits(cls(*params).generate_signals(data), fn(data, *params))


@pytest.mark.parametrize("kind,params", [("flat-tail", (12, 26, 9)), ("overflow", (2, 30, 3))])
def test_macd_signal_line_edge_cases(kind, params):
    data = pd.DataFrame({"close": ref.macd_edge_prices(kind), "volume": 100})
    with np.errstate(all="ignore"):
        ref.assert_same_bits(MACDCrossoverStrategy(*params).generate_signals(data), ref.macd_crossover(data, *params))


def test_rsi_mean_rise_reaching_the_rise():
    # one fall, then equal rises: the smoothed rise comes to equal the rise
    # exactly, which must then leave it untouched (the fall, large, keeps the
    # smoothed fall comparable to it)
    data = pd.DataFrame({"close": np.r_[10**17, 990, 990 + 11 * np.arange(1, 800)]})
    ref.assert_same_bits(RSIMomentumStrategy(14).generate_signals(data), ref.rsi_momentum(data, 14))


@pytest.mark.parametrize(
    "close",
    [
        pd.Series([1.5, 2.5, np.nan, 4.0, 5.0, 3.0, 2.0, 6.0], dtype=np.float32),
        pd.Series([1.5, 2.5, 3.5, 4.0, 5.0, 3.0, 2.0, 6.0], dtype=object),
        pd.Series([1.5, 2.5, None, 4.0, 5.0, 3.0, 2.0, 6.0], dtype="Float64"),
    ],
    ids=["float32", "object", "nullable"],
)
@pytest.mark.parametrize("cls,fn,params", CASES[:1] + CASES[5:7] + CASES[9:10] + CASES[12:13])
def test_other_dtypes_give_pandas_results(close, cls, fn, params):
    data = pd.DataFrame({"close": close})
    pd.testing.assert_frame_equal(cls(*params).generate_signals(data), fn(data, *params))


def test_non_numeric_close_raises_pandas_error():
    data = pd.DataFrame({"close": ["a", "b", "c"]})
    for cls, fn in [(SMAMomentumStrategy, ref.sma_momentum), (RSIMomentumStrategy, ref.rsi_momentum),
                    (MACDCrossoverStrategy, ref.macd_crossover)]:
        with pytest.raises(Exception) as expected:
            fn(data)
        with pytest.raises(type(expected.value)):
            cls().generate_signals(data)


def test_existing_indicator_columns_are_overwritten_in_place():
    data = pd.DataFrame({"signal": ["x"] * 6, "ma": "old", "close": [1.0, 2, 3, 2, 1, 2], "signal_change": 9})
    ref.assert_same_bits(SMAMomentumStrategy(2).generate_signals(data), ref.sma_momentum(data, 2))


def test_nan_rsi_first_row():
    out = RSIMomentumStrategy(period=3).generate_signals(frame([NAN, NAN, 5.0, 4.0]))
    assert out["rsi"].tolist()[:3] == [50.0, 50.0, 50.0] and not math.isnan(out["rsi"][3])


@pytest.mark.parametrize("copy_on_write", [False, True])
def test_result_is_an_ordinary_frame(copy_on_write):
    with pd.option_context("mode.copy_on_write", copy_on_write):
        given = pd.DataFrame({"price": np.arange(30.0) % 7, "volume": 3})
        given.attrs["source"] = "replay"
        out = SMAMomentumStrategy(5).generate_signals(given)
        assert out.attrs == {"source": "replay"} and out.columns.tolist() == ["price", "volume", "close", "ma", "signal"]
        out["extra"] = 1
        out.loc[0, "ma"] = -1.0
        out.iloc[1, 0] = 99.0
        assert given["price"][1] == 1.0 and "close" not in given
        pd.testing.assert_frame_equal(pickle.loads(pickle.dumps(out)), out)
        # existing "signal" keeps its place, new columns follow
        ref.assert_same_bits(MACDCrossoverStrategy(2, 4, 3).generate_signals(out), ref.macd_crossover(out, 2, 4, 3))
