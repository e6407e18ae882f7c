// orvik-bench: the daemon's package calls side by side with the pacman command doing the same
// work, and the throughput of the progress pipeline behind their signals.
//
//   orvik-bench [PACKAGES [ROUNDS [RECORDS]]]
//   orvik-bench upgrade [ROUNDS [PADDING_KIB [PACKAGES...]]]
//
// PACKAGES packages (300) at 1.0-1 in a throwaway root, each with an update to 1.1-1 in a
// repository served over local HTTP; ROUNDS timed rounds (5) of each comparison; RECORDS progress
// records (100000) through the pipeline. Needs root: pacman installs into the throwaway root.
//
// "upgrade" compares only InstallUpdates with pacman taking the same steps, ROUNDS rounds (7) per
// side at each number of packages (10, 200 and 800), each package padded with PADDING_KIB KiB (0).

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/libcurl_setup.hpp"
#include "log_sink.hpp"
#include "package_bench.hpp"
#include "progress_bench.hpp"
#include "upgrade_sweep.hpp"

namespace {

using orvik::bench::Comparison;
using orvik::bench::PackageBench;
using orvik::bench::PipelineFigures;

// The daemon may take this much longer than the pacman command.
constexpr double kTargetRatio = 1.10;

// Defaults for the main run; parse_arguments overwrites the fields in order, so giving two numbers
// sets packages and rounds and keeps 100000 records.
struct Settings {
    std::size_t packages = 300;
    std::size_t rounds = 5;
    std::size_t records = 100'000;
};

// Accepts only a decimal number that fills the whole text and is above zero: "12" gives 12, while
// "12x", "-3", "", "0" and a value too large for size_t give nothing.
std::optional<std::size_t> positive(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
    Settings settings;
    // Arguments map to these fields by position; a fourth argument, or any argument that positive
    // rejects, fails the whole parse, and main prints the usage and returns 2.
    std::size_t* const targets[] = {&settings.packages, &settings.rounds, &settings.records};
    if (argc - 1 > static_cast<int>(std::size(targets))) {
        return std::nullopt;
    }
    for (int i = 1; i < argc; ++i) {
        const auto value = positive(argv[i]);
        if (!value) {
            return std::nullopt;
        }
        *targets[i - 1] = *value;
    }
    return settings;
}

// "upgrade [ROUNDS [PADDING_KIB [PACKAGES...]]]" after the program name.
std::optional<orvik::bench::SweepSettings> parse_sweep(int argc, char** argv) {
    orvik::bench::SweepSettings settings;
    // argv[1] is "upgrade", so the numbers start at argv[2]; fields not given keep SweepSettings'
    // defaults.
    if (argc > 2) {
        const auto rounds = positive(argv[2]);
        if (!rounds) {
            return std::nullopt;
        }
        settings.rounds = *rounds;
    }
    if (argc > 3) {
        // Padding may be 0, unlike the other numbers, so from_chars is used directly instead of
        // positive; "4" gives 4096 bytes.
        std::size_t kib = 0;
        const std::string_view text = argv[3];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), kib);
        if (error != std::errc{} || end != text.data() + text.size()) {
            return std::nullopt;
        }
        settings.padding_bytes = kib * 1024;
    }
    if (argc > 4) {
        // Package counts given on the command line replace the default list rather than adding to
        // it.
        settings.sizes.clear();
        for (int i = 4; i < argc; ++i) {
            const auto packages = positive(argv[i]);
            if (!packages) {
                return std::nullopt;
            }
            settings.sizes.push_back(*packages);
        }
    }
    return settings;
}

// Runs a benchmark that installs packages into a throwaway root: 0 when it ran, 1 (with the
// reason on stderr) when not root or when it failed. libcurl, which libalpm downloads with, is set
// up first, as in orvikd, before the logger or the benchmark starts a thread.
template <class Benchmark>
int run_as_root(Benchmark&& benchmark) {
    if (::geteuid() != 0) {
        fmt::print(stderr, "orvik-bench: needs root (pacman installs into a throwaway root)\n");
        return 1;
    }
    // The setup object lives in this frame until the benchmark returns, and it is created before
    // init_logging or the benchmark can start a thread.
    const auto libcurl = orvik::http::LibcurlSetup::create();
    if (!libcurl) {
        fmt::print(stderr, "orvik-bench: {}\n", libcurl.error().debug_line());
        return 1;
    }
    try {
        orvik::bench::init_logging();
        std::forward<Benchmark>(benchmark)();
        return 0;
    } catch (const std::exception& e) {
        // Standard output is flushed first, so a partly printed report appears before the error
        // line on standard error.
        std::fflush(stdout);
        fmt::print(stderr, "orvik-bench: {}\n", e.what());
        return 1;
    }
}

