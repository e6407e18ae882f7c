#include "dbus/clients/wireguard_proxy.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/orvikkit/wire_records.hpp"

namespace orvik::dbus {

Result<WireguardProxy> WireguardProxy::create(std::shared_ptr<BusConnection> bus,
                                              std::stop_token stop) {
    try {
        auto proxy = sdbus::createProxy(bus->get(), sdbus::ServiceName{kOrvikServiceName},
                                        sdbus::ObjectPath{kWireguardPath});
        return WireguardProxy(std::move(bus), std::move(stop), std::move(proxy));
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
}

WireguardProxy::WireguardProxy(std::shared_ptr<BusConnection> bus, std::stop_token stop,
                               std::unique_ptr<sdbus::IProxy> proxy)
    : bus_(std::move(bus)), stop_(std::move(stop)), proxy_(std::move(proxy)) {}

asio::awaitable<Result<void>> WireguardProxy::update_wireguard(OrvikConfiguration orvik_config) {
    sdbus::MethodCall call;
    try {
        call = proxy_->createMethodCall(sdbus::InterfaceName{kWireguardInterface},
                                        sdbus::MethodName{"UpdateWireguard"});
        write(call, orvik_config);
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    std::stop_token stop = stop_;
    auto reply = co_await call_method(*proxy_, call, kNoTimeout, std::move(stop));
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    co_return expect_empty_reply(*reply);
}

}  // namespace orvik::dbus
