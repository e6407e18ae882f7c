#include "upgrade_sweep.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "package_bench.hpp"

namespace orvik::bench {
namespace {

// The daemon may take at most as long as pacman doing the same steps.
constexpr double kTargetRatio = 1.0;

struct Row {
    std::size_t packages = 0;
    Comparison figures;
};

std::string summary(const Samples& samples) {
    return fmt::format("{:.1f} ms [{:.1f}..{:.1f}]", samples.median() * 1e3, samples.min() * 1e3,
                       samples.max() * 1e3);
}

double per_round(std::size_t count, std::size_t rounds) {
    return static_cast<double>(count) / static_cast<double>(rounds);
}

}  // namespace

bool run_upgrade_sweep(const SweepSettings& settings) {
    std::vector<Row> rows;
    for (const std::size_t packages : settings.sizes) {
        fmt::print(stderr, "preparing {} packages and their updates...\n", packages);
        PackageBench bench(packages, settings.padding_bytes);
        fmt::print(stderr, "installing updates ({} rounds per side)...\n", settings.rounds);
        rows.push_back({packages, bench.installation_same_steps(settings.rounds)});
    }

    fmt::print(
        "\norvik-bench upgrade: InstallUpdates (call to Finished) | pacman -Syy; pacman -Syy "
        "--noconfirm {}; pacman -Su --noconfirm\n",
        PackageBench::kKeyring);
    fmt::print(
        "             {} rounds per side, interleaved; packages of {} padding bytes; "
        "medians [min..max]\n\n",
        settings.rounds, settings.padding_bytes);
    fmt::print("{:<10}{:<30}{:<30}{:<15}{}\n", "packages", "daemon", "pacman, same steps",
               "daemon/pacman", "signals per round (Log, Download, Update), discarded");
    bool met = true;
    for (const auto& [packages, figures] : rows) {
        const double ratio = figures.ratio();
        met = met && ratio <= kTargetRatio;
        fmt::print("{:<10}{:<30}{:<30}{:<15.3f}{:.0f}, {:.0f}, {:.0f}; {}\n", packages,
                   summary(figures.daemon), summary(figures.pacman), ratio,
                   per_round(figures.signals.log, settings.rounds),
                   per_round(figures.signals.download, settings.rounds),
                   per_round(figures.signals.update, settings.rounds), figures.discarded);
    }
    fmt::print(
        "\ntarget  InstallUpdates no slower than pacman doing the same steps (daemon/pacman "
        "<= {:.2f}) at every size: {}\n",
        kTargetRatio, met ? "met" : "NOT met");
    std::fflush(stdout);
    return met;
}

}  // namespace orvik::bench
