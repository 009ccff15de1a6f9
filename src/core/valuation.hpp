// Valuation of one holding at a price, free of the interpreter.
#pragma once

#include <cmath>

namespace talvex::core::valuation {

struct Holding {
    double market_value;  // price x quantity
    double unrealized;    // (price - average cost) x quantity
};

inline Holding value_at(double price, double avg_cost, double qty) {
    return {price * qty, (price - avg_cost) * qty};
}

// A price a holding can be marked at: finite and above zero.
inline bool is_mark_price(double price) { return std::isfinite(price) && price > 0.0; }

}  // namespace talvex::core::valuation