// A usage error returns 2, apart from the 1 of a run that was refused or failed.
int run_sweep(int argc, char** argv) {
    const auto settings = parse_sweep(argc, argv);
    if (!settings) {
        fmt::print(stderr,
                   "usage: orvik-bench upgrade [ROUNDS [PADDING_KIB [PACKAGES...]]]  (defaults 7 "
                   "0 10 200 800)\n");
        return 2;
    }
    return run_as_root([&] { orvik::bench::run_upgrade_sweep(*settings); });
}

std::string milliseconds(double seconds) {
    return fmt::format("{:.1f} ms", seconds * 1e3);
}

// A median of 0.0123 s with a range of 11 to 15 ms prints as "12.3 ms [11.0..15.0]".
std::string summary(const orvik::bench::Samples& samples) {
    return fmt::format("{} [{:.1f}..{:.1f}]", milliseconds(samples.median()), samples.min() * 1e3,
                       samples.max() * 1e3);
}

// Totals are divided by the number of rounds and rounded to whole numbers: 1500 Log signals over 5
// rounds print as "300 Log". rounds is never 0 here, because positive rejects 0.
std::string signals_per_round(const orvik::bench::SignalCounts& counts, std::size_t rounds) {
    const auto per = [rounds](std::size_t n) {
        return static_cast<double>(n) / static_cast<double>(rounds);
    };
    return fmt::format("{:.0f} Log, {:.0f} Download, {:.0f} Update", per(counts.log),
                       per(counts.download), per(counts.update));
}

// What became of the records a pipeline run lost, one note a line; none when nothing was lost.
std::vector<std::string> loss_notes(const PipelineFigures& figures) {
    // Both notes about the missing end marker are added only when it did not arrive; the message
    // is split in two so that it prints as two indented lines.
    std::vector<std::string> notes;
    if (figures.discarded > 0) {
        notes.push_back(fmt::format("{} logged as discarded by the forwarding at the completion",
                                    figures.discarded));
    }
    if (!figures.marker_arrived) {
        // deadline.count() is taken as milliseconds: 5000 prints as 5.0 s.
        notes.push_back(fmt::format("no end marker within {:.1f} s; {} more arrived only after a",
                                    static_cast<double>(figures.deadline.count()) / 1e3,
                                    figures.stalled));
        notes.emplace_back("Ping reached the emitting connection (they waited in its write queue)");
    }
    return notes;
}

// The rate is left out for the second run. Notes go on their own lines, indented under the
// 22-character label column.
void print_pipeline_row(const std::string& label, const PipelineFigures& figures, bool with_rate) {
    const std::string rate =
        with_rate ? fmt::format("{:.0f} records/s, ", figures.per_second()) : std::string();
    fmt::print("{:<22}{}lost {} of {}\n", label, rate, figures.lost(), figures.sent);
    for (const auto& note : loss_notes(figures)) {
        fmt::print("{:<22}  {}\n", "", note);
    }
}

