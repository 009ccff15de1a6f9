"""The weighted multi-condition momentum signals written plainly over pandas and `ta`.

Used as the yardstick for talvex.trader_core.strategies.probeset: the tests
compare the native strategy with it bar for bar, and bench/bench_probeset.py
times both. The indicator stage (`indicators`) and the owned stage (`score_and_loop`:
conditions, score and the per-bar loop, written as a Python loop with positional
access) are separate functions so that each can be timed on its own.
"""

import warnings

import numpy as np
import pandas as pd
from ta.momentum import RSIIndicator, StochasticOscillator
from ta.trend import MACD, SMAIndicator
from ta.volatility import AverageTrueRange, BollingerBands
from ta.volume import OnBalanceVolumeIndicator


def pct_change(series, periods=1):
    """pandas' pct_change with its default forward padding; that default is
    deprecated, so its warning is silenced here, in the reference only."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "The default fill_method", FutureWarning)
        return series.pct_change(periods=periods)


def random_bars(n, seed=0, index=None):
    """`n` OHLCV bars of a random walk with enough swings to enter and exit often."""
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0.001, 0.02, n)))
    open_ = close * (1 + rng.normal(0, 0.015, n))
    return pd.DataFrame(
        {
            "open": open_,
            "high": np.maximum(open_, close) * (1 + rng.uniform(0, 0.01, n)),
            "low": np.minimum(open_, close) * (1 - rng.uniform(0, 0.01, n)),
            "close": close,
            "volume": rng.integers(100_000, 600_000, n),
        },
        index=index,
    )


def dynamic_hold_days(rsi, atr_pct, sma_short, sma_long, max_hold_days):
    max_hold_days = int(max_hold_days)
    hold = 2
    if 45 <= rsi <= 55 and atr_pct < 4:
        hold = 5 if sma_short > sma_long else 3
    if sma_short > sma_long and rsi >= 48 and atr_pct < 3:
        hold = 6
    return hold if hold < max_hold_days else max_hold_days


def indicators(historical_data):
    df = historical_data.copy()
    for col in ("open", "high", "low", "close", "volume"):
        if col not in df.columns:
            raise ValueError(f"DataFrame must include '{col}' column")
    close = df["close"].astype(float)
    high = df["high"].astype(float)
    low = df["low"].astype(float)
    volume = df["volume"].astype(float)
    open_price = df["open"].astype(float)
    ind = {
        "close": close,
        "volume": volume,
        "sma3": SMAIndicator(close=close, window=3).sma_indicator(),
        "sma20": SMAIndicator(close=close, window=20).sma_indicator(),
        "sma50": SMAIndicator(close=close, window=50).sma_indicator(),
        "rsi": RSIIndicator(close=close, window=14).rsi(),
        "stoch_rsi": StochasticOscillator(high=high, low=low, close=close, window=14).stoch(),
        "bb_upper": BollingerBands(close=close, window=20, window_dev=2).bollinger_hband(),
        "atr": AverageTrueRange(high=high, low=low, close=close, window=14).average_true_range(),
        "obv": OnBalanceVolumeIndicator(close=close, volume=volume).on_balance_volume(),
    }
    macd = MACD(close=close)
    ind["macd_line"] = macd.macd()
    ind["macd_signal"] = macd.macd_signal()
    ind["macd_hist"] = macd.macd_diff()
    ind["atr_pct"] = ind["atr"] / close * 100
    ind["ret5d"] = pct_change(close, 5) * 100
    ind["vol_avg_5d"] = volume.rolling(5).mean()
    ind["vol_avg_20d"] = volume.rolling(20).mean()
    price_ma50 = close.rolling(50).mean()
    ind["price_dev"] = (close - price_ma50) / price_ma50 * 100
    ind["gap_up"] = (open_price - close.shift(1)) / close.shift(1)
    return df, ind


def score_and_loop(df, ind, weights, min_score_norm, max_hold_days, early_exit_pct, stop_loss,
                   require_valid_entry_close=True):
    close = ind["close"]
    cond = pd.DataFrame(index=df.index)
    cond["C_SMA3_gt_SMA20"] = (ind["sma3"] > ind["sma20"]).astype(int)
    cond["C_SMA20_gt_SMA50"] = (ind["sma20"] > ind["sma50"]).astype(int)
    cond["C_Ret5d_positive"] = (ind["ret5d"] > 1.0).astype(int)
    cond["C_5d_Positive_Momentum"] = (ind["ret5d"] > 2.0).astype(int)
    cond["MACD_Bullish"] = (ind["macd_line"] > ind["macd_signal"]).astype(int)
    cond["StochRSI_Bull"] = (ind["stoch_rsi"] > 80).astype(int)
    cond["C_Volume_gt_250k"] = (ind["vol_avg_20d"] > 250000).astype(int)
    cond["C_Positive_Volume_Spike"] = (ind["volume"] > ind["vol_avg_5d"] * 1.5).astype(int)
    cond["OBV_Positive"] = (ind["obv"] > ind["obv"].shift(5)).astype(int)
    cond["C_ATR_not_too_high"] = (ind["atr"] / close < 0.04).astype(int)
    cond["C_Price_in_range"] = ((ind["price_dev"] > -20) & (ind["price_dev"] < 30)).astype(int)
    cond["BB_Breakout"] = (close > ind["bb_upper"]).astype(int)
    cond["Gap_Up"] = (ind["gap_up"] > 0.02).astype(int)
    cond["C_RSI_Bullish"] = ((ind["rsi"] > 55) & (ind["rsi"] < 70)).astype(int)

    total_weight = 0  # left-to-right, like the score (sum() compensates on newer interpreters)
    for w in weights.values():
        total_weight = total_weight + w
    score = pd.Series(0.0, index=df.index)
    for key, w in weights.items():
        if key in cond.columns:
            score += cond[key] * float(w)
    score_norm = (score / total_weight).clip(0.0, 1.0)
    threshold = pd.Series(min_score_norm, index=df.index)

    rsi, atr_pct, sma3, sma20, macd_hist = ind["rsi"], ind["atr_pct"], ind["sma3"], ind["sma20"], ind["macd_hist"]
    signals = pd.Series(0, index=df.index)
    in_position, entry_idx, entry_price, hold_days = False, None, None, 2
    for i in range(len(df)):
        if not in_position:
            if score_norm.iloc[i] >= threshold.iloc[i]:
                price = close.iloc[i]
                if require_valid_entry_close and not (price > 0 and price != float("inf")):
                    continue
                signals.iloc[i] = 1
                entry_idx = i
                entry_price = price
                r, a, s, lg = rsi.iloc[i], atr_pct.iloc[i], sma3.iloc[i], sma20.iloc[i]
                hold_days = dynamic_hold_days(
                    float(r) if pd.notna(r) else 50.0,
                    float(a) if pd.notna(a) else 0.0,
                    float(s) if pd.notna(s) else 0.0,
                    float(lg) if pd.notna(lg) else 0.0,
                    max_hold_days,
                )
                in_position = True
            continue
        days_held = i - entry_idx if entry_idx is not None else 0
        price = close.iloc[i]
        if entry_price is None or price <= 0:
            continue
        gain_pct = (price - entry_price) / entry_price * 100
        if days_held < hold_days:
            if gain_pct >= early_exit_pct or gain_pct <= -early_exit_pct:
                signals.iloc[i] = -1
        else:
            hybrid_target = max(entry_price * 0.025, 0.35)
            if price >= entry_price + hybrid_target:
                signals.iloc[i] = -1
            elif gain_pct <= -stop_loss:
                signals.iloc[i] = -1
            elif score_norm.iloc[i] < threshold.iloc[i]:
                signals.iloc[i] = -1
            elif pd.notna(rsi.iloc[i]) and rsi.iloc[i] < 50:
                signals.iloc[i] = -1
            elif macd_hist.iloc[i] < 0:
                signals.iloc[i] = -1
            elif close.iloc[i] < sma20.iloc[i]:
                signals.iloc[i] = -1
        if signals.iloc[i] == -1:
            in_position, entry_idx, entry_price = False, None, None

    df["signal"] = signals
    df["score"] = score
    df["score_norm"] = score_norm
    df["gain_pct"] = pct_change(close) * 100
    return df


def generate_signals(strategy, historical_data):
    """The strategy's signal frame, computed in Python from the strategy's settings."""
    df, ind = indicators(historical_data)
    return score_and_loop(df, ind, strategy.weights, strategy.min_score_norm, strategy.max_hold_days,
                          strategy.EARLY_EXIT_PCT, strategy.STOP_LOSS)
