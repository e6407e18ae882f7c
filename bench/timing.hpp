#pragma once

// Wall-clock samples of repeated rounds and their summary.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace orvik::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

inline double seconds_since(Clock::time_point start) {
    return seconds_between(start, Clock::now());
}

// The durations of the rounds of one side, in seconds.
struct Samples {
    std::vector<double> seconds;

    [[nodiscard]] double median() const {
        if (seconds.empty()) {
            return 0.0;
        }
        auto sorted = seconds;
        std::ranges::sort(sorted);
        const std::size_t middle = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[middle]
                                      : (sorted[middle - 1] + sorted[middle]) / 2.0;
    }
    [[nodiscard]] double min() const { return seconds.empty() ? 0.0 : std::ranges::min(seconds); }
    [[nodiscard]] double max() const { return seconds.empty() ? 0.0 : std::ranges::max(seconds); }
};

}  // namespace orvik::bench
