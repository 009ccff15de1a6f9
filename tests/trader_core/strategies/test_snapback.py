"""talvex.trader_core.strategies.snapback: Bollinger and VWAP mean-reversion strategies."""

import dataclasses

import numpy as np
import pandas as pd
import pytest

from support import pandas_reference as ref
from talvex.trader_core.strategies import BaseStrategy, snapback
from talvex.trader_core.strategies.snapback import BollingerMeanReversionStrategy, VWAPReversionStrategy

NAN = float("nan")


def frame(closes, column="close", **extra):
    return pd.DataFrame({column: np.asarray(closes, dtype=float), **extra})


def test_module_surface_and_records():
    assert snapback.__all__ == ["BollingerMeanReversionStrategy", "VWAPReversionStrategy"]
    cases = [
        (BollingerMeanReversionStrategy, "Classic Bollinger-band revert-to-mean strategy.",
         {"period": 20, "std_dev": 2.0, "symbol": None}, 22),
        (VWAPReversionStrategy, "Intraday VWAP reversion with simple bias.",
         {"lookback": 30, "threshold_pct": 0.8, "symbol": None}, 32),
    ]
    for cls, doc, defaults, bars in cases:
        assert dataclasses.is_dataclass(cls) and issubclass(cls, BaseStrategy)
        assert cls.__doc__ == doc and cls.__module__ == snapback.__name__
        assert dataclasses.asdict(cls()) == defaults and cls().min_history_bars == bars
    b = BollingerMeanReversionStrategy(10, 1.5, "HBL")
    assert repr(b) == "BollingerMeanReversionStrategy(period=10, std_dev=1.5, symbol='HBL')"
    assert b == BollingerMeanReversionStrategy(period=10, std_dev=1.5, symbol="HBL")
    assert b.min_history_bars == 12 and BollingerMeanReversionStrategy(period=2, std_dev=0).min_history_bars == 4
    assert not hasattr(VWAPReversionStrategy, "_ensure_close")


@pytest.mark.parametrize(
    "cls, settings, message",
    [
        (BollingerMeanReversionStrategy, {"period": -4}, "period must be a whole number from 1 to 1000000, got -4"),
        (BollingerMeanReversionStrategy, {"period": 0}, "period must be a whole number from 1 to 1000000, got 0"),
        (BollingerMeanReversionStrategy, {"period": 2.5}, "period must be a whole number from 1 to 1000000, got 2.5"),
        (BollingerMeanReversionStrategy, {"std_dev": -1}, "std_dev must be a finite number of at least 0, got -1"),
        (BollingerMeanReversionStrategy, {"std_dev": "2"}, "std_dev must be a finite number of at least 0, got '2'"),
        (VWAPReversionStrategy, {"lookback": 0}, "lookback must be a whole number from 1 to 1000000, got 0"),
        (VWAPReversionStrategy, {"lookback": -1}, "lookback must be a whole number from 1 to 1000000, got -1"),
        (VWAPReversionStrategy, {"lookback": 30.5}, "lookback must be a whole number from 1 to 1000000, got 30.5"),
        (VWAPReversionStrategy, {"threshold_pct": -1}, "threshold_pct must be a finite number of at least 0, got -1"),
        (VWAPReversionStrategy, {"threshold_pct": NAN}, "threshold_pct must be a finite number of at least 0, "
                                                        "got nan"),
        (VWAPReversionStrategy, {"threshold_pct": 10**400}, "threshold_pct must be a finite number of at least 0, "
                                                            "got " + str(10**400)),
    ],
)
def test_settings_that_cannot_work_are_refused_when_built(cls, settings, message):
    with pytest.raises(ValueError) as refused:
        cls(**settings)
    assert str(refused.value) == message


