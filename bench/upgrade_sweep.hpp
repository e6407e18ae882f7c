#pragma once

// InstallUpdates against pacman taking the same steps, side by side, at several repository sizes:
// how the daemon's cost grows with the number of packages compared with pacman's.

#include <cstddef>
#include <vector>

namespace orvik::bench {

struct SweepSettings {
    std::size_t rounds = 7;
    // Incompressible bytes in every package besides its version file.
    std::size_t padding_bytes = 0;
    std::vector<std::size_t> sizes{10, 200, 800};
};

// Runs the comparison at every size and prints one row per size and whether the target was met
// (also returned).
bool run_upgrade_sweep(const SweepSettings& settings);

}  // namespace orvik::bench
