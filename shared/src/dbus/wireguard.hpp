#pragma once

// The daemon's object /cloud/kelvane/orvik/Wireguard (interface cloud.kelvane.orvik.Wireguard)
// and the D-Bus form of OrvikConfiguration, the structure "(ss)" of host and token.

#include <asio/awaitable.hpp>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IObject.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <memory>
#include <string>

#include "core/orvik_configuration.hpp"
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

class WireguardService {
public:
    // Puts the object on `connection`; it answers calls until it is destroyed.
    WireguardService(Runtime& runtime, sdbus::IConnection& connection, wireguard::Paths paths);

private:
    asio::awaitable<void> update_wireguard_method(sdbus::MethodCall call);

    Runtime& runtime_;
    sdbus::IConnection& connection_;
    wireguard::Updater updater_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::dbus
