// Waits of the engine's batch-cycle road, free of the interpreter: how long
// to sleep before the next cycle and how a long cycle is named.
#pragma once

#include <algorithm>
#include <string>

namespace talvex::core::cycletiming {

inline constexpr double kShortestOpenWait = 5.0;     // seconds, market open
inline constexpr double kShortestClosedWait = 60.0;  // seconds, market closed
inline constexpr double kLongestClosedWait = 3600.0; // one sleep while closed
inline constexpr double kLoggedWait = 60.0;          // open waits above this are announced
inline constexpr double kIdleRevaluation = 15.0;     // seconds between idle revaluations
inline constexpr long kMinutesPerDay = 1440;

// The wait until the next boundary while the market is open.
inline double open_wait(double seconds_to_boundary) {
    return seconds_to_boundary > kShortestOpenWait ? seconds_to_boundary : kShortestOpenWait;
}

// One sleep while the market is closed: at least a minute, at most an hour.
inline double closed_wait(double seconds_to_open) {
    double wait = seconds_to_open > kShortestClosedWait ? seconds_to_open : kShortestClosedWait;
    return std::min(wait, kLongestClosedWait);
}

// "daily", "weekly", "{days}-day" or "monthly (~{days} days)" for a cycle of
// `minutes` >= one day.
inline std::string long_cycle_label(long long minutes) {
    long long days = minutes / kMinutesPerDay;
    std::string label = days == 7 ? "weekly" : std::to_string(days) + "-day";
    if (days == 1) label = "daily";
    else if (days >= 28) label = "monthly (~" + std::to_string(days) + " days)";
    return label;
}

}  // namespace talvex::core::cycletiming
