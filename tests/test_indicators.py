"""talvex.indicators: SMA, EMA, VWAP, RSI, MACD and Bollinger bands."""

import inspect
import math

import numpy as np
import pandas as pd
import pytest

from support import pandas_reference as ref
from talvex import indicators as ind

KINDS = ["walk", "ticks", "flat", "big", "inf", "ints"]
SERIES = [(kind, seed) for kind in KINDS for seed in (1, 2)]


@pytest.fixture(params=SERIES, ids=[f"{k}-{s}" for k, s in SERIES])
def series(request):
    kind, seed = request.param
    s = ref.random_prices(seed, 400, kind)
    s.index = pd.date_range("2026-01-05 09:30", periods=len(s), freq="min", tz="Asia/Karachi")
    s.name = "close"
    return s


# ---------------------------------------------------------------- native kernels against pandas


@pytest.mark.parametrize("period", [1, 2, 3, 14, 20, 50, 500])
def test_rolling_indicators_match_pandas_bit_for_bit(series, period):
    ref.assert_same_bits(ind.SMA(series, period), ref.sma(series, period))
    ref.assert_same_bits(ind.RSI(series, period), ref.rsi(series, period))
    for got, want in zip(ind.BollingerBands(series, period, 2.0), ref.bollinger_bands(series, period, 2.0)):
        ref.assert_same_bits(got, want)


@pytest.mark.parametrize("period,alpha", [(1, None), (3, None), (12, None), (26, None), (5, 1 / 14), (5, 0.01)])
def test_ema_matches_pandas_bit_for_bit(series, period, alpha):
    ref.assert_same_bits(ind.EMA(series, period, alpha), ref.ema(series, period, alpha))


@pytest.mark.parametrize("periods", [(12, 26, 9), (3, 5, 2), (1, 1, 1)])
def test_macd_matches_pandas_bit_for_bit(series, periods):
    for got, want in zip(ind.MACD(series, *periods), ref.macd(series, *periods)):
        ref.assert_same_bits(got, want)


@pytest.mark.parametrize("volume_kind", ["int", "float", "float_holes"])
def test_vwap_matches_pandas_bit_for_bit(series, volume_kind):
    rng = np.random.default_rng(7)
    volume = rng.integers(0, 5000, len(series))
    if volume_kind != "int":
        volume = volume.astype(float)
    if volume_kind == "float_holes":
        volume[rng.random(len(series)) < 0.1] = np.nan
    df = pd.DataFrame({"price": series, "volume": volume})
    with np.errstate(invalid="ignore"):  # inf - inf in pandas' running sums
        ref.assert_same_bits(ind.VWAP(df), ref.vwap(df))
        ref.assert_same_bits(ind.VWAP(df, "price", "price"), ref.vwap(df, "price", "price"))


@pytest.mark.parametrize(
    "price,volume",
    [([-1.0, 2.0, np.nan, 3.0], [0.0, 1.0, 2.0, np.nan]), ([np.nan, -2.0, 1.0], [1, 0, 2]), ([0.0, 1.0], [-0.0, 0.0])],
)
def test_vwap_signed_zeros_and_holes(price, volume):
    df = pd.DataFrame({"price": price, "volume": volume})
    with np.errstate(all="ignore"):
        ref.assert_same_bits(ind.VWAP(df), ref.vwap(df))


def test_int64_products_wrap_like_numpy():
    df = pd.DataFrame({"price": np.array([2**40, 3, 2**40], dtype=np.int64), "volume": np.array([2**30, 1, 7])})
    with np.errstate(all="ignore"):
        ref.assert_same_bits(ind.VWAP(df), ref.vwap(df))


LONG_KINDS = ["walk", "ticks", "flat", "big", "ints"]


