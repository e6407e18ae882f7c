#pragma once

// systemd's manager on the system bus, reached through a connection of its own that lives as long
// as this object.

#include <sdbus-c++/IProxy.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "dbus/bus/bus_connection.hpp"

namespace orvik::dbus {

class SystemdManager {
public:
    // Opens a new system-bus connection and a proxy of the manager on it.
    static Result<SystemdManager> connect();

    // Queues a restart of `unit` and waits until systemd has accepted the job; the job itself is
    // not awaited. When systemd has not answered within `time_limit`, the restart fails with an
    // error that says so. `stop` gives up the wait.
    asio::awaitable<Result<void>> restart_unit(const std::string& unit, const std::string& mode,
                                               std::chrono::milliseconds time_limit,
                                               std::stop_token stop);

    SystemdManager(SystemdManager&&) noexcept = default;
    ~SystemdManager();

private:
    SystemdManager() = default;

    // Released in reverse: the proxy, then the connection with its loop.
    std::unique_ptr<BusConnection> bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Restarts `unit` with `mode` through a manager connected for this one call (see
// SystemdManager::restart_unit).
asio::awaitable<Result<void>> restart_unit(std::string unit, std::string mode,
                                           std::chrono::milliseconds time_limit,
                                           std::stop_token stop);

}  // namespace orvik::dbus
