// Per-batch and per-fill arithmetic of the paper-trading engine, free of
// Python: the day's VWAP and drift with the bias they give, position sizing
// in whole lots, slippage and commission of a fill.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace talvex::core::engine {

// ---------------------------------------------------------------- batch summary

// The sum of `value(i)` for i in [lo, lo + n) in numpy's pairwise order
// (blocks of up to 128 in eight running sums, halves above that), so totals
// agree to the last bit with a pandas sum over the same column.
template <typename F>
double pairwise_sum(const F &value, size_t lo, size_t n) {
    if (n < 8) {
        double r = 0.0;
        for (size_t i = 0; i < n; ++i) r += value(lo + i);
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = value(lo + j);
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += value(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += value(lo + i);
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(value, lo, n2) + pairwise_sum(value, lo + n2, n - n2);
}

// Totals of a batch of trades. Missing (NaN) values count as 0, as a pandas
// sum that skips them.
struct BatchTotals {
    double volume = 0.0;
    double notional = 0.0;
    double first_price = 0.0;
    double last_price = 0.0;
    size_t rows = 0;
};

// `price(i)` and `volume(i)` read row i (oldest first).
template <typename P, typename V>
BatchTotals batch_totals(const P &price, const V &volume, size_t n) {
    BatchTotals t;
    t.rows = n;
    if (n == 0) return t;
    auto vol = [&](size_t i) {
        const double v = volume(i);
        return v == v ? v : 0.0;
    };
    auto value = [&](size_t i) {
        const double pv = price(i) * volume(i);
        return pv == pv ? pv : 0.0;
    };
    t.volume = pairwise_sum(vol, 0, n);
    t.notional = pairwise_sum(value, 0, n);
    t.first_price = price(0);
    t.last_price = price(n - 1);
    return t;
}

// Volume-weighted average price; the last price when no volume traded.
inline double vwap(const BatchTotals &t) { return t.volume > 0.0 ? t.notional / t.volume : t.last_price; }

// Drift in percent: against the previous VWAP when one is known and not zero,
// else from the first to the last price of the batch, else 0.
inline double drift_pct(double vwap, bool has_prev, double prev_vwap, double first_price, double last_price) {
    if (has_prev && prev_vwap != 0.0) return (vwap - prev_vwap) / prev_vwap * 100.0;
    if (first_price != 0.0) return (last_price - first_price) / first_price * 100.0;
    return 0.0;
}

enum class Bias { Buy, Sell, Neutral };

// Strict on both sides: a drift exactly at the threshold is neutral.
inline Bias bias_of(double delta_pct, double threshold) {
    if (delta_pct > threshold) return Bias::Buy;
    if (delta_pct < -threshold) return Bias::Sell;
    return Bias::Neutral;
}

inline const char *bias_text(Bias b) {
    switch (b) {
        case Bias::Buy: return "BUY";
        case Bias::Sell: return "SELL";
        default: return "NEUTRAL";
    }
}

// ---------------------------------------------------------------- sizing

// The lot size orders are rounded to: `min_lot` when above 1, else 1.
inline int64_t lot_of(int64_t min_lot) { return min_lot > 1 ? min_lot : 1; }

constexpr double kMinUnitPrice = 1e-6;

// Shares `notional` buys at `price`, rounded down to whole lots and never
// below one lot. NaN when the share count is not a finite number (the caller
// reports it as Python's int() would).
inline double position_size(double notional, double price, int64_t lot) {
    const double unit = price < kMinUnitPrice ? kMinUnitPrice : price;
    const double qty = std::floor(notional / unit);
    if (!std::isfinite(qty)) return NAN;
    const double l = (double)lot;
    const double rounded = std::floor(qty / l) * l;
    return rounded > l ? rounded : l;
}

// A BUY cut to what is affordable: the smaller of the requested and the
// affordable quantity, rounded down to whole lots, at least one lot.
inline double buy_quantity(double requested, double affordable, int64_t lot) {
    const double q = requested < affordable ? requested : affordable;
    const double l = (double)lot;
    const double rounded = std::floor(q / l) * l;
    return rounded > l ? rounded : l;
}

// ---------------------------------------------------------------- fill costs

// Slippage in basis points with its sign: against a BUY up, against a SELL down.
inline double signed_slippage(double bps, bool buy) { return buy ? bps : -bps; }

inline double slipped(double price, double signed_bps) { return price * (1.0 + signed_bps / 10000.0); }

struct Costs {
    double notional;
    double commission;
};

inline Costs costs(double fill_price, double quantity, double per_share, double rate) {
    const double notional = fill_price * quantity;
    return {notional, quantity * per_share + std::fabs(notional) * rate};
}

}  // namespace talvex::core::engine
