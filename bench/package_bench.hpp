#pragma once

// The daemon's two package calls against the pacman command doing the same work, on one
// generated repository served over local HTTP and one throwaway root.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon.hpp"
#include "runtime/runtime.hpp"
#include "signal_counter.hpp"
#include "support/http_server.hpp"
#include "support/package_repo.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "timing.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace orvik::bench {

struct Comparison {
    Samples daemon;
    Samples pacman;
    // Installation only: pacman taking the daemon's steps (see PackageBench::installation).
    Samples pacman_same_steps;
    // What a subscribed client received from the daemon during the counted rounds.
    SignalCounts signals;
    // Progress records the daemon's forwarding discarded during the counted rounds.
    std::size_t discarded = 0;

    [[nodiscard]] double ratio() const {
        const double peer = pacman.median();
        return peer > 0.0 ? daemon.median() / peer : 0.0;
    }
};

// A directory below the system's temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class PackageBench {
public:
    // The keyring package that the daemon reinstalls before every upgrade.
    static constexpr const char* kKeyring = "archlinux-keyring";
    // Both sides download alike: the daemon's libalpm handles use four parallel downloads, and
    // pacman is configured with as many.
    static constexpr int kParallelDownloads = 4;

    // Builds `packages` packages at 1.0-1 and installs them into the root with pacman, builds
    // their 1.1-1 updates into repository "core" (both with the keyring) and serves it, then
    // starts the daemon's bus service on a private bus. Each package carries `padding_bytes`
    // incompressible bytes besides its version file.
    explicit PackageBench(std::size_t packages, std::size_t padding_bytes = 0);
    ~PackageBench();

    PackageBench(const PackageBench&) = delete;
    PackageBench& operator=(const PackageBench&) = delete;

    [[nodiscard]] double setup_seconds() const { return setup_seconds_; }
    [[nodiscard]] std::string server_url() const;

    // GetAvailableUpdates (call to reply) against `pacman -Sy` then `pacman -Qu`, each round
    // without sync databases, so that both download them.
    Comparison listing(std::size_t rounds);

    // InstallUpdates (call to Finished) against `pacman -Syu --noconfirm`, each round from a fresh
    // copy of the old root with an empty package cache. For reference, also pacman taking the
    // daemon's steps: a forced refresh, another one with the keyring reinstalled, then the upgrade.
    Comparison installation(std::size_t rounds);

    // InstallUpdates (call to Finished) against pacman taking the same steps (a forced refresh,
    // another one with the keyring reinstalled, then the upgrade), the two side by side: each
    // round runs both, the one that goes first changing every round.
    Comparison installation_same_steps(std::size_t rounds);

private:
    void build_repository();
    void install_old_versions();
    void start_daemon();

    double daemon_listing();
    double pacman_listing();
    double daemon_installation();
    double pacman_installation();
    double pacman_installation_same_steps();

    void clear_sync_databases() const;
    void restore_root() const;
    void check_upgraded(const std::string& who) const;

    std::size_t packages_;
    std::size_t padding_bytes_;
    double setup_seconds_ = 0.0;
    ScratchDir scratch_;
    std::filesystem::path pristine_;
    testing::PacmanRoot root_;
    testing::HttpServer server_;
    std::unique_ptr<testing::PrivateBus> bus_;
    std::unique_ptr<testing::PolkitStandIn> polkit_;
    orvikd::ServicePaths paths_;
    Runtime runtime_;
    std::unique_ptr<orvikd::BusService> service_;
    std::unique_ptr<SignalCounter> signals_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace orvik::bench