@pytest.mark.parametrize("kind", LONG_KINDS)
@pytest.mark.parametrize("period", [255, 256, 257, 1000, 2999])
def test_long_windows_without_missing_values(kind, period):
    # every window full: the steady path all the way, across many blocks of rows
    s = ref.random_prices(31, 3000, kind, holes=0)
    ref.assert_same_bits(ind.SMA(s, period), ref.sma(s, period))
    ref.assert_same_bits(ind.RSI(s, period), ref.rsi(s, period))
    for got, want in zip(ind.BollingerBands(s, period, 1.5), ref.bollinger_bands(s, period, 1.5)):
        ref.assert_same_bits(got, want)
    ref.assert_same_bits(ind.EMA(s, period), ref.ema(s, period))
    for got, want in zip(ind.MACD(s, period // 3, period, 9), ref.macd(s, period // 3, period, 9)):
        ref.assert_same_bits(got, want)


def _edges(period, n):
    """Rows where a missing value enters or leaves a window, or sits at a block edge."""
    rows = {period - 2, period - 1, period, 2 * period - 1, 2 * period, 127, 128, 129, 255, 256, 257, 511, 512,
            n - period, n - 1}
    return sorted(r for r in rows if 0 <= r < n)


@pytest.mark.parametrize("missing", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("period", [2, 20, 256, 700])
def test_missing_value_at_the_window_edge(period, missing):
    base = ref.random_prices(32, 1500, "ticks", holes=0)
    for row in _edges(period, len(base)):
        s = base.copy()
        s.iloc[row] = missing
        with np.errstate(invalid="ignore"):
            ref.assert_same_bits(ind.SMA(s, period), ref.sma(s, period))
            ref.assert_same_bits(ind.RSI(s, period), ref.rsi(s, period))
            for got, want in zip(ind.BollingerBands(s, period), ref.bollinger_bands(s, period)):
                ref.assert_same_bits(got, want)
            ref.assert_same_bits(ind.EMA(s, period), ref.ema(s, period))
            for got, want in zip(ind.MACD(s, 2, period, 3), ref.macd(s, 2, period, 3)):
                ref.assert_same_bits(got, want)


@pytest.mark.parametrize("kind,periods", [("flat-tail", (12, 26, 9)), ("overflow", (2, 30, 3))])
def test_macd_signal_line_edge_cases(kind, periods):
    s = ref.macd_edge_prices(kind)
    with np.errstate(all="ignore"):
        for got, want in zip(ind.MACD(s, *periods), ref.macd(s, *periods)):
            ref.assert_same_bits(got, want)


def test_long_series_from_several_threads():
    # long inputs run without the GIL; results stay exact when threads overlap
    from concurrent.futures import ThreadPoolExecutor

    s = ref.random_prices(9, 70_000, "ticks")
    df = pd.DataFrame({"price": s, "volume": np.arange(70_000) % 977})
    calls = [
        (lambda: ind.SMA(s, 30), lambda: ref.sma(s, 30)),
        (lambda: ind.EMA(s, 30), lambda: ref.ema(s, 30)),
        (lambda: ind.RSI(s), lambda: ref.rsi(s)),
        (lambda: ind.MACD(s)[1], lambda: ref.macd(s)[1]),
        (lambda: ind.BollingerBands(s)[2], lambda: ref.bollinger_bands(s)[2]),
        (lambda: ind.VWAP(df), lambda: ref.vwap(df)),
    ]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda pair: pair[0](), calls * 2))
    for got, (_, want) in zip(results, calls * 2):
        ref.assert_same_bits(got, want())


def test_empty_series():
    s = pd.Series([], dtype=float, name="x")
    for got, want in [(ind.SMA(s, 3), ref.sma(s, 3)), (ind.EMA(s, 3), ref.ema(s, 3)), (ind.RSI(s), ref.rsi(s))]:
        ref.assert_same_bits(got, want)


# ---------------------------------------------------------------- inputs left to pandas


@pytest.mark.parametrize(
    "data",
    [
        pd.Series([1.5, 2.5, np.nan, 4.0, 5.0, 3.0], dtype=np.float32),
        pd.Series([1.5, 2.5, 3.5, 4.0, 5.0, 3.0], dtype=object),
        pd.Series([1.5, 2.5, None, 4.0, 5.0, 3.0], dtype="Float64"),
        pd.DataFrame({"a": [1.0, 2.0, 4.0, 3.0, 5.0, 6.0], "b": [2.0, 1.0, 0.5, 3.0, 4.0, 4.5]}),
    ],
    ids=["float32", "object", "nullable", "frame"],
)
def test_other_inputs_give_pandas_results(data):
    def same(got, want):
        if isinstance(want, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want)
        else:
            pd.testing.assert_series_equal(got, want)

    same(ind.SMA(data, 2), ref.sma(data, 2))
    same(ind.EMA(data, 2), ref.ema(data, 2))
    same(ind.RSI(data, 2), ref.rsi(data, 2))
    for got, want in zip(ind.MACD(data, 2, 3, 2), ref.macd(data, 2, 3, 2)):
        same(got, want)
    for got, want in zip(ind.BollingerBands(data, 3), ref.bollinger_bands(data, 3)):
        same(got, want)


def pandas_error(fn):
    with pytest.raises(Exception) as info:
        fn()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "ours,theirs",
    [
        (lambda s: ind.SMA(s, -1), lambda s: ref.sma(s, -1)),
        (lambda s: ind.EMA(s, 0), lambda s: ref.ema(s, 0)),
        (lambda s: ind.EMA(s, -3), lambda s: ref.ema(s, -3)),
        (lambda s: ind.EMA(s, 3, 1.5), lambda s: ref.ema(s, 3, 1.5)),
        (lambda s: ind.MACD(s, 0), lambda s: ref.macd(s, 0)),
        (lambda s: ind.RSI(s, -2), lambda s: ref.rsi(s, -2)),
        (lambda s: ind.SMA(pd.Series(["a", "b", "c"]), 2), lambda s: ref.sma(pd.Series(["a", "b", "c"]), 2)),
        (lambda s: ind.RSI(s, 2**70), lambda s: ref.rsi(s, 2**70)),
        (lambda s: ind.BollingerBands(s, 2**70), lambda s: ref.bollinger_bands(s, 2**70)),
    ],
    ids=["sma-negative", "ema-zero", "ema-negative", "alpha-above-1", "macd-zero", "rsi-negative", "text",
         "rsi-huge", "bollinger-huge"],
)
def test_pandas_errors_pass_through_unchanged(ours, theirs):
    s = pd.Series([1.0, 2.0, 3.0])
    assert pandas_error(lambda: ours(s)) == pandas_error(lambda: theirs(s))


