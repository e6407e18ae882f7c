#pragma once

// The daemon's object /cloud/kelvane/orvik/Wireguard (interface cloud.kelvane.orvik.Wireguard)
// and the D-Bus form of OrvikConfiguration, the structure "(ss)" of host and token.

#include <sdbus-c++/IObject.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/orvik_configuration.hpp"
#include "dbus/bus_connection.hpp"
#include "wireguard/update.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

inline constexpr const char* kWireguardPath = "/cloud/kelvane/orvik/Wireguard";
inline constexpr const char* kWireguardInterface = "cloud.kelvane.orvik.Wireguard";
inline constexpr const char* kUpdateWireguardAction = "cloud.kelvane.orvik.update-wireguard";

// Writes `config` as one "(ss)" structure: host, then token.
void write_orvik_configuration(sdbus::Message& message, const OrvikConfiguration& config);

// Each call runs in a task that shares ownership of the service (and through it of the
// connection), so a call that is still running when the service is released finishes safely.
class WireguardService : public std::enable_shared_from_this<WireguardService> {
public:
    // Puts the object on `connection`; it answers calls while the connection's event loop runs.
    static std::shared_ptr<WireguardService> create(Runtime& runtime,
                                                    std::shared_ptr<BusConnection> bus,
                                                    wireguard::Paths paths);

private:
    WireguardService(Runtime& runtime, std::shared_ptr<BusConnection> bus, wireguard::Paths paths);

    static asio::awaitable<void> update_wireguard_method(std::shared_ptr<WireguardService> self,
                                                         sdbus::MethodCall incoming);

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    wireguard::Updater updater_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::dbus
