#pragma once

// orvikd's start-up: the system-bus connection, the two service objects and the well-known name.

#include <sdbus-c++/IConnection.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "alpm/paths.hpp"
#include "core/error.hpp"
#include "dbus/bus_connection.hpp"
#include "dbus/pacman.hpp"
#include "dbus/service_name.hpp"
#include "dbus/wireguard.hpp"
#include "wireguard/update.hpp"

namespace orvik {
class Runtime;
}

namespace orvikd {

inline constexpr const char* kServiceName = orvik::dbus::kOrvikServiceName;
// Allow replacement (1), replace an existing owner (2), do not queue (4).
inline constexpr std::uint32_t kNameFlags = 7;

// Where the service objects keep their files. The shipped daemon uses the defaults.
struct ServicePaths {
    orvik::wireguard::Paths wireguard;
    orvik::alpm::Paths alpm;
};

// The daemon's presence on the bus: the connection, the objects on it and the name they answer
// under. Everything is released when it is destroyed.
class BusService {
public:
    // Connects to the bus at `address`, registers both objects and then takes the well-known
    // name, so that whoever sees the name can call either object at once.
    static orvik::Result<std::unique_ptr<BusService>> start(orvik::Runtime& runtime,
                                                            const std::string& address,
                                                            const ServicePaths& paths);

    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    BusService() = default;

    std::shared_ptr<orvik::dbus::BusConnection> bus_;
    std::shared_ptr<orvik::dbus::WireguardService> wireguard_;
    std::shared_ptr<orvik::dbus::PacmanService> pacman_;
};

// Runs the daemon: logs, connects, serves. Returns only when the start-up fails.
asio::awaitable<orvik::Result<void>> run(orvik::Runtime& runtime);

}  // namespace orvikd
