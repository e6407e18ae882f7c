/*
 * Sets up and runs a benchmark that times the daemon's two package calls against the pacman
 * command doing the same work. Construction builds an old and a new generation of generated
 * packages in parallel and installs the old one into a throwaway root. It writes the new
 * generation's sync database directly instead of through repo-add, serves it over local HTTP,
 * saves a pristine copy of the root, writes both pacman configurations and starts the daemon's bus
 * service on a private bus. Each listing round first empties the sync databases, and each
 * installation round first restores the root from the pristine copy. The public methods alternate
 * which side goes first and collect seconds, signal counts and discarded records as differences
 * from their start.
 */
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
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/pacman_service.hpp"
#include "log_sink.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The repository's name serves as its directory under the served root, as the database file names
// and as the section name in both configurations.
constexpr const char* kRepository = "core";
constexpr const char* kOldVersion = "1.0-1";
// check_upgraded requires every benchmark package to be at exactly this string after an
// installation round.
constexpr const char* kNewVersion = "1.1-1";
// The keyring has this version in both generations, so it is never an update, and a listing must
// show exactly `packages_` entries.
constexpr const char* kKeyringVersion = "1-1";
// How long one call may take before the run is given up.
constexpr auto kDeadline = 300s;
// This is the same 300 seconds as kDeadline, expressed in the microseconds sdbus-c++ takes for a
// call timeout: 300 × 1,000,000.
constexpr std::uint64_t kCallTimeoutMicroseconds = 300'000'000;

std::string package_name(std::size_t index) {
    // The index is zero-padded to four digits, so 7 gives orvik-bench-0007, while indices of 10000
    // and up get five digits.
    return fmt::format("orvik-bench-{:04}", index);
}

// The benchmark's packages at `version`, and the keyring.
std::vector<testing::TestPackage> generation(std::size_t count, const std::string& version,
                                             std::size_t padding_bytes) {
    std::vector<testing::TestPackage> packages;
    // The extra slot is for the keyring, which is appended after the loop.
    packages.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        packages.push_back({.name = package_name(i),
                            .version = version,
                            .description = fmt::format("Benchmark package {}", i),
                            .padding_bytes = padding_bytes});
    }
    // The keyring is appended last, with no description or padding, and at the same version
    // whatever `version` is.
    packages.push_back({.name = PackageBench::kKeyring, .version = kKeyringVersion});
    return packages;
}

// Runs work(0) .. work(count - 1) on one thread per processor; rethrows the first failure.
template <class Work>
void in_parallel(std::size_t count, Work work) {
    // Each worker claims indices from `next` until it passes `count`, so every index runs on
    // exactly one thread, in no fixed order.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> threads;
        // hardware_concurrency may report 0, so max keeps at least one worker, and min starts no
        // more threads than there is work; a count of 0 starts none.
        const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
        for (std::size_t t = 0; t < std::min(workers, count); ++t) {
            // Capturing by reference holds because every jthread joins when `threads` leaves the
            // enclosing block.
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < count; i = next++) {
                    try {
                        work(i);
                    } catch (...) {
                        const std::lock_guard lock(mutex);
                        // Only the first exception is kept. Setting `next` to `count` stops the
                        // other workers from claiming more, though each one finishes the item it
                        // already has.
                        failure = failure ? failure : std::current_exception();
                        next = count;
                    }
                }
            });
        }
    }
    // All workers have joined by here, so `failure` is no longer shared.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Builds the packages into `dir`, in parallel; their files in the order given.
