// Valuation of one holding at a price, free of the interpreter.
#pragma once

namespace talvex::core::valuation {

struct Holding {
    double market_value;  // price x quantity
    double unrealized;    // (price - average cost) x quantity
};

inline Holding value_at(double price, double avg_cost, double qty) {
    return {price * qty, (price - avg_cost) * qty};
}

}  // namespace talvex::core::valuation
