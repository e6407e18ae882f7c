#include "package_bench.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "dbus/pacman.hpp"
#include "dbus/pacman_records.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRepository = "core";
constexpr const char* kOldVersion = "1.0-1";
constexpr const char* kNewVersion = "1.1-1";
constexpr const char* kKeyringVersion = "1-1";
// How long one call or one pacman command may take before the run is given up.
constexpr auto kDeadline = 300s;
constexpr std::uint64_t kCallTimeoutMicroseconds = 300'000'000;

fs::path make_scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return pattern;
}

std::string package_name(std::size_t index) { return fmt::format("orvik-bench-{:04}", index); }

std::vector<testing::TestPackage> generation(std::size_t count, const std::string& version) {
    std::vector<testing::TestPackage> packages;
    packages.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        packages.push_back({.name = package_name(i),
                            .version = version,
                            .description = fmt::format("Benchmark package {}", i)});
    }
    packages.push_back({.name = PackageBench::kKeyring, .version = kKeyringVersion});
    return packages;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

std::size_t count_lines(const std::string& text) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines += line.empty() ? 0 : 1;
    }
    return lines;
}

void check_command(const testing::CommandResult& result, const std::string& what) {
    if (result.exit_code != 0) {
        throw std::runtime_error(fmt::format("`{}` failed with exit status {}:\n{}", what,
                                             result.exit_code, result.output));
    }
}

}  // namespace

PackageBench::PackageBench(std::size_t packages) : packages_(packages) {
    const auto start = Clock::now();
    scratch_ = make_scratch_dir();
    pristine_ = scratch_ / "pristine-root";
    fs::create_directories(scratch_ / "proc");

    root_.install(generation(packages_, kOldVersion));
    repo_.add(kRepository, generation(packages_, kNewVersion));
    // The old root, copied back before every installation round.
    testing::run_checked({"cp", "-a", root_.root().string(), pristine_.string()});

    // pacman's configuration: no signature checks, the same download parallelism as the daemon.
    root_.write_config(fmt::format(
        "[options]\nSigLevel = Never\nArchitecture = auto\nParallelDownloads = {}\n\n"
        "[{}]\nServer = {}\n",
        kParallelDownloads, kRepository, repo_.server_url(kRepository)));
    // The daemon's: its own reader takes "NONE" for a repository without signature checks.
    const fs::path daemon_config = scratch_ / "daemon-pacman.conf";
    write_text(daemon_config,
               fmt::format("[options]\nArchitecture = auto\n\n[{}]\nSigLevel = NONE\nServer = {}\n",
                           kRepository, repo_.server_url(kRepository)));

    paths_.alpm = {root_.root(),   root_.db_path(),  root_.cache_dir(), daemon_config,
                   root_.lock_file(), scratch_ / "proc", "x86_64"};
    paths_.wireguard = {scratch_ / "wireguard", scratch_ / "machine-id",
                        scratch_ / "etc-machine-id"};
    auto started = orvikd::BusService::start(runtime_, bus_.address(), paths_);
    if (!started) {
        throw std::runtime_error("the daemon's bus service did not start: " +
                                 started.error().debug());
    }
    service_ = std::move(*started);
    signals_ = std::make_unique<SignalCounter>(bus_, orvikd::kServiceName, dbus::kPacmanPath);
    client_ = bus_.connect();
    proxy_ = sdbus::createProxy(*client_, orvikd::kServiceName, dbus::kPacmanPath);
    setup_seconds_ = seconds_since(start);
}

PackageBench::~PackageBench() {
    proxy_.reset();
    client_.reset();
    signals_.reset();
    service_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
}

std::string PackageBench::server_url() const { return repo_.server_url(kRepository); }

void PackageBench::clear_sync_databases() const {
    for (const auto& entry : fs::directory_iterator(root_.db_path() / "sync")) {
        fs::remove_all(entry.path());
    }
}

void PackageBench::restore_root() const {
    fs::remove_all(root_.root());
    testing::run_checked({"cp", "-a", pristine_.string(), root_.root().string()});
    // Whatever the copy left dirty is written now, not during the timed work that follows.
    ::sync();
}