std::vector<fs::path> build_all(const std::vector<testing::TestPackage>& packages,
                                const fs::path& dir) {
    fs::create_directories(dir);
    // The vector is presized so each worker writes only its own slot, which keeps files in input
    // order whatever order the builds finish in.
    std::vector<fs::path> files(packages.size());
    in_parallel(packages.size(),
                [&](std::size_t i) { files[i] = testing::build_package(packages[i], dir); });
    return files;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing before the check makes a failed final flush show up in the stream state.
    out.close();
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

std::size_t count_lines(const std::string& text) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines are not counted, so "a\n\nb\n" gives 2.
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

// The values of a package's .PKGINFO, by key, in file order.
using PackageInfo = std::map<std::string, std::vector<std::string>>;

PackageInfo read_package_info(const fs::path& file) {
    PackageInfo info;
    // bsdtar writes only the .PKGINFO member to standard output; -q stops reading the archive once
    // that entry is found.
    std::istringstream in(testing::run_checked({"bsdtar", "-xOqf", file.string(), ".PKGINFO"}));
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find(" = ");
        // Comment lines and lines without " = " are skipped.
        if (line.starts_with('#') || equals == std::string::npos) {
            continue;
        }
        // The line is split at the first " = ", so "depend = glibc" adds glibc under depend.
        // Repeated keys, such as several depend lines, accumulate in file order.
        info[line.substr(0, equals)].push_back(line.substr(equals + 3));
    }
    return info;
}

// "<checksum>  <path>" lines of sha256sum and md5sum, by path.
std::map<std::string, std::string> checksums(const std::string& tool,
                                             const std::vector<fs::path>& files) {
    // All files go to a single invocation of the tool rather than one process per file.
    std::vector<std::string> command{tool};
    for (const auto& file : files) {
        command.push_back(file.string());
    }
    std::map<std::string, std::string> sums;
    std::istringstream in(testing::run_checked(command));
    for (std::string line; std::getline(in, line);) {
        // Each line has the checksum, two spaces, then the path exactly as passed, so the map keys
        // match the files[i].string() lookups made later.
        const auto space = line.find("  ");
        if (space != std::string::npos) {
            sums[line.substr(space + 2)] = line.substr(0, space);
        }
    }
    return sums;
}

// One entry of a desc file: "%NAME%", the values one a line, a blank line; nothing without
// values.
void add_entry(std::string& desc, const std::string& name, const std::vector<std::string>& values) {
    // This also covers a single empty value, which is what `one` returns for an absent key, so an
    // entry with no value writes nothing.
    if (values.empty() || (values.size() == 1 && values.front().empty())) {
        return;
    }
    desc += "%" + name + "%\n";
    for (const auto& value : values) {
        desc += value + "\n";
    }
    desc += "\n";
}

// This returns a copy of the values, or an empty vector when the key is absent.
std::vector<std::string> values_of(const PackageInfo& info, const std::string& key) {
    const auto found = info.find(key);
    return found != info.end() ? found->second : std::vector<std::string>{};
}