void print_report(const Settings& settings, const PackageBench& bench, const Comparison& listing,
                  const Comparison& installation, const PipelineFigures& delivery,
                  const PipelineFigures& ending) {
    fmt::print("\norvik-bench: {} packages 1.0-1 -> 1.1-1 plus {} 1-1, served at {}\n",
               settings.packages, PackageBench::kKeyring, bench.server_url());
    fmt::print("             {} timed rounds per side; medians [min..max]; set up in {:.1f} s\n\n",
               settings.rounds, bench.setup_seconds());
    fmt::print("{:<22}{:<30}{:<30}{}\n", "", "daemon", "pacman", "daemon/pacman");
    fmt::print("{:<22}{:<30}{:<30}{:.2f}\n", "list updates", summary(listing.daemon),
               summary(listing.pacman), listing.ratio());
    fmt::print("{:<22}{:<30}{:<30}{:.2f}\n", "install updates", summary(installation.daemon),
               summary(installation.pacman), installation.ratio());
    // A median of 0 prints 0.00 instead of dividing by zero; this row is for reference only and
    // takes no part in the verdict.
    const double same_steps = installation.pacman_same_steps.median();
    fmt::print("{:<22}{:<30}{:<30}{:.2f}\n", "  pacman, same steps", "",
               summary(installation.pacman_same_steps),
               same_steps > 0.0 ? installation.daemon.median() / same_steps : 0.0);
    print_pipeline_row("progress pipeline", delivery, true);
    print_pipeline_row("  ending as install", ending, false);
    fmt::print("\n");

    fmt::print(
        "list updates     GetAvailableUpdates, call to reply | pacman -Sy; pacman -Qu\n"
        "                 (sync database removed before every round: both download it)\n");
    fmt::print(
        "install updates  InstallUpdates, call to Finished | pacman -Syu --noconfirm\n"
        "                 (old root with an empty package cache copied back before every\n"
        "                 round, outside the timing). The daemon refreshes the databases\n"
        "                 twice (both forced) and reinstalls {} in a\n"
        "                 transaction of its own; pacman -Syu upgrades the same {}\n"
        "                 packages and leaves the keyring alone. \"pacman, same steps\"\n"
        "                 (for reference, not in the target): pacman -Syy; pacman -Syy\n"
        "                 --noconfirm {}; pacman -Su --noconfirm. pacman runs with\n"
        "                 ParallelDownloads = {}, as the daemon's libalpm handles.\n",
        PackageBench::kKeyring, settings.packages, PackageBench::kKeyring,
        PackageBench::kParallelDownloads);
    fmt::print(
        "daemon signals   per listing: {}\n"
        "                 per installation: {}\n"
        "                 records its forwarding logged as discarded: {} listing, {} "
        "installation\n",
        signals_per_round(listing.signals, settings.rounds),
        signals_per_round(installation.signals, settings.rounds), listing.discarded,
        installation.discarded);
    fmt::print(
        "progress         {} Update records sent from one thread (in {}, never waiting)\n"
        "                 through make_progress_channels() to forward_progress and a\n"
        "                 client subscribed on a private bus; records/s from the first\n"
        "                 send to the last arrival. The completion goes once the client\n"
        "                 has them all (deadline {:.1f} s); \"ending as install\" sends it\n"
        "                 right after the last record, as InstallUpdates does.\n",
        delivery.sent, milliseconds(delivery.sending_seconds),
        static_cast<double>(delivery.deadline.count()) / 1e3);

    // The ratio must be at most 1.10: a daemon median of 110 ms against 100 ms for pacman still
    // meets it, while 111 ms does not.
    const bool listing_met = listing.ratio() <= kTargetRatio;
    const bool installation_met = installation.ratio() <= kTargetRatio;
    // An installation's forwarding ends at the completion and drops what is still queued then,
    // by design; only records lost before the completion count against the target.
    const bool pipeline_met = delivery.lost() == 0;
    fmt::print(
        "\ntarget  the daemon within 10% of the pacman command on both (daemon/pacman <= "
        "{:.2f}),\n        and no progress record lost before completion\n",
        kTargetRatio);
    // The result is "met" only when all three checks hold; ending.lost() is printed but never
    // affects it.
    fmt::print(
        "result  {}: list {:.2f} ({}), install {:.2f} ({}), lost before completion {}, "
        "dropped at an installation's completion {}\n",
        listing_met && installation_met && pipeline_met ? "met" : "NOT met", listing.ratio(),
        listing_met ? "within" : "over", installation.ratio(), installation_met ? "within" : "over",
        delivery.lost(), ending.lost());
}

}  // namespace

int main(int argc, char** argv) {
    // "upgrade" is recognised only as the first argument; in any other place, positive rejects it
    // as not a number.
    if (argc > 1 && std::string_view(argv[1]) == "upgrade") {
        return run_sweep(argc, argv);
    }
    const auto settings = parse_arguments(argc, argv);
    if (!settings) {
        fmt::print(stderr,
                   "usage: orvik-bench [PACKAGES [ROUNDS [RECORDS]]]  (positive numbers; "
                   "defaults 300 5 100000)\n");
        return 2;
    }
    // Everything runs inside run_as_root after the root check and the libcurl setup, so exceptions
    // from building PackageBench are reported the same way as those from the comparisons that
    // follow.
    return run_as_root([&] {
        fmt::print(stderr, "preparing {} packages and their updates...\n", settings->packages);
        PackageBench bench(settings->packages);
        fmt::print(stderr, "listing updates ({} rounds per side after one not counted)...\n",
                   settings->rounds);
        const Comparison listing = bench.listing(settings->rounds);
        fmt::print(stderr, "installing updates ({} rounds per side)...\n", settings->rounds);
        const Comparison installation = bench.installation(settings->rounds);
        fmt::print(stderr, "progress pipeline ({} records, twice)...\n", settings->records);
        // Both pipeline runs send the same number of records and differ only in when the
        // completion is sent; the report prints both, and only the first run's losses count
        // against the target.
        const PipelineFigures delivery = orvik::bench::run_progress_pipeline(
            settings->records, orvik::bench::PipelineEnd::after_delivery);
        const PipelineFigures ending = orvik::bench::run_progress_pipeline(
            settings->records, orvik::bench::PipelineEnd::as_installation);
        print_report(*settings, bench, listing, installation, delivery, ending);
    });
}
