// round(x, digits) of a price without the exact decimal conversion when the
// scaled value is clearly away from a tie. Python-free.
#pragma once

#include <cmath>

namespace talvex::core::decimalround {

// The interpreter's round(x, digits) for 0 <= digits <= 6 and |x| < 1e6 when
// x * 10**digits is not within 1e-6 of a half; false when the caller must
// take the exact path. Away from a tie, the rounding error of the scaled
// product (under 2**-26 here) cannot move it across the half, and n / 10**d
// is the double nearest to the decimal result, which is what round() answers.
inline bool round_fast(double x, int digits, double *out) {
    static constexpr double kPow10[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
    if (digits < 0 || digits > 6 || !(std::fabs(x) < 1e6)) return false;
    double y = x * kPow10[digits];
    double fl = std::floor(y);
    double f = y - fl;
    if (std::fabs(f - 0.5) < 1e-6) return false;
    double r = (f > 0.5 ? fl + 1.0 : fl) / kPow10[digits];
    *out = r == 0.0 ? std::copysign(0.0, x) : r;
    return true;
}

}  // namespace talvex::core::decimalround