// Writes the sync database of `files` to `database`: one <name>-<version>/desc per package with
// the entries repo-add writes for it, in its order, as a gzip-compressed tar. repo-add itself
// takes most of a second per package (a shell script starting a dozen tools for each), which
// would make the setup take longer than all the rounds together.
void write_database(const fs::path& database, const std::vector<fs::path>& files,
                    const fs::path& staging) {
    std::vector<PackageInfo> infos(files.size());
    // Each read starts its own bsdtar process, so the reads run in parallel; each result lands in
    // the slot of its file.
    in_parallel(files.size(), [&](std::size_t i) { infos[i] = read_package_info(files[i]); });
    const auto md5 = checksums("md5sum", files);
    const auto sha256 = checksums("sha256sum", files);

    std::vector<std::string> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& info = infos[i];
        // This returns the key's first value, or an empty string when the key is absent.
        const auto one = [&info](const std::string& key) {
            const auto values = values_of(info, key);
            return values.empty() ? std::string() : values.front();
        };
        // Name and version are the only required fields, because together they form the entry's
        // directory name.
        if (one("pkgname").empty() || one("pkgver").empty()) {
            throw std::runtime_error("no name or version in " + files[i].string());
        }
        std::string desc;
        add_entry(desc, "FILENAME", {files[i].filename().string()});
        add_entry(desc, "NAME", {one("pkgname")});
        add_entry(desc, "BASE", {one("pkgbase")});
        add_entry(desc, "VERSION", {one("pkgver")});
        add_entry(desc, "DESC", {one("pkgdesc")});
        add_entry(desc, "GROUPS", values_of(info, "group"));
        // CSIZE is the size of the package file on disk, not a value read from .PKGINFO.
        add_entry(desc, "CSIZE", {std::to_string(fs::file_size(files[i]))});
        add_entry(desc, "ISIZE", {one("size")});
        // at throws std::out_of_range if the checksum tool printed no line for this path.
        add_entry(desc, "MD5SUM", {md5.at(files[i].string())});
        add_entry(desc, "SHA256SUM", {sha256.at(files[i].string())});
        add_entry(desc, "URL", {one("url")});
        add_entry(desc, "LICENSE", values_of(info, "license"));
        add_entry(desc, "ARCH", {one("arch")});
        add_entry(desc, "BUILDDATE", {one("builddate")});
        add_entry(desc, "PACKAGER", {one("packager")});
        add_entry(desc, "REPLACES", values_of(info, "replaces"));
        add_entry(desc, "CONFLICTS", values_of(info, "conflict"));
        add_entry(desc, "PROVIDES", values_of(info, "provides"));
        add_entry(desc, "DEPENDS", values_of(info, "depend"));
        add_entry(desc, "OPTDEPENDS", values_of(info, "optdepend"));
        add_entry(desc, "MAKEDEPENDS", values_of(info, "makedepend"));
        add_entry(desc, "CHECKDEPENDS", values_of(info, "checkdepend"));

        // The pkgname and pkgver values are joined with a hyphen, for example orvik-bench-0003 and
        // 1.1-1 give orvik-bench-0003-1.1-1.
        const std::string entry = one("pkgname") + "-" + one("pkgver");
        fs::create_directories(staging / entry);
        write_text(staging / entry / "desc", desc);
        entries.push_back(entry);
    }
    // Sorting makes the member order of the archive independent of the order of `files`.
    std::ranges::sort(entries);
    // Using -C stores the members as relative paths of the form <entry>/desc, with no staging
    // prefix.
    std::vector<std::string> archive{"bsdtar", "-czf", database.string(), "-C", staging.string()};
    archive.insert(archive.end(), entries.begin(), entries.end());
    testing::run_checked(archive);
    // Staging is removed only on success; after a throw it remains inside the scratch directory,
    // which ScratchDir removes.
    fs::remove_all(staging);
}

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so after success `pattern` holds the created
    // directory's path.
    std::string pattern = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(path_, ignored);
}

// Members initialize in declaration order, so scratch_ exists before pristine_ is derived from its
// path.
PackageBench::PackageBench(std::size_t packages, std::size_t padding_bytes)
    : packages_(packages),
      padding_bytes_(padding_bytes),
      pristine_(scratch_.path() / "pristine-root") {
    const auto start = Clock::now();
    // This directory is later handed to the daemon in paths_.alpm.
    fs::create_directories(scratch_.path() / "proc");
    // The repository must be built and served before the configurations, which embed server_url().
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
    // paths_ has to be complete before start_daemon hands it to BusService::start.
    paths_.alpm = {root_.root(),      root_.db_path(),          root_.cache_dir(), daemon_config,
                   root_.lock_file(), scratch_.path() / "proc", "x86_64"};
    paths_.wireguard = {scratch_.path() / "wireguard", scratch_.path() / "machine-id",
                        scratch_.path() / "etc-machine-id"};
    start_daemon();
    // The recorded setup time covers building, installing, copying the root and starting the
    // daemon.
    setup_seconds_ = seconds_since(start);
}

PackageBench::~PackageBench() {
    // Releases the proxy, then its connection, then the signal counter, then the daemon's service,
    // all before any member is destroyed, including runtime_ and bus_.
    proxy_.reset();
    client_.reset();
    signals_.reset();
    service_.reset();
}

