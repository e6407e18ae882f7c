#include "package_bench.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "dbus/pacman.hpp"
#include "dbus/pacman_records.hpp"
#include "log_sink.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRepository = "core";
constexpr const char* kOldVersion = "1.0-1";
constexpr const char* kNewVersion = "1.1-1";
constexpr const char* kKeyringVersion = "1-1";
// How long one call may take before the run is given up.
constexpr auto kDeadline = 300s;
constexpr std::uint64_t kCallTimeoutMicroseconds = 300'000'000;

std::string package_name(std::size_t index) {
    return fmt::format("orvik-bench-{:04}", index);
}

// The benchmark's packages at `version`, and the keyring.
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

// Runs work(0) .. work(count - 1) on one thread per processor; rethrows the first failure.
template <class Work>
void in_parallel(std::size_t count, Work work) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> threads;
        const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
        for (std::size_t t = 0; t < std::min(workers, count); ++t) {
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < count; i = next++) {
                    try {
                        work(i);
                    } catch (...) {
                        const std::lock_guard lock(mutex);
                        failure = failure ? failure : std::current_exception();
                        next = count;
                    }
                }
            });
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Builds the packages into `dir`, in parallel; their files in the order given.
std::vector<fs::path> build_all(const std::vector<testing::TestPackage>& packages,
                                const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<fs::path> files(packages.size());
    in_parallel(packages.size(),
                [&](std::size_t i) { files[i] = testing::build_package(packages[i], dir); });
    return files;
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

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

PackageBench::PackageBench(std::size_t packages)
    : packages_(packages), pristine_(scratch_.path() / "pristine-root") {
    const auto start = Clock::now();
    fs::create_directories(scratch_.path() / "proc");
    build_repository();
    install_old_versions();
    // The old root, copied back before every installation round.
    testing::run_checked({"cp", "-a", root_.root().string(), pristine_.string()});

    // pacman's configuration: no signature checks, the same download parallelism as the daemon.
    root_.write_config(
        fmt::format("[options]\nSigLevel = Never\nArchitecture = auto\nParallelDownloads = {}\n\n"
                    "[{}]\nServer = {}\n",
                    kParallelDownloads, kRepository, server_url()));
    // The daemon's: its own reader takes "NONE" for a repository without signature checks.
    const fs::path daemon_config = scratch_.path() / "daemon-pacman.conf";
    write_text(daemon_config,
               fmt::format("[options]\nArchitecture = auto\n\n[{}]\nSigLevel = NONE\nServer = {}\n",
                           kRepository, server_url()));
    paths_.alpm = {root_.root(),      root_.db_path(),          root_.cache_dir(), daemon_config,
                   root_.lock_file(), scratch_.path() / "proc", "x86_64"};
    paths_.wireguard = {scratch_.path() / "wireguard", scratch_.path() / "machine-id",
                        scratch_.path() / "etc-machine-id"};
    start_daemon();
    setup_seconds_ = seconds_since(start);
}

PackageBench::~PackageBench() {
    proxy_.reset();
    client_.reset();
    signals_.reset();
    service_.reset();
}

void PackageBench::build_repository() {
    const fs::path served = scratch_.path() / "srv";
    const fs::path repo_dir = served / kRepository;
    const auto start = Clock::now();
    const auto files = build_all(generation(packages_, kNewVersion), repo_dir);
    fmt::print(stderr, "  built {} packages in {:.1f} s\n", files.size(), seconds_since(start));

    // repo-add takes a while per package: it runs on a share of the packages per processor, and
    // the entries of the databases it writes go into one.
    const auto database_start = Clock::now();
    const std::size_t shares =
        std::min<std::size_t>(files.size(), std::max(1U, std::thread::hardware_concurrency()));
    const fs::path staging = scratch_.path() / "db-shares";
    in_parallel(shares, [&](std::size_t share) {
        const fs::path dir = staging / std::to_string(share);
        fs::create_directories(dir);
        std::vector<std::string> command{
            "repo-add", "--quiet", (dir / (std::string(kRepository) + ".db.tar.gz")).string()};
        for (std::size_t i = share; i < files.size(); i += shares) {
            command.push_back(files[i].string());
        }
        testing::run_checked(command);
    });
    const fs::path merged = scratch_.path() / "db-merged";
    fs::create_directories(merged);
    for (std::size_t share = 0; share < shares; ++share) {
        testing::run_checked(
            {"bsdtar", "-xf",
             (staging / std::to_string(share) / (std::string(kRepository) + ".db.tar.gz")).string(),
             "-C", merged.string()});
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(merged)) {
        entries.push_back(entry.path().filename().string());
    }
    if (entries.size() != files.size()) {
        throw std::runtime_error(fmt::format("the repository database has {} entries, not {}",
                                             entries.size(), files.size()));
    }
    std::ranges::sort(entries);
    const fs::path database = repo_dir / (std::string(kRepository) + ".db");
    std::vector<std::string> archive{"bsdtar", "-czf", database.string(), "-C", merged.string()};
    archive.insert(archive.end(), entries.begin(), entries.end());
    testing::run_checked(archive);
    fs::copy_file(database, repo_dir / (std::string(kRepository) + ".db.tar.gz"));
    fs::remove_all(staging);
    fs::remove_all(merged);
    fmt::print(stderr, "  wrote the repository database in {:.1f} s\n",
               seconds_since(database_start));

    if (!server_.server().set_mount_point("/", served.string())) {
        throw std::runtime_error("could not serve " + served.string());
    }
    server_.start();
}

void PackageBench::install_old_versions() {
    const auto start = Clock::now();
    const fs::path dir = scratch_.path() / "old";
    const auto files = build_all(generation(packages_, kOldVersion), dir);
    // What PacmanRoot::install runs, on packages built in parallel.
    std::vector<std::string> command{"--noconfirm",
                                     "--noprogressbar",
                                     "--noscriptlet",
                                     "--nodeps",
                                     "--nodeps",
                                     "--overwrite",
                                     "*",
                                     "-U"};
    for (const auto& file : files) {
        command.push_back(file.string());
    }
    check_command(root_.pacman(command), "pacman -U");
    fs::remove_all(dir);
    fmt::print(stderr, "  installed {} packages at {} in {:.1f} s\n", files.size(), kOldVersion,
               seconds_since(start));
}

void PackageBench::start_daemon() {
    bus_ = std::make_unique<testing::PrivateBus>(testing::PrivateBus::Kind::system);
    polkit_ = std::make_unique<testing::PolkitStandIn>(bus_->address());
    auto started = orvikd::BusService::start(runtime_, bus_->address(), paths_);
    if (!started) {
        throw std::runtime_error("the daemon's bus service did not start: " +
                                 started.error().debug());
    }
    service_ = std::move(*started);
    signals_ = std::make_unique<SignalCounter>(*bus_, orvikd::kServiceName, dbus::kPacmanPath);
    client_ = bus_->connect();
    proxy_ = sdbus::createProxy(*client_, orvikd::kServiceName, dbus::kPacmanPath);
}

std::string PackageBench::server_url() const {
    return server_.base_url() + "/" + kRepository;
}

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
            throw std::runtime_error(
                fmt::format("after {}: {} is at {}, not {}", who, package_name(i),
                            found == installed.end() ? "nothing" : found->second, kNewVersion));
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
                                             count_lines(listed.output), packages_, listed.output));
    }
    return seconds;
}

double PackageBench::daemon_installation() {
    restore_root();
    const auto before = signals_->counts();
    const auto start = Clock::now();
    proxy_->callMethod("InstallUpdates").onInterface(dbus::kPacmanInterface);
    if (!signals_->wait_for_ends(
            before.ends() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline))) {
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
    const std::size_t discarded_before = refused_records();
    for (std::size_t round = 0; round < rounds; ++round) {
        // The side that goes first changes every round.
        if (round % 2 == 0) {
            figures.daemon.seconds.push_back(daemon_listing());
            figures.pacman.seconds.push_back(pacman_listing());
        } else {
            figures.pacman.seconds.push_back(pacman_listing());
            figures.daemon.seconds.push_back(daemon_listing());
        }
        fmt::print(stderr, "  listing round {}/{}: daemon {:.1f} ms, pacman {:.1f} ms\n", round + 1,
                   rounds, figures.daemon.seconds.back() * 1e3,
                   figures.pacman.seconds.back() * 1e3);
    }
    figures.signals = signals_->counts().since(before);
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

Comparison PackageBench::installation(std::size_t rounds) {
    Comparison figures;
    const auto before = signals_->counts();
    const std::size_t discarded_before = refused_records();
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
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

}  // namespace orvik::bench
