#include "dbus/service/wireguard_service.hpp"

#include <fmt/format.h>
#include <sdbus-c++/Error.h>

#include <utility>

#include "dbus/bus/method_call.hpp"
#include "dbus/clients/systemd.hpp"
#include "dbus/orvikkit/wire_records.hpp"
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
    const auto update = [this](sdbus::MethodCall call) -> asio::awaitable<void> {
        if (stop_.calls.stop_requested()) {
            return refuse_call(shared_from_this(), std::move(call));
        }
        auto renewal = take_renewal(call);
        if (!renewal) {
            return answered_call();
        }
        auto ticket = admit(*authorizer_, call);
        if (!ticket) {
            return answered_call();
        }
        return update_wireguard_method(shared_from_this(), std::move(call), std::move(*renewal),
                                       std::move(*ticket));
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

const char* WireguardService::action_for(std::string_view host) const {
    return members_ && wireguard::is_base_url(host, *members_) ? kUpdateWireguardAction
                                                               : kUpdateWireguardOtherServerAction;
}

namespace {

// The argument of an UpdateWireguard call, read from the start of its body.
OrvikConfiguration read_orvik_configuration(sdbus::MethodCall& call) {
    call.rewind(true);
    sdbus::Struct<std::string, std::string> body;
    call >> body;
    return {std::move(std::get<0>(body)), std::move(std::get<1>(body))};
}

}  // namespace

std::optional<WireguardService::Renewal> WireguardService::take_renewal(sdbus::MethodCall& call) {
    try {
        // Read in place: the call's message holds the texts until its task ends, and a text
        // that is too long is never copied.
        char* host_text = nullptr;
        char* token_text = nullptr;
        try {
            call.enterStruct("ss");
            call >> host_text >> token_text;
            call.exitStruct();
        } catch (const sdbus::Error& e) {
            reply_error(call, e.getName(), e.getMessage());
            return std::nullopt;
        }
        const std::string_view host = host_text;
        for (const auto& [name, text] :
             {std::pair{"host", host}, std::pair{"token", std::string_view(token_text)}}) {
            if (text.size() > kMaxOrvikConfigurationText) {
                reply_error(call, kInvalidArgs,
                            fmt::format("the {} of orvik_config is longer than {} bytes", name,
                                        kMaxOrvikConfigurationText));
                return std::nullopt;
            }
        }
        // Renewals are written in the order they arrived, whatever polkit and the servers take.
        const std::uint64_t number = updater_.arrived();
        // A host that names no server could only fail the download: it fails here, before
        // polkit is asked (which would want an administrator for it), with the download's text.
        if (auto origin = wireguard::url_origin(host); !origin) {
            const Error failed("wireguard", http::builder_error(origin.error().text()));
            log::error(kTarget, "Failed to update Wireguard config: {}", failed.debug());
            reply_error(call, kFailed, failed.text());
            return std::nullopt;
        }
        return Renewal{.number = number, .action = action_for(host)};
    } catch (const std::exception& e) {
        reply_unexpected(call, e);
        return std::nullopt;
    }
}

asio::awaitable<void> WireguardService::update_wireguard_method(
    std::shared_ptr<WireguardService> self, sdbus::MethodCall incoming, Renewal renewal,
    Authorizer::Ticket ticket) {
    // A local, so that the message is released before `self` and with it the connection.
    sdbus::MethodCall call = std::move(incoming);
    try {
        if (!co_await authorize(*self->authorizer_, call, std::move(ticket), renewal.action)) {
            co_return;
        }
        // Read only now: a call that waits for its turn holds no more than its message.
        const OrvikConfiguration config = read_orvik_configuration(call);
        auto updated = co_await self->updater_.update_wireguard(config, renewal.number);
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