void PackageBench::build_repository() {
    const fs::path served = scratch_.path() / "srv";
    const fs::path repo_dir = served / kRepository;
    const auto start = Clock::now();
    // The new generation goes straight into the served srv/core directory.
    const auto files = build_all(generation(packages_, kNewVersion, padding_bytes_), repo_dir);
    fmt::print(stderr, "  built {} packages in {:.1f} s\n", files.size(), seconds_since(start));

    const auto database_start = Clock::now();
    write_database(repo_dir / (std::string(kRepository) + ".db"), files,
                   scratch_.path() / "db-entries");
    // The same archive is also served under the .db.tar.gz name.
    fs::copy_file(repo_dir / (std::string(kRepository) + ".db"),
                  repo_dir / (std::string(kRepository) + ".db.tar.gz"));
    fmt::print(stderr, "  wrote the repository database in {:.1f} s\n",
               seconds_since(database_start));

    // Mounting all of srv makes the URL path /core map to srv/core, which is what server_url()
    // points at.
    if (!server_.server().set_mount_point("/", served.string())) {
        throw std::runtime_error("could not serve " + served.string());
    }
    server_.start();
}

void PackageBench::install_old_versions() {
    const auto start = Clock::now();
    const fs::path dir = scratch_.path() / "old";
    // The old generation is built in its own directory and deleted once it is installed.
    const auto files = build_all(generation(packages_, kOldVersion, padding_bytes_), dir);
    // What PacmanRoot::install does, on packages built in parallel.
    testing::install_package_files(root_.root(), files, root_.log_file());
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
    // The counter subscribes before any call is made, so no signal from a counted round is missed.
    signals_ = std::make_unique<SignalCounter>(*bus_, orvikd::kServiceName, dbus::kPacmanPath);
    client_ = bus_->connect();
    proxy_ = sdbus::createProxy(*client_, sdbus::ServiceName{orvikd::kServiceName},
                                sdbus::ObjectPath{dbus::kPacmanPath});
}

std::string PackageBench::server_url() const {
    return server_.base_url() + "/" + kRepository;
}

void PackageBench::clear_sync_databases() const {
    // Every entry of the sync directory is removed. directory_iterator throws if that directory
    // does not exist.
    for (const auto& entry : fs::directory_iterator(root_.db_path() / "sync")) {
        fs::remove_all(entry.path());
    }
}

void PackageBench::restore_root() const {
    // The old root is wiped completely, then copied back with attributes preserved.
    fs::remove_all(root_.root());
    testing::run_checked({"cp", "-a", pristine_.string(), root_.root().string()});
    // Whatever the copy left dirty is written now, not during the timed work that follows.
    ::sync();
}

void PackageBench::check_upgraded(const std::string& who) const {
    const auto installed = root_.installed();
    for (std::size_t i = 0; i < packages_; ++i) {
        const auto found = installed.find(package_name(i));
        // Versions are compared as exact strings; a missing package fails too and is reported as
        // "nothing".
        if (found == installed.end() || found->second != kNewVersion) {
            throw std::runtime_error(
                fmt::format("after {}: {} is at {}, not {}", who, package_name(i),
                            found == installed.end() ? "nothing" : found->second, kNewVersion));
        }
    }
}

double PackageBench::daemon_listing() {
    // The databases are cleared before the clock starts, so downloading them is part of the
    // measured time.
    clear_sync_databases();
    const auto start = Clock::now();
    auto call = proxy_->createMethodCall(sdbus::InterfaceName{dbus::kPacmanInterface},
                                         sdbus::MethodName{"GetAvailableUpdates"});
    // This blocks for at most 300 s; the clock stops after the reply is parsed and before any
    // check runs.
    auto reply = proxy_->callMethod(call, kCallTimeoutMicroseconds);
    const auto listed = dbus::read_updatable_packages(reply);
    const double seconds = seconds_since(start);
    if (!listed) {
        throw std::runtime_error("GetAvailableUpdates answered with an unreadable list: " +
                                 listed.error().text());
    }
    // The count must equal `packages_`, because the keyring is never an update.
    if (listed->size() != packages_) {
        throw std::runtime_error(fmt::format("GetAvailableUpdates listed {} packages, not {}",
                                             listed->size(), packages_));
    }
    return seconds;
}

