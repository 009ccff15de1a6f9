// Scoring and position keeping of the weighted multi-condition momentum
// strategy: fourteen yes/no tests per bar, a weighted and normalised score, and
// a single pass over the bars that opens at most one long position at a time.
//
// Python-free. Every input series is a plain array of doubles, one value per
// bar, oldest first; a missing value is NaN and fails every comparison, which
// is exactly how the strategy treats missing indicator values.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace talvex::core::probeset {

// The conditions, in the order their weights are listed by default.
enum Condition : int {
    kSma3GtSma20,
    kSma20GtSma50,
    kRet5dPositive,
    kRet5dMomentum,
    kMacdBullish,
    kStochBull,
    kVolumeGt250k,
    kVolumeSpike,
    kObvPositive,
    kAtrNotTooHigh,
    kPriceInRange,
    kBbBreakout,
    kGapUp,
    kRsiBullish,
    kConditionCount
};

inline constexpr std::array<std::string_view, kConditionCount> kConditionNames = {
    "C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50",   "C_Ret5d_positive", "C_5d_Positive_Momentum",
    "MACD_Bullish",    "StochRSI_Bull",      "C_Volume_gt_250k", "C_Positive_Volume_Spike",
    "OBV_Positive",    "C_ATR_not_too_high", "C_Price_in_range", "BB_Breakout",
    "Gap_Up",          "C_RSI_Bullish"};

inline constexpr std::array<double, kConditionCount> kDefaultWeights = {1.0, 0.9, 0.7, 0.8, 0.8, 0.6, 0.5,
                                                                        0.7, 0.5, 0.4, 0.4, 0.1, 0.4, 0.8};

// Index of a condition by name, or -1.
inline int condition_index(std::string_view name) {
    for (int c = 0; c < kConditionCount; ++c)
        if (kConditionNames[c] == name) return c;
    return -1;
}

// The per-bar series the conditions and the bar loop read.
struct Bars {
    std::size_t n = 0;
    const double *open = nullptr;
    const double *close = nullptr;
    const double *volume = nullptr;
    const double *sma3 = nullptr;
    const double *sma20 = nullptr;
    const double *sma50 = nullptr;
    const double *rsi = nullptr;
    const double *stoch = nullptr;
    const double *macd = nullptr;
    const double *macd_signal = nullptr;
    const double *macd_hist = nullptr;
    const double *bb_upper = nullptr;
    const double *atr = nullptr;
    const double *obv = nullptr;
    const double *ret5d = nullptr;       // percent change over 5 bars, in percent
    const double *vol_avg_5d = nullptr;  // rolling means of volume (NaN until full)
    const double *vol_avg_20d = nullptr;
    const double *price_ma50 = nullptr;  // rolling mean of close over 50 bars
};

// score[i] += (test(i) ? 1 : 0) * weight over bars [lo, hi); bars before
// `first` (without enough history for the test) add 0 * weight. The two
// products are formed once: 1 * weight is weight, and 0 * weight is kept as
// the column arithmetic forms it (0 * NaN is NaN, 0 * -w is -0.0).
template <typename Test>
inline void add_term(std::size_t lo, std::size_t hi, std::size_t first, double weight, double *score,
                     Test test) {
    const double miss = 0.0 * weight;
    std::size_t i = lo;
    for (; i < hi && i < first; ++i) score[i] += miss;
    for (; i < hi; ++i) score[i] += test(i) ? weight : miss;
}

// Adds condition `c` times `weight` to the score of bars [lo, hi). Each
// derived value is computed with the same operations, in the same order, as
// the whole-series arithmetic it stands for, so that results agree bit for bit.
inline void add_condition(int c, const Bars &b, double w, std::size_t lo, std::size_t hi, double *score) {
    // Local copies of the pointers, captured by value: the loops then read
    // them from registers and vectorise.
    const double *open = b.open, *close = b.close, *volume = b.volume, *sma3 = b.sma3, *sma20 = b.sma20,
                 *sma50 = b.sma50, *rsi = b.rsi, *stoch = b.stoch, *macd = b.macd,
                 *macd_signal = b.macd_signal, *bb_upper = b.bb_upper, *atr = b.atr, *obv = b.obv,
                 *ret5d = b.ret5d, *vol_avg_5d = b.vol_avg_5d, *vol_avg_20d = b.vol_avg_20d,
                 *price_ma50 = b.price_ma50;
    switch (c) {
        case kSma3GtSma20:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return sma3[i] > sma20[i]; });
        case kSma20GtSma50:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return sma20[i] > sma50[i]; });
        case kRet5dPositive:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return ret5d[i] > 1.0; });
        case kRet5dMomentum:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return ret5d[i] > 2.0; });
        case kMacdBullish:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return macd[i] > macd_signal[i]; });
        case kStochBull:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return stoch[i] > 80.0; });
        case kVolumeGt250k:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return vol_avg_20d[i] > 250000.0; });
        case kVolumeSpike:
            return add_term(lo, hi, 0, w, score,
                            [=](std::size_t i) { return volume[i] > vol_avg_5d[i] * 1.5; });
        case kObvPositive:  // against the value 5 bars earlier, missing before that
            return add_term(lo, hi, 5, w, score, [=](std::size_t i) { return obv[i] > obv[i - 5]; });
        case kAtrNotTooHigh:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return atr[i] / close[i] < 0.04; });
        case kPriceInRange:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) {
                const double dev = (close[i] - price_ma50[i]) / price_ma50[i] * 100.0;
                return (dev > -20.0) & (dev < 30.0);
            });
        case kBbBreakout:
            return add_term(lo, hi, 0, w, score, [=](std::size_t i) { return close[i] > bb_upper[i]; });
        case kGapUp:  // against the previous close, missing on the first bar
            return add_term(lo, hi, 1, w, score,
                            [=](std::size_t i) { return (open[i] - close[i - 1]) / close[i - 1] > 0.02; });
        case kRsiBullish:
            return add_term(lo, hi, 0, w, score,
                            [=](std::size_t i) { return (rsi[i] > 55.0) & (rsi[i] < 70.0); });
        default:
            return;
    }
}

