// Cycle grid arithmetic of the engine, free of the interpreter.
#pragma once

#include <cmath>

namespace talvex::core::cyclegrid {

// Python's float floor division `elapsed // cycle`, exactly as the
// interpreter computes it (fmod-based, so that the result agrees with the
// remainder): the number of whole cycles in `elapsed` seconds.
inline double whole_cycles(double elapsed, double cycle) {
    double mod = std::fmod(elapsed, cycle);
    double div = (elapsed - mod) / cycle;
    if (mod != 0.0 && ((cycle < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, elapsed / cycle);
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
}

// Cycle lengths of a day or more follow the daily rule (one cycle per
// trading day, opening to opening); shorter ones the intraday grid.
inline constexpr long kDailyCycleMinutes = 1440;

}  // namespace talvex::core::cyclegrid