double PackageBench::pacman_listing() {
    clear_sync_databases();
    const auto start = Clock::now();
    // Both commands run before the clock stops, and their exit codes are checked only afterwards,
    // so the checks are not timed.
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
    // The call returns once it is answered. The round ends with the next Finished or Failure
    // signal, so the wait below asks for one more end than before.
    proxy_->callMethod("InstallUpdates").onInterface(dbus::kPacmanInterface);
    if (!signals_->wait_for_ends(
            before.ends() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline))) {
        throw std::runtime_error("InstallUpdates did not end within the deadline");
    }
    // The time runs to the recorded arrival of the last end signal, not to when the wait returned.
    const double seconds = seconds_between(start, signals_->last_end());
    // A changed failure count means the end that arrived was Failure.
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

double PackageBench::pacman_installation_same_steps() {
    restore_root();
    const auto start = Clock::now();
    // These three commands mirror the daemon's steps: a forced refresh, a second forced refresh
    // that also reinstalls the keyring, then the upgrade.
    const auto refreshed = root_.pacman({"-Syy", "--noprogressbar"});
    const auto keyring =
        root_.pacman({"-Syy", "--noconfirm", "--noprogressbar", PackageBench::kKeyring});
    const auto upgraded = root_.pacman({"-Su", "--noconfirm", "--noprogressbar"});
    const double seconds = seconds_since(start);
    check_command(refreshed, "pacman -Syy");
    check_command(keyring, std::string("pacman -Syy --noconfirm ") + kKeyring);
    check_command(upgraded, "pacman -Su --noconfirm");
    check_upgraded("pacman -Syy; pacman -Syy keyring; pacman -Su");
    return seconds;
}

Comparison PackageBench::listing(std::size_t rounds) {
    // One round each that is not counted, so that neither side pays for a cold start alone.
    daemon_listing();
    // Both warm-up rounds run before the snapshots below, so their signals and discards are left
    // out of the figures.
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
    // refused_records is a running total, so the difference gives only this method's rounds.
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

Comparison PackageBench::installation(std::size_t rounds) {
    Comparison figures;
    const auto before = signals_->counts();
    const std::size_t discarded_before = refused_records();
    // Each lambda appends to its own Samples, so the indices of the three vectors line up by
    // round.
    const auto daemon = [&] { figures.daemon.seconds.push_back(daemon_installation()); };
    const auto pacman = [&] { figures.pacman.seconds.push_back(pacman_installation()); };
    const auto same_steps = [&] {
        figures.pacman_same_steps.seconds.push_back(pacman_installation_same_steps());
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        // The side that goes first changes every round.
        if (round % 2 == 0) {
            daemon();
            pacman();
        } else {
            pacman();
            daemon();
        }
        // The same-steps run always comes third and does not alternate, so it is not part of the
        // ordering comparison.
        same_steps();
        fmt::print(stderr,
                   "  installation round {}/{}: daemon {:.1f} ms, pacman {:.1f} ms (with the "
                   "daemon's steps {:.1f} ms)\n",
                   round + 1, rounds, figures.daemon.seconds.back() * 1e3,
                   figures.pacman.seconds.back() * 1e3,
                   figures.pacman_same_steps.seconds.back() * 1e3);
    }
    figures.signals = signals_->counts().since(before);
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

Comparison PackageBench::installation_same_steps(std::size_t rounds) {
    Comparison figures;
    const auto before = signals_->counts();
    const std::size_t discarded_before = refused_records();
    for (std::size_t round = 0; round < rounds; ++round) {
        // The side that goes first changes every round.
        if (round % 2 == 0) {
            figures.daemon.seconds.push_back(daemon_installation());
            figures.pacman.seconds.push_back(pacman_installation_same_steps());
        } else {
            figures.pacman.seconds.push_back(pacman_installation_same_steps());
            figures.daemon.seconds.push_back(daemon_installation());
        }
        fmt::print(stderr, "  {} packages, round {}/{}: daemon {:.1f} ms, pacman {:.1f} ms\n",
                   packages_, round + 1, rounds, figures.daemon.seconds.back() * 1e3,
                   figures.pacman.seconds.back() * 1e3);
    }
    // The pacman samples are copied into pacman_same_steps so readers of that field get them too,
    // while ratio() keeps using pacman.
    figures.pacman_same_steps = figures.pacman;
    figures.signals = signals_->counts().since(before);
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

}  // namespace orvik::bench
