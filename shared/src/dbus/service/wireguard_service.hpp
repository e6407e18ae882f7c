#pragma once

// The daemon's object /cloud/kelvane/orvik/Wireguard (interface cloud.kelvane.orvik.Wireguard).

#include <sdbus-c++/IObject.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/orvik_configuration.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/service/authorizer.hpp"
#include "dbus/service/service_stop.hpp"
#include "wireguard/server_origin.hpp"
#include "wireguard/update.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

// A renewal from the members' server the daemon was built for.
inline constexpr const char* kUpdateWireguardAction = "cloud.kelvane.orvik.update-wireguard";
// A renewal from any other server: it could point the machine's VPN anywhere.
inline constexpr const char* kUpdateWireguardOtherServerAction =
    "cloud.kelvane.orvik.update-wireguard-other-server";

// Each call runs in a task that shares ownership of the service (and through it of the
// connection), so a call that is still running when the service is released finishes safely.
class WireguardService : public std::enable_shared_from_this<WireguardService> {
public:
    // Puts the object on `connection`; it answers calls while the connection's event loop runs,
    // and refuses new ones once `stop.calls` is requested. `authorizer` asks polkit for the
    // connection's calls: for kUpdateWireguardAction when the renewal's host is the base URL
    // `members_server` (the members' server's; see wireguard::is_base_url), else
    // kUpdateWireguardOtherServerAction. A host that is not an absolute http or https URL fails
    // with the download's "builder error" before polkit is asked.
    static std::shared_ptr<WireguardService> create(Runtime& runtime,
                                                    std::shared_ptr<BusConnection> bus,
                                                    std::shared_ptr<Authorizer> authorizer,
                                                    wireguard::Paths paths,
                                                    const std::string& members_server,
                                                    ServiceStop stop = {});

private:
    WireguardService(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                     std::shared_ptr<Authorizer> authorizer, wireguard::Paths paths,
                     const std::string& members_server, ServiceStop stop);

    // A renewal as it was taken off the bus: its place in the order of arrival and the polkit
    // action its host asks for.
    struct Renewal {
        std::uint64_t number = 0;
        const char* action = nullptr;
    };

    // The polkit action that a renewal from `host` asks.
    [[nodiscard]] const char* action_for(std::string_view host) const;

    // Runs on the connection's event loop as the call is taken off the bus, so the renewals are
    // numbered in the order they came, before anything runs concurrently: reads the argument and
    // answers at once a body that cannot be read, a text longer than
    // kMaxOrvikConfigurationText or a host that names no server, before the call takes a place
    // at polkit. Nothing when the call has been answered.
    std::optional<Renewal> take_renewal(sdbus::MethodCall& call);

    static asio::awaitable<void> update_wireguard_method(std::shared_ptr<WireguardService> self,
                                                         sdbus::MethodCall incoming,
                                                         Renewal renewal,
                                                         Authorizer::Ticket ticket);

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<Authorizer> authorizer_;
    // Nothing when the members' server's base URL cannot be read: every renewal then asks the
    // other server's action.
    std::optional<wireguard::BaseUrl> members_;
    ServiceStop stop_;
    wireguard::Updater updater_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::dbus
