"""The built-in strategies and the indicator functions written plainly over pandas.

The yardstick for talvex.indicators and talvex.trader_core.strategies.{momentum,
snapback}: the tests compare the native results with these bit for bit, and
bench/bench_indicators.py times both. Each function is the vectorised pandas
formulation of the behaviour, step by step.
"""

import numpy as np
import pandas as pd

# ---------------------------------------------------------------- indicators


def sma(data, period):
    return data.rolling(window=period, min_periods=period).mean()


def ema(data, period, alpha=None):
    if alpha is None:
        alpha = 2 / (period + 1)
    return data.ewm(alpha=alpha, adjust=False).mean()


def vwap(df, price_col="price", volume_col="volume"):
    if price_col not in df.columns or volume_col not in df.columns:
        raise ValueError(f"DataFrame must have '{price_col}' and '{volume_col}' columns")
    typical_price = df[price_col]
    volume = df[volume_col]
    return (typical_price * volume).cumsum() / volume.cumsum()


def rsi(data, period=14):
    delta = data.diff()
    gain = delta.where(delta > 0, 0)
    loss = -delta.where(delta < 0, 0)
    gain = gain.rolling(window=period).mean()
    loss = loss.rolling(window=period).mean()
    rs = gain / loss
    return 100 - (100 / (1 + rs))


def macd(data, fast_period=12, slow_period=26, signal_period=9):
    macd_line = ema(data, fast_period) - ema(data, slow_period)
    signal_line = ema(macd_line, signal_period)
    return macd_line, signal_line, macd_line - signal_line


def bollinger_bands(data, period=20, std_dev=2.0):
    middle = sma(data, period)
    std = data.rolling(window=period).std()
    return middle + std * std_dev, middle, middle - std * std_dev


# ---------------------------------------------------------------- strategies


def ensure_close(df, message="DataFrame must have 'close' or 'price' column"):
    if "close" in df.columns:
        return df
    if "price" in df.columns:
        df = df.copy()
        df["close"] = df["price"]
        return df
    raise ValueError(message)


def _state_change_marks(df, a, b, ref):
    df["signal"] = 0
    df.loc[df[a] > df[b], "signal"] = 1
    df.loc[df[a] < df[b], "signal"] = -1
    df.loc[df[ref].isna(), "signal"] = 0
    df["signal_change"] = df["signal"].diff().fillna(0)
    df.loc[df["signal_change"] == 0, "signal"] = 0
    return df.drop(columns=["signal_change"])


def sma_momentum(historical_data, ma_period=20):
    df = ensure_close(historical_data.copy())
    df["ma"] = df["close"].rolling(window=ma_period, min_periods=ma_period).mean()
    return _state_change_marks(df, "close", "ma", "ma")


def dual_sma_momentum(historical_data, fast_period=12, slow_period=26):
    df = ensure_close(historical_data.copy())
    df["fast_ma"] = df["close"].rolling(window=fast_period, min_periods=fast_period).mean()
    df["slow_ma"] = df["close"].rolling(window=slow_period, min_periods=slow_period).mean()
    return _state_change_marks(df, "fast_ma", "slow_ma", "slow_ma")


def rsi_momentum(historical_data, period=14, lower_threshold=30.0, upper_threshold=70.0):
    df = ensure_close(historical_data.copy())
    delta = df["close"].diff()
    gain = delta.clip(lower=0).ewm(alpha=1 / period, adjust=False).mean()
    loss = -delta.clip(upper=0).ewm(alpha=1 / period, adjust=False).mean()
    rs = gain / loss.replace(0, np.nan)
    df["rsi"] = 100 - 100 / (1 + rs)
    df["rsi"] = df["rsi"].fillna(50.0)
    rsi_shift = df["rsi"].shift(1)
    df["signal"] = 0
    df.loc[(rsi_shift <= lower_threshold) & (df["rsi"] > lower_threshold), "signal"] = 1
    df.loc[(rsi_shift >= upper_threshold) & (df["rsi"] < upper_threshold), "signal"] = -1
    return df


def macd_crossover(historical_data, fast_period=12, slow_period=26, signal_period=9):
    df = ensure_close(historical_data.copy())
    df["ema_fast"] = df["close"].ewm(span=fast_period, adjust=False).mean()
    df["ema_slow"] = df["close"].ewm(span=slow_period, adjust=False).mean()
    df["macd"] = df["ema_fast"] - df["ema_slow"]
    df["macd_signal"] = df["macd"].ewm(span=signal_period, adjust=False).mean()
    macd_shift = df["macd"].shift(1)
    signal_shift = df["macd_signal"].shift(1)
    df["signal"] = 0
    df.loc[(macd_shift <= signal_shift) & (df["macd"] > df["macd_signal"]), "signal"] = 1
    df.loc[(macd_shift >= signal_shift) & (df["macd"] < df["macd_signal"]), "signal"] = -1
    return df


