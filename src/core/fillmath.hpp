// Fill and mark arithmetic of paper trading, free of Python.
//
// A last-trade price becomes a synthetic bid and ask 0.05 % below and above
// it; a mark takes the ask or the bid of a quote, falling back to that
// synthetic pair. Rounding is passed in as `round(x, digits)` so that callers
// use the interpreter-exact rounding of their runtime.
#pragma once

namespace talvex::core::fill {

constexpr double kBidFactor = 0.9995;
constexpr double kAskFactor = 1.0005;
constexpr int kPriceDecimals = 2;

struct BidAsk {
    double bid;
    double ask;
};

// Zero, negative and NaN prices have no spread: (0, 0) means "no price".
template <typename Round>
BidAsk synthetic_pair(double last, Round round) {
    if (!(last > 0.0)) return {0.0, 0.0};
    return {round(last * kBidFactor, kPriceDecimals), round(last * kAskFactor, kPriceDecimals)};
}

// A quote needs the synthetic pair when either side is unusable.
inline bool needs_pair(double bid, double ask) { return bid <= 0.0 || ask <= 0.0; }

// The wanted side of a (completed) quote, else that side of the synthetic
// pair around `mid` (`pair(mid)` gives it), else 0.0.
template <typename Pair>
double pick_side(double mid, double bid, double ask, bool want_ask, Pair pair) {
    double own = want_ask ? ask : bid;
    if (own > 0.0) return own;
    if (mid > 0.0) {
        BidAsk p = pair(mid);
        return want_ask ? p.ask : p.bid;
    }
    return 0.0;
}

// A price moved against the taker by `adjustment` (a fraction): up for a buy,
// down for a sell.
inline double slipped_price(double base, bool buy, double adjustment) {
    return buy ? base * (1.0 + adjustment) : base * (1.0 - adjustment);
}

}  // namespace talvex::core::fill