def test_ema_period_minus_one_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        ind.EMA(pd.Series([1.0, 2.0]), -1)
    # a given alpha never consults the period
    assert ind.EMA(pd.Series([10.0, 20.0]), -1, 0.25).tolist() == [10.0, 12.5]


def test_macd_and_bollinger_call_the_module_functions_by_name(monkeypatch):
    calls = []

    def fake_ema(data, period, alpha=None):
        calls.append(("EMA", period))
        return data * 0 + period

    def fake_sma(data, period):
        calls.append(("SMA", period))
        return data * 0

    monkeypatch.setattr(ind, "EMA", fake_ema)
    monkeypatch.setattr(ind, "SMA", fake_sma)
    s = pd.Series([1.0, 2.0, 3.0])
    macd_line, signal_line, hist = ind.MACD(s, 2, 5, 3)
    assert macd_line.tolist() == [-3.0] * 3 and signal_line.tolist() == [3.0] * 3 and hist.tolist() == [-6.0] * 3
    upper, middle, lower = ind.BollingerBands(s, 2)
    assert middle.tolist() == [0.0] * 3
    assert calls == [("EMA", 2), ("EMA", 5), ("EMA", 3), ("SMA", 2)]


# ---------------------------------------------------------------- worked values and edge cases


def test_worked_values():
    assert ind.SMA(pd.Series([1.0, 2, 3, 4]), 2).tolist()[1:] == [1.5, 2.5, 3.5]
    assert math.isnan(ind.SMA(pd.Series([1.0, 2, 3, 4]), 2)[0])
    assert ind.SMA(pd.Series([1.0, np.nan, 3, 4]), 2).isna().tolist() == [True, True, True, False]
    assert ind.EMA(pd.Series([10.0, 20.0]), 3).tolist() == [10.0, 15.0]
    assert ind.EMA(pd.Series([10.0, 20.0]), 99, alpha=0.25).tolist() == [10.0, 12.5]
    assert ind.VWAP(pd.DataFrame({"price": [10.0, 20.0], "volume": [1, 3]})).tolist() == [10.0, 17.5]
    lead = ind.VWAP(pd.DataFrame({"price": [5.0, 6.0, 10.0, 20.0], "volume": [0, 0, 1, 3]}))
    assert lead.isna().tolist()[:2] == [True, True] and lead.tolist()[2:] == [10.0, 17.5]


def test_short_series():
    s = pd.Series([1.0, 2.0, 3.0])
    assert ind.SMA(s, 5).isna().all() and ind.RSI(s).isna().all()
    assert all(band.isna().all() for band in ind.BollingerBands(s))
    assert ind.EMA(s, 5).notna().all() and all(part.notna().all() for part in ind.MACD(s))


def test_rsi_shapes():
    rising = pd.Series(np.arange(1.0, 31.0))
    r = ind.RSI(rising)
    assert r.isna().tolist()[:13] == [True] * 13 and (r[13:] == 100.0).all()
    assert ind.RSI(pd.Series([5.0] * 30)).isna().all()
    assert (ind.RSI(pd.Series(np.arange(30.0, 0.0, -1)))[13:] == 0.0).all()


def test_constant_series():
    s = pd.Series([7.25] * 40)
    assert all((part == 0).all() for part in ind.MACD(s))
    upper, middle, lower = ind.BollingerBands(s)
    assert (upper[19:] == 7.25).all() and (middle[19:] == 7.25).all() and (lower[19:] == 7.25).all()
    upper, middle, lower = ind.BollingerBands(s, 1)
    assert (middle == s).all() and upper.isna().all() and lower.isna().all()


