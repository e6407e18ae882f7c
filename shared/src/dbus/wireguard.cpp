#include "dbus/wireguard.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/method_call.hpp"
#include "log/log.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus::wireguard";

}  // namespace

void write_orvik_configuration(sdbus::Message& message, const OrvikConfiguration& config) {
    message << sdbus::Struct<std::string, std::string>(config.host, config.token);
}

std::shared_ptr<WireguardService> WireguardService::create(Runtime& runtime,
                                                           std::shared_ptr<BusConnection> bus,
                                                           wireguard::Paths paths) {
    return std::shared_ptr<WireguardService>(
        new WireguardService(runtime, std::move(bus), std::move(paths)));
}

WireguardService::WireguardService(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                                   wireguard::Paths paths)
    : runtime_(runtime),
      bus_(std::move(bus)),
      updater_(runtime, std::move(paths)),
      object_(sdbus::createObject(bus_->get(), sdbus::ObjectPath{kWireguardPath})) {
    const auto update = [this](sdbus::MethodCall call) {
        return update_wireguard_method(shared_from_this(), std::move(call));
    };
    object_
        ->addVTable(register_method(runtime_, {"UpdateWireguard", "(ss)", {"orvik_config"}, "", {}},
                                    update))
        .forInterface(sdbus::InterfaceName{kWireguardInterface});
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
        const std::string action = kUpdateWireguardAction;
        if (!co_await authorize(self->runtime_, *self->bus_, call, action)) {
            co_return;
        }
        auto updated = co_await self->updater_.update_wireguard(config);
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