def test_bollinger_ensure_close():
    with_close = frame([1.0])
    assert BollingerMeanReversionStrategy._ensure_close(with_close) is with_close
    only_price = frame([1.0, 2.0], column="price")
    out = BollingerMeanReversionStrategy._ensure_close(only_price)
    assert out["close"].tolist() == [1.0, 2.0] and list(only_price.columns) == ["price"]
    with pytest.raises(ValueError, match=r"^DataFrame must have 'close' or 'price' column$"):
        BollingerMeanReversionStrategy().generate_signals(pd.DataFrame({"open": [1.0]}))
    for call, text in [
        (lambda: VWAPReversionStrategy().generate_signals(),
         "VWAPReversionStrategy.generate_signals() missing 1 required positional argument: 'historical_data'"),
        (lambda: BollingerMeanReversionStrategy._ensure_close(),
         "BollingerMeanReversionStrategy._ensure_close() missing 1 required positional argument: 'df'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


# ---------------------------------------------------------------- Bollinger signal table


def test_bollinger_marks_every_row_beyond_a_band():
    strategy = BollingerMeanReversionStrategy(period=3, std_dev=1.0)
    out = strategy.generate_signals(frame([10, 10, 10, 10, 7, 4, 1, 10, 20, NAN, 30, 30, 60]))
    assert list(out.columns) == ["close", "ma", "std", "upper", "lower", "signal"]
    # flat window (zero deviation, on both bands): -1; three closes at or below
    # the lower band: 1 on each; jumps to the upper band: -1; NaN hole: no window
    assert out["signal"].tolist() == [0, 0, -1, -1, 1, 1, 1, -1, -1, 0, 0, 0, -1]
    flat = out.iloc[2]
    assert flat["std"] == 0.0 and flat["upper"] == flat["lower"] == 10.0


def test_bollinger_touching_a_band_counts():
    # window [1, 2, 3]: mean 2, sample std 1 -> bands 1 and 3 with std_dev 1
    out = BollingerMeanReversionStrategy(3, 1.0).generate_signals(frame([1, 2, 3, 2, 1]))
    assert out["upper"][2] == 3.0 and out["signal"].tolist()[2] == -1
    assert out["lower"][4] == 1.0 and out["signal"].tolist()[4] == 1


def test_bollinger_short_history():
    out = BollingerMeanReversionStrategy().generate_signals(frame(np.arange(10.0)))
    assert out[["ma", "std", "upper", "lower"]].isna().all().all() and (out["signal"] == 0).all()


# ---------------------------------------------------------------- VWAP signal table


@pytest.mark.parametrize("last,mark", [(99.0, 1), (99.5, 0), (101.0, -1), (100.0, 0)])
def test_vwap_deviation_marks(last, mark):
    # 29 heavy rows at 100 hold the 30-row VWAP at about 100 whatever the last close
    out = VWAPReversionStrategy().generate_signals(frame([100.0] * 29 + [last], volume=[10**6] * 29 + [1]))
    assert out["vwap"].isna().sum() == 29 and out["vwap"].iloc[-1] == pytest.approx(100.0, abs=1e-4)
    assert out["signal"].tolist() == [0] * 29 + [mark]
    assert list(out.columns) == ["close", "volume", "vwap", "signal"]


def test_vwap_zero_and_negative_volume():
    data = frame([10.0, 11.0, 12.0, 9.0], volume=[0, 0, -5, 4])
    out = VWAPReversionStrategy(lookback=2, threshold_pct=1.0).generate_signals(data)
    # windows of zero volume have no VWAP; the negative volume counts as none
    assert out["vwap"].isna().tolist() == [True, True, True, False]
    assert out["vwap"][3] == 9.0 and out["volume"].tolist() == [0, 0, -5, 4]
    assert (out["signal"] == 0).all()


def test_vwap_needs_close_and_volume():
    for cols in [{"ts": [1], "price": [1.0], "volume": [1]}, {"close": [1.0]}]:
        with pytest.raises(ValueError, match=r"^DataFrame must include 'close' and 'volume'$"):
            VWAPReversionStrategy().generate_signals(pd.DataFrame(cols))


# ---------------------------------------------------------------- frames and the pandas formulation


@pytest.mark.parametrize(
    "strategy,data",
    [
        (BollingerMeanReversionStrategy(3), pd.DataFrame({"price": [10, 11, 9, 12, 8.0]})),
        (VWAPReversionStrategy(2), pd.DataFrame({"close": [10, 11, 9, 12, 8.0], "volume": [1, 2, 3, 4, 5]})),
    ],
)
def test_callers_frame_untouched(strategy, data):
    data.index = list("vwxyz")
    before = data.copy()
    out = strategy.generate_signals(data)
    pd.testing.assert_frame_equal(data, before)
    assert out.index.equals(data.index) and out["signal"].dtype == np.int64 and out.columns[-1] == "signal"
    if "price" in data:
        assert out["close"].tolist() == data["price"].tolist()


CASES = [
    (BollingerMeanReversionStrategy, ref.bollinger_reversion, (20, 2.0)),
    (BollingerMeanReversionStrategy, ref.bollinger_reversion, (1, 2.0)),
    (BollingerMeanReversionStrategy, ref.bollinger_reversion, (5, 1)),
    (BollingerMeanReversionStrategy, ref.bollinger_reversion, (300, 0.5)),
    (VWAPReversionStrategy, ref.vwap_reversion, (30, 0.8)),
    (VWAPReversionStrategy, ref.vwap_reversion, (1, 0.0)),
    (VWAPReversionStrategy, ref.vwap_reversion, (5, 1)),
]


@pytest.mark.parametrize("kind", ["walk", "ticks", "flat", "big", "inf", "ints"])
@pytest.mark.parametrize("cls,fn,params", CASES, ids=[f"{c.__name__}{p}" for c, _, p in CASES])
def test_matches_pandas_formulation_bit_for_bit(cls, fn, params, kind):
    rng = np.random.default_rng(5)
    for seed in (21, 22):
        close = ref.random_prices(seed, 250, kind)
        volume = rng.integers(-50, 3000, len(close))
        for vol in (volume, np.where(rng.random(len(close)) < 0.1, np.nan, volume.astype(float))):
            data = pd.DataFrame({"close": close, "volume": vol})
            ref.assert_same_bits(cls(*params).generate_signals(data), fn(data, *params))


@pytest.mark.parametrize("edge", [None, 0, 1, -1], ids=["complete", "enters", "leaves", "last"])
@pytest.mark.parametrize(
    "cls,fn,params",
    [(BollingerMeanReversionStrategy, ref.bollinger_reversion, (500, 1.5)),
     (VWAPReversionStrategy, ref.vwap_reversion, (500, 0.3))],
    ids=["bollinger", "vwap"],
)
def test_long_windows_and_a_missing_value_at_the_edge(cls, fn, params, edge):
    close = ref.random_prices(42, 2000, "ticks", holes=0)
    volume = np.random.default_rng(6).integers(1, 3000, len(close)).astype(float)
    if edge is not None:
        row = {0: params[0] - 1, 1: 2 * params[0], -1: len(close) - 1}[edge]
        close.iloc[row] = np.nan
        volume[row + 1 if row + 1 < len(volume) else row] = np.nan
    data = pd.DataFrame({"close": close, "volume": volume})
    ref.assert_same_bits(cls(*params).generate_signals(data), fn(data, *params))


@pytest.mark.parametrize(
    "data",
    [
        pd.DataFrame({"close": np.array([1, 2, 3, 2, 5, 1, 2], dtype=np.float32), "volume": 3}),
        pd.DataFrame({"close": pd.Series([1, 2, 3, 2, 5, 1, 2.5], dtype=object), "volume": [1, 2, 3, 4, 5, 6, 7]}),
        pd.DataFrame({"close": ["1", "2", "3", "2", "5", "1", "2"], "volume": 3}),
    ],
    ids=["float32", "object", "text"],
)
@pytest.mark.parametrize("cls,fn", [(BollingerMeanReversionStrategy, ref.bollinger_reversion),
                                    (VWAPReversionStrategy, ref.vwap_reversion)])
def test_other_inputs_behave_as_pandas(data, cls, fn):
    try:
        expected = fn(data, 3, 1.0)
    except Exception as exc:
        with pytest.raises(type(exc)) as info:
            cls(3, 1.0).generate_signals(data)
        assert str(info.value) == str(exc)
    else:
        pd.testing.assert_frame_equal(cls(3, 1.0).generate_signals(data), expected)
