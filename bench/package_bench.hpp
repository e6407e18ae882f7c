#pragma once

// The daemon's two package calls against the pacman command doing the same work, on one
// generated repository served over local HTTP and one throwaway root.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "runtime/runtime.hpp"
#include "signal_counter.hpp"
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
    // What a subscribed client received from the daemon during the counted rounds.
    SignalCounts signals;

    [[nodiscard]] double ratio() const {
        const double peer = pacman.median();
        return peer > 0.0 ? daemon.median() / peer : 0.0;
    }
};

class PackageBench {
public:
    // The name of the keyring package that the daemon reinstalls before every upgrade.
    static constexpr const char* kKeyring = "archlinux-keyring";
    // Both sides download the same way: the daemon's libalpm handles use four parallel
    // downloads, and pacman is configured alike.
    static constexpr int kParallelDownloads = 4;

    // Builds `packages` packages at 1.0-1 into the root and their 1.1-1 updates into repository
    // "core" (both with the keyring), and starts the daemon's bus service on a private bus.
    explicit PackageBench(std::size_t packages);
    ~PackageBench();

    PackageBench(const PackageBench&) = delete;
    PackageBench& operator=(const PackageBench&) = delete;

    [[nodiscard]] double setup_seconds() const { return setup_seconds_; }
    [[nodiscard]] std::string server_url() const;

    // GetAvailableUpdates (call to reply) against `pacman -Sy` then `pacman -Qu`, each round
    // without sync databases, so that both download them.
    Comparison listing(std::size_t rounds);

    // InstallUpdates (call to Finished) against `pacman -Syu --noconfirm`, each round from a fresh
    // copy of the old root with an empty package cache.
    Comparison installation(std::size_t rounds);

private:
    double daemon_listing();
    double pacman_listing();
    double daemon_installation();
    double pacman_installation();

    void clear_sync_databases() const;
    void restore_root() const;
    void check_upgraded(const std::string& who) const;

    std::size_t packages_;
    double setup_seconds_ = 0.0;
    testing::PrivateBus bus_{testing::PrivateBus::Kind::system};
    testing::PolkitStandIn polkit_{bus_.address()};
    testing::PacmanRoot root_;
    testing::PackageRepository repo_;
    std::filesystem::path scratch_;
    std::filesystem::path pristine_;
    orvikd::ServicePaths paths_;
    Runtime runtime_;
    std::unique_ptr<orvikd::BusService> service_;
    std::unique_ptr<SignalCounter> signals_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace orvik::bench