void PackageBench::check_upgraded(const std::string& who) const {
    const auto installed = root_.installed();
    for (std::size_t i = 0; i < packages_; ++i) {
        const auto found = installed.find(package_name(i));
        if (found == installed.end() || found->second != kNewVersion) {
            throw std::runtime_error(fmt::format("after {}: {} is at {}, not {}", who,
                                                 package_name(i),
                                                 found == installed.end() ? "nothing"
                                                                          : found->second,
                                                 kNewVersion));
        }
    }
}

double PackageBench::daemon_listing() {
    clear_sync_databases();
    const auto start = Clock::now();
    auto call = proxy_->createMethodCall(dbus::kPacmanInterface, "GetAvailableUpdates");
    auto reply = proxy_->callMethod(call, kCallTimeoutMicroseconds);
    const auto listed = dbus::read_updatable_packages(reply);
    const double seconds = seconds_since(start);
    if (!listed) {
        throw std::runtime_error("GetAvailableUpdates answered with an unreadable list: " +
                                 listed.error().text());
    }
    if (listed->size() != packages_) {
        throw std::runtime_error(fmt::format("GetAvailableUpdates listed {} packages, not {}",
                                             listed->size(), packages_));
    }
    return seconds;
}

double PackageBench::pacman_listing() {
    clear_sync_databases();
    const auto start = Clock::now();
    const auto refreshed = root_.pacman({"-Sy", "--noprogressbar"});
    const auto listed = root_.pacman({"-Qu"});
    const double seconds = seconds_since(start);
    check_command(refreshed, "pacman -Sy");
    check_command(listed, "pacman -Qu");
    if (count_lines(listed.output) != packages_) {
        throw std::runtime_error(fmt::format("pacman -Qu listed {} lines, not {}:\n{}",
                                             count_lines(listed.output), packages_,
                                             listed.output));
    }
    return seconds;
}

double PackageBench::daemon_installation() {
    restore_root();
    const auto before = signals_->counts();
    const auto start = Clock::now();
    proxy_->callMethod("InstallUpdates").onInterface(dbus::kPacmanInterface);
    if (!signals_->wait_for_ends(before.ends() + 1,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline))) {
        throw std::runtime_error("InstallUpdates did not end within the deadline");
    }
    const double seconds = seconds_between(start, signals_->last_end());
    if (signals_->counts().failure != before.failure) {
        throw std::runtime_error("InstallUpdates ended with Failure");
    }
    check_upgraded("InstallUpdates");
    return seconds;
}

double PackageBench::pacman_installation() {
    restore_root();
    const auto start = Clock::now();
    const auto upgraded = root_.pacman({"-Syu", "--noconfirm", "--noprogressbar"});
    const double seconds = seconds_since(start);
    check_command(upgraded, "pacman -Syu --noconfirm");
    check_upgraded("pacman -Syu");
    return seconds;
}

Comparison PackageBench::listing(std::size_t rounds) {
    // One round each that is not counted, so that neither side pays for a cold start alone.
    daemon_listing();
    pacman_listing();
    Comparison figures;
    const auto before = signals_->counts();
    for (std::size_t round = 0; round < rounds; ++round) {
        // The side that goes first changes every round.
        if (round % 2 == 0) {
            figures.daemon.seconds.push_back(daemon_listing());
            figures.pacman.seconds.push_back(pacman_listing());
        } else {
            figures.pacman.seconds.push_back(pacman_listing());
            figures.daemon.seconds.push_back(daemon_listing());
        }
        fmt::print(stderr, "  listing round {}/{}: daemon {:.1f} ms, pacman {:.1f} ms\n",
                   round + 1, rounds, figures.daemon.seconds.back() * 1e3,
                   figures.pacman.seconds.back() * 1e3);
    }
    figures.signals = signals_->counts().since(before);
    return figures;
}

Comparison PackageBench::installation(std::size_t rounds) {
    Comparison figures;
    const auto before = signals_->counts();
    for (std::size_t round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            figures.daemon.seconds.push_back(daemon_installation());
            figures.pacman.seconds.push_back(pacman_installation());
        } else {
            figures.pacman.seconds.push_back(pacman_installation());
            figures.daemon.seconds.push_back(daemon_installation());
        }
        fmt::print(stderr, "  installation round {}/{}: daemon {:.1f} ms, pacman {:.1f} ms\n",
                   round + 1, rounds, figures.daemon.seconds.back() * 1e3,
                   figures.pacman.seconds.back() * 1e3);
    }
    figures.signals = signals_->counts().since(before);
    return figures;
}

}  // namespace orvik::bench
