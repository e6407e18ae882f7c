#include "dbus/service/wireguard_service.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/bus/method_call.hpp"
#include "dbus/clients/systemd.hpp"
#include "http/client.hpp"
#include "log/log.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus::wireguard";

}  // namespace

std::shared_ptr<WireguardService> WireguardService::create(
    Runtime& runtime, std::shared_ptr<BusConnection> bus, std::shared_ptr<Authorizer> authorizer,
    wireguard::Paths paths, const std::string& members_server, ServiceStop stop) {
    return std::shared_ptr<WireguardService>(
        new WireguardService(runtime, std::move(bus), std::move(authorizer), std::move(paths),
                             members_server, std::move(stop)));
}

WireguardService::WireguardService(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                                   std::shared_ptr<Authorizer> authorizer, wireguard::Paths paths,
                                   const std::string& members_server, ServiceStop stop)
    : runtime_(runtime),
      bus_(std::move(bus)),
      authorizer_(std::move(authorizer)),
      stop_(std::move(stop)),
      updater_(runtime, std::move(paths), restart_unit),
      object_(sdbus::createObject(bus_->get(), sdbus::ObjectPath{kWireguardPath})) {
    const auto update = [this](sdbus::MethodCall call) {
        if (stop_.calls.stop_requested()) {
            return refuse_call(shared_from_this(), std::move(call));
        }
        return update_wireguard_method(shared_from_this(), std::move(call));
    };
    object_
        ->addVTable(register_method(runtime_, {"UpdateWireguard", "(ss)", {"orvik_config"}, "", {}},
                                    update))
        .forInterface(sdbus::InterfaceName{kWireguardInterface});
    if (auto base = wireguard::read_base_url(members_server)) {
        members_ = std::move(*base);
    } else {
        log::warn(kTarget,
                  "The members' server {} is not an http or https URL ({}); every WireGuard "
                  "renewal asks for {}",
                  members_server, base.error().text(), kUpdateWireguardOtherServerAction);
    }
}

const char* WireguardService::action_for(const std::string& host) const {
    return members_ && wireguard::is_base_url(host, *members_) ? kUpdateWireguardAction
                                                               : kUpdateWireguardOtherServerAction;
}

asio::awaitable<void> WireguardService::update_wireguard_method(
    std::shared_ptr<WireguardService> self, sdbus::MethodCall incoming) {
    // A local, so that the message is released before `self` and with it the connection.
    sdbus::MethodCall call = std::move(incoming);
    try {
        OrvikConfiguration config;
        try {
            sdbus::Struct<std::string, std::string> body;
            call >> body;
            config = {std::get<0>(body), std::get<1>(body)};
        } catch (const sdbus::Error& e) {
            reply_error(call, e.getName(), e.getMessage());
            co_return;
        }
        // Renewals are written in the order they arrived, whatever polkit and the servers take.
        const std::uint64_t number = self->updater_.arrived();
        // A host that names no server could only fail the download: it fails here, before
        // polkit is asked (which would want an administrator for it), with the download's text.
        if (auto origin = wireguard::url_origin(config.host); !origin) {
            const Error failed("wireguard", http::builder_error(origin.error().text()));
            log::error(kTarget, "Failed to update Wireguard config: {}", failed.debug());
            reply_error(call, kFailed, failed.text());
            co_return;
        }
        const std::string action = self->action_for(config.host);
        if (!co_await authorize(*self->authorizer_, call, action)) {
            co_return;
        }
        auto updated = co_await self->updater_.update_wireguard(config, number);
        if (!updated) {
            log::error(kTarget, "Failed to update Wireguard config: {}", updated.error().debug());
            reply_error(call, kFailed, updated.error().text());
            co_return;
        }
        reply_empty(call);
    } catch (const std::exception& e) {
        reply_unexpected(call, e);
    }
}

}  // namespace orvik::dbus