// One weighted term of the score: a condition and its weight.
struct Term {
    int condition;
    double weight;
};

// score[i] = sum over terms, in order, of (condition ? 1 : 0) * weight, starting
// from 0.0; norm[i] = score[i] / total_weight clipped to [0, 1] (NaN kept).
inline void score_bars(const Bars &b, const std::vector<Term> &terms, double total_weight, double *score,
                       double *norm) {
    const std::size_t n = b.n;
    // In blocks that stay in the first-level cache: the terms are summed per
    // bar in weight order all the same, with each input read from memory once.
    constexpr std::size_t kBlock = 1024;
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
        const std::size_t hi = lo + kBlock < n ? lo + kBlock : n;
        for (std::size_t i = lo; i < hi; ++i) score[i] = 0.0;
        for (const Term &t : terms) add_condition(t.condition, b, t.weight, lo, hi, score);
    }
    for (std::size_t i = 0; i < n; ++i) {
        double v = score[i] / total_weight;
        if (v < 0.0)
            v = 0.0;
        else if (v > 1.0)
            v = 1.0;
        norm[i] = v;
    }
}

// Hold period before the cap: 2 by default, 3 or 5 in a neutral RSI band with
// moderate volatility (5 when the short average leads), 6 in a confirmed
// uptrend with RSI at 48 or above and low volatility.
inline int base_hold_days(double rsi, double atr_pct, double sma_short, double sma_long) {
    int hold = 2;
    if (rsi >= 45.0 && rsi <= 55.0 && atr_pct < 4.0) hold = sma_short > sma_long ? 5 : 3;
    if (sma_short > sma_long && rsi >= 48.0 && atr_pct < 3.0) hold = 6;
    return hold;
}

// Exit thresholds, resolved lazily: a strategy whose frame never opens a
// position never needs them.
struct ExitSettings {
    double early_exit_pct;
    double stop_loss;
};

// The bar loop. `hold_for(i)` gives the hold period of an entry on bar `i`;
// `exits()` gives the exit thresholds (called once, at the first bar held).
// Writes 1 on entry bars, -1 on exit bars and 0 elsewhere.
//
// An entry needs a close that is a positive finite number: a position opened
// at a price of 0, a negative or a non-finite price could never be valued or
// closed sensibly.
template <typename HoldFor, typename Exits>
void run_bars(const Bars &b, const double *score_norm, double threshold, HoldFor &&hold_for, Exits &&exits,
              std::int64_t *signals) {
    const std::size_t n = b.n;
    bool in_position = false;
    std::size_t entry_idx = 0;
    double entry_price = 0.0;
    double hold_days = 2.0;
    bool have_exits = false;
    ExitSettings ex{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        signals[i] = 0;
        const double price = b.close[i];
        if (!in_position) {
            if (score_norm[i] >= threshold && std::isfinite(price) && price > 0.0) {
                signals[i] = 1;
                entry_idx = i;
                entry_price = price;
                hold_days = hold_for(i);
                in_position = true;
            }
            continue;
        }
        if (price <= 0.0) continue;
        if (!have_exits) {
            ex = exits();
            have_exits = true;
        }
        const double days_held = static_cast<double>(i - entry_idx);
        const double gain_pct = (price - entry_price) / entry_price * 100.0;
        bool exit = false;
        if (days_held < hold_days) {
            exit = gain_pct >= ex.early_exit_pct || gain_pct <= -ex.early_exit_pct;
        } else {
            const double a = entry_price * 0.025;
            const double hybrid_target = 0.35 > a ? 0.35 : a;
            exit = price >= entry_price + hybrid_target || gain_pct <= -ex.stop_loss ||
                   score_norm[i] < threshold || b.rsi[i] < 50.0 || b.macd_hist[i] < 0.0 ||
                   b.close[i] < b.sma20[i];
        }
        if (exit) {
            signals[i] = -1;
            in_position = false;
        }
    }
}

// What the hold period of an entry on bar `i` is computed from, with the
// strategy's stand-ins for missing values (RSI 50, ATR percent 0, averages 0).
struct HoldInputs {
    double rsi, atr_pct, sma_short, sma_long;
};
inline HoldInputs hold_inputs(const Bars &b, std::size_t i) {
    auto or_default = [](double v, double d) { return std::isnan(v) ? d : v; };
    const double atr_pct = b.atr[i] / b.close[i] * 100.0;
    return {or_default(b.rsi[i], 50.0), or_default(atr_pct, 0.0), or_default(b.sma3[i], 0.0),
            or_default(b.sma20[i], 0.0)};
}

}  // namespace talvex::core::probeset