def bollinger_reversion(historical_data, period=20, std_dev=2.0):
    df = ensure_close(historical_data.copy())
    roll = df["close"].rolling(window=period, min_periods=period)
    df["ma"] = roll.mean()
    df["std"] = roll.std()
    df["upper"] = df["ma"] + std_dev * df["std"]
    df["lower"] = df["ma"] - std_dev * df["std"]
    df["signal"] = 0
    df.loc[df["close"] <= df["lower"], "signal"] = 1
    df.loc[df["close"] >= df["upper"], "signal"] = -1
    df.loc[df["ma"].isna(), "signal"] = 0
    return df


def vwap_reversion(historical_data, lookback=30, threshold_pct=0.8):
    if "close" not in historical_data.columns or "volume" not in historical_data.columns:
        raise ValueError("DataFrame must include 'close' and 'volume'")
    df = historical_data.copy()
    price = df["close"].astype(float)
    volume = df["volume"].astype(float).clip(lower=0)
    rolling_vol = volume.rolling(window=lookback, min_periods=lookback).sum()
    rolling_pv = (price * volume).rolling(window=lookback, min_periods=lookback).sum()
    df["vwap"] = rolling_pv / rolling_vol
    deviation = (price - df["vwap"]) / df["vwap"] * 100.0
    df["signal"] = 0
    df.loc[deviation <= -threshold_pct, "signal"] = 1
    df.loc[deviation >= threshold_pct, "signal"] = -1
    df.loc[df["vwap"].isna(), "signal"] = 0
    return df


# ---------------------------------------------------------------- data and comparison


def random_prices(seed, n, kind="walk", holes=0.1):
    """A price series of `kind` with NaN holes at a fraction `holes` of the rows.

    walk: a random walk around 100; ticks: the same rounded to 0.01 (ties and
    flat stretches); flat: long runs of repeated prices; big: a walk around 1e6
    with small steps (cancellation); inf: a walk with some infinite values
    (pandas windows read them as missing, differences and sums do not); ints:
    an int64 series (no holes).
    """
    rng = np.random.default_rng(seed)
    if kind == "ints":
        return pd.Series(rng.integers(90, 110, n).astype(np.int64))
    if kind == "big":
        x = 1e6 + rng.normal(0, 0.01, n).cumsum()
    elif kind == "flat":
        x = np.repeat(100 + rng.normal(0, 1, n // 5 + 1).cumsum(), 5)[:n]
    else:
        x = 100 + rng.normal(0, 1, n).cumsum()
        if kind == "ticks":
            x = np.round(x, 2)
        elif kind == "inf":
            x[rng.random(n) < 0.05] = np.inf
            x[rng.random(n) < 0.03] = -np.inf
    x[rng.random(n) < holes] = np.nan
    return pd.Series(x)


def macd_edge_prices(kind):
    """Prices that take a MACD signal line off its common path.

    flat-tail: a short walk, then one price for long, so that the signal line
    comes to equal the MACD value exactly (which must then leave it
    untouched); overflow: the fast and slow means a whole float range apart,
    so their difference overflows (mid-block and at a block's end) and the
    signal line reads it as missing.
    """
    if kind == "flat-tail":
        s = random_prices(11, 40, "ticks", holes=0)
        return pd.concat([s, pd.Series([s.iloc[-1]] * 1500)], ignore_index=True)
    s = random_prices(5, 1200, "walk", holes=0)
    for start in (150, 200):
        s.iloc[start : start + 100] = 1.7e308
        s.iloc[start + 100 : start + 106] = -1.7e308
    return s


def assert_same_bits(actual, expected):
    """Series or frames equal bit for bit: same labels, dtypes, NaN places and
    the same binary values elsewhere (so 0.0 and -0.0 differ)."""
    if isinstance(expected, pd.DataFrame):
        assert isinstance(actual, pd.DataFrame)
        assert list(actual.columns) == list(expected.columns)
        pd.testing.assert_index_equal(actual.index, expected.index)
        for col in expected.columns:
            assert_same_bits(actual[col], expected[col])
        return
    assert type(actual) is type(expected)
    pd.testing.assert_index_equal(actual.index, expected.index)
    assert actual.dtype == expected.dtype, (actual.dtype, expected.dtype)
    assert actual.name == expected.name or (actual.name is None and expected.name is None)
    a, e = actual.to_numpy(), expected.to_numpy()
    if a.dtype.kind == "f":
        nan_a, nan_e = np.isnan(a), np.isnan(e)
        assert np.array_equal(nan_a, nan_e), "NaN positions differ"
        bad = np.flatnonzero(a[~nan_a].view(np.int64) != e[~nan_e].view(np.int64))
        assert bad.size == 0, f"{bad.size} values differ, first at {np.flatnonzero(~nan_a)[bad[0]]}"
    else:
        assert np.array_equal(a, e)
