#pragma once

// The log sink of the benchmark: lines go to standard error as the daemon writes them, except the
// "... progress: channel closed" lines, one per record that a progress channel refused, which are
// only counted (a flood of them would bury the figures).

#include <cstddef>

namespace orvik::bench {

// Sets up the logger with the daemon's filter (ORVIK_LOG; errors only when it is unset) and the
// counting sink.
void init_logging();

// Records refused by a closed progress channel since the start, as their log lines tell.
std::size_t refused_records();

}  // namespace orvik::bench