def test_result_keeps_index_and_name():
    s = pd.Series([3.0, 1.0, 2.0, 5.0], index=["a", "b", "c", "d"], name="px")
    for result in [ind.SMA(s, 2), ind.EMA(s, 2), ind.RSI(s, 2), *ind.MACD(s), *ind.BollingerBands(s, 2)]:
        assert type(result) is pd.Series and result.dtype == np.float64
        assert result.index is s.index and result.name == "px"
    v = ind.VWAP(pd.DataFrame({"price": [1.0, 2.0], "volume": [1.0, 1.0]}, index=[10, 20]))
    assert v.name is None and v.index.tolist() == [10, 20]
    # the frame's attrs and flags travel through the arithmetic, as in pandas
    df = pd.DataFrame({"price": [1.0, 2.0], "volume": [1, 3]}).set_flags(allows_duplicate_labels=False)
    df.attrs["source"] = "replay"
    for result in (ind.VWAP(df), ref.vwap(df)):
        assert result.attrs == {"source": "replay"} and result.flags.allows_duplicate_labels is False


# ---------------------------------------------------------------- arguments


def test_argument_coercion():
    s = ref.random_prices(3, 60)
    pd.testing.assert_series_equal(ind.SMA(s, 20.9), ind.SMA(s, 20))
    for a, b in zip(ind.BollingerBands(s, 20, 2), ind.BollingerBands(s, 20, 2.0)):
        pd.testing.assert_series_equal(a, b)
    pd.testing.assert_series_equal(ind.RSI(data=s, period=True), ind.RSI(s, 1))
    # an int of any size is an integer: it reaches the arithmetic (or pandas) unchanged
    ref.assert_same_bits(ind.EMA(s, 2**70), ref.ema(s, 2**70))
    for a, b in zip(ind.MACD(s, 2**70, 2**80), ref.macd(s, 2**70, 2**80)):
        ref.assert_same_bits(a, b)


@pytest.mark.parametrize(
    "call,needle",
    [
        (lambda s: ind.SMA(s, "20"), "period"),
        (lambda s: ind.EMA(s, 5, "0.5"), "alpha"),
        (lambda s: ind.MACD(s, None), "fast_period"),
        (lambda s: ind.MACD(s, 12, 26, "9"), "signal_period"),
        (lambda s: ind.BollingerBands(s, 20, "2"), "std_dev"),
        (lambda s: ind.VWAP(pd.DataFrame({"price": [1.0], "volume": [1.0]}), 1), "price_col"),
        (lambda s: ind.VWAP(pd.DataFrame({"price": [1.0], "volume": [1.0]}), "price", None), "volume_col"),
    ],
)
def test_wrong_argument_kinds_raise_type_error(call, needle):
    with pytest.raises(TypeError, match=needle):
        call(pd.Series([1.0, 2.0]))


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda s: ind.SMA(s), "SMA() missing 1 required positional argument: 'period'"),
        (lambda s: ind.SMA(s, 2, 3), "SMA() takes 2 positional arguments but 3 were given"),
        (lambda s: ind.EMA(s, 2, None, 4), "EMA() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda s: ind.EMA(s, 2, data=s), "EMA() got multiple values for argument 'data'"),
        (lambda s: ind.RSI(s, window=3), "RSI() got an unexpected keyword argument 'window'"),
        (lambda s: ind.VWAP(), "VWAP() missing 1 required positional argument: 'df'"),
        (lambda s: ind.MACD(s, 1, 2, 3, 4), "MACD() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda s: ind.BollingerBands(), "BollingerBands() missing 1 required positional argument: 'data'"),
    ],
)
def test_wrong_argument_counts_raise_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call(pd.Series([1.0, 2.0]))
    assert str(info.value) == message


def test_vwap_missing_columns():
    df = pd.DataFrame({"price": [1.0]})
    with pytest.raises(ValueError, match=r"^DataFrame must have 'price' and 'volume' columns$"):
        ind.VWAP(df)
    with pytest.raises(ValueError, match=r"^DataFrame must have 'px' and 'vol' columns$"):
        ind.VWAP(pd.DataFrame({"px": [1.0]}), price_col="px", volume_col="vol")


def test_module_surface():
    assert ind.__all__ == ["SMA", "EMA", "VWAP", "RSI", "MACD", "BollingerBands"]
    titles = {
        "SMA": "Simple Moving Average.",
        "EMA": "Exponential Moving Average.",
        "VWAP": "Volume Weighted Average Price.",
        "RSI": "Relative Strength Index.",
        "MACD": "Moving Average Convergence Divergence.",
        "BollingerBands": "Bollinger Bands.",
    }
    signatures = {
        "SMA": "(data, period)",
        "EMA": "(data, period, alpha=None)",
        "VWAP": "(df, price_col='price', volume_col='volume')",
        "RSI": "(data, period=14)",
        "MACD": "(data, fast_period=12, slow_period=26, signal_period=9)",
        "BollingerBands": "(data, period=20, std_dev=2.0)",
    }
    for name, title in titles.items():
        assert getattr(ind, name).__doc__.splitlines()[0] == title
        assert str(inspect.signature(getattr(ind, name))) == signatures[name]
