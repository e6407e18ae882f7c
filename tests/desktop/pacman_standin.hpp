#pragma once

// A stand-in for the daemon's package object, for the desktop's tests: it owns the daemon's bus
// name on a private system bus, answers GetAvailableUpdates and InstallUpdates as the test says,
// and emits the progress and outcome signals on command.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/pacman_records.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"

namespace orvik::testing {

class PacmanStandIn {
public:
    struct DBusFailure {
        std::string name;
        std::string text;
    };

    // Connects to `bus`, registers the object and takes the daemon's name. `deadline` bounds
    // the waits of wait_for_listings and wait_for_installs.
    explicit PacmanStandIn(const PrivateBus& bus,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20));
    ~PacmanStandIn();

    PacmanStandIn(const PacmanStandIn&) = delete;
    PacmanStandIn& operator=(const PacmanStandIn&) = delete;

    // What the next listings get.
    void answer_listing(std::vector<UpdatablePackage> packages);
    void fail_listing(std::string name, std::string text);
    // Keeps the next listing call unanswered until release_listing().
    void hold_listing();
    void release_listing();
    // Waits until `n` listing (install) calls have arrived in all; false at the deadline.
    [[nodiscard]] bool wait_for_listings(std::size_t n) const;
    [[nodiscard]] bool wait_for_installs(std::size_t n) const;
    // How many listing (install) calls have arrived so far.
    [[nodiscard]] std::size_t listings() const { return listings_.all().size(); }
    [[nodiscard]] std::size_t installs() const { return installs_.all().size(); }

    void emit_download(const DownloadProgress& record);
    void emit_update(const UpdateProgress& record);
    void emit_finished();
    void emit_failure();
    // A Download body of another shape: total as an unsigned 64-bit integer.
    void emit_malformed_download(const std::string& filename);
    // An Update body of another shape: a fifth field.
    void emit_malformed_update(const std::string& package);

private:
    using Listing = std::variant<std::vector<UpdatablePackage>, DBusFailure>;

    [[nodiscard]] sdbus::Signal new_signal(const char* member) const;
    void send(sdbus::Signal& signal);
    void send_empty(const char* member);
    void answer(sdbus::MethodCall& call, const Listing& listing);
    void on_listing(sdbus::MethodCall call);
    void on_install(sdbus::MethodCall call);

    std::chrono::milliseconds deadline_;
    std::mutex mutex_;
    Listing listing_;
    bool hold_listing_ = false;
    std::unique_ptr<sdbus::MethodCall> held_;
    Recorder<int> listings_;
    Recorder<int> installs_;
    std::unique_ptr<dbus::BusConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::testing
