#include "daemon.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/bus_address.hpp"
#include "dbus/connection.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvikd {
namespace {

constexpr std::string_view kTarget = "orvikd";

// RequestName's answer when the caller became the primary owner.
constexpr std::uint32_t kPrimaryOwner = 1;

// Asks the bus itself, since IConnection::requestName asks with no flags.
orvik::Result<void> request_name(sdbus::IConnection& connection) {
    try {
        auto bus = sdbus::createProxy(connection, sdbus::ServiceName{"org.freedesktop.DBus"},
                                      sdbus::ObjectPath{"/org/freedesktop/DBus"});
        auto call = bus->createMethodCall(sdbus::InterfaceName{"org.freedesktop.DBus"},
                                          sdbus::MethodName{"RequestName"});
        call << std::string(kServiceName) << kNameFlags;
        auto reply = bus->callMethod(call);
        std::uint32_t answer = 0;
        reply >> answer;
        if (answer != kPrimaryOwner) {
            return orvik::fail("dbus", fmt::format("the name {} is owned by another client that "
                                                   "does not allow replacement (answer {})",
                                                   kServiceName, answer));
        }
    } catch (const sdbus::Error& e) {
        return orvik::fail(orvik::dbus::from_sdbus(e));
    }
    return {};
}

orvik::Error as_io_error(orvik::Error bus_error) {
    return orvik::Error("io::other", std::move(bus_error));
}

}  // namespace

orvik::Result<std::unique_ptr<BusService>> BusService::start(orvik::Runtime& runtime,
                                                             const std::string& address,
                                                             const ServicePaths& paths) {
    std::unique_ptr<BusService> service(new BusService());
    auto connection = orvik::dbus::bus_connection(address);
    if (!connection) {
        return orvik::fail(std::move(connection.error()));
    }
    service->bus_ = std::make_shared<orvik::dbus::BusConnection>(std::move(*connection));
    try {
        service->wireguard_ =
            orvik::dbus::WireguardService::create(runtime, service->bus_, paths.wireguard);
        service->pacman_ = orvik::dbus::PacmanService::create(runtime, service->bus_, paths.alpm);
    } catch (const sdbus::Error& e) {
        return orvik::fail(orvik::dbus::from_sdbus(e));
    }
    if (auto named = request_name(service->bus_->get()); !named) {
        return orvik::fail(std::move(named.error()));
    }
    service->bus_->start();
    return service;
}

BusService::~BusService() {
    // No new calls from here on; calls still running keep the objects and the connection alive
    // until they end.
    if (bus_) {
        bus_->stop();
    }
}

asio::awaitable<orvik::Result<void>> run(orvik::Runtime& runtime) {
    orvik::log::init_from_env();
    orvik::log::info(kTarget, "Starting orvikd");

    const std::string address = orvik::dbus::system_bus_address();
    if (auto valid = orvik::dbus::validate_bus_address(address); !valid) {
        co_return orvik::fail(as_io_error(std::move(valid.error())));
    }
    auto service = BusService::start(runtime, address, ServicePaths{});
    if (!service) {
        orvik::log::error(kTarget, "Failed to start orvikd: {}", service.error().debug());
        co_return orvik::fail(as_io_error(std::move(service.error())));
    }
    orvik::log::info(kTarget, "Listening for D-Bus requests...");

    // Serve until the process is stopped.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    for (;;) {
        co_await forever.async_wait(asio::use_awaitable);
    }
}

}  // namespace orvikd
