#include "dbus/clients/bus_driver.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/bus_connection.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.DBus";
constexpr const char* kPath = "/org/freedesktop/DBus";
constexpr const char* kInterface = "org.freedesktop.DBus";
// The bus answers from its own tables at once; this only bounds a bus that has stopped working.
constexpr auto kTimeLimit = std::chrono::seconds(25);

}  // namespace

asio::awaitable<Result<uid_t>> connection_unix_user(BusConnection& bus, const std::string& bus_name,
                                                    std::stop_token stop) {
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::MethodCall call;
    try {
        proxy =
            sdbus::createProxy(bus.get(), sdbus::ServiceName{kService}, sdbus::ObjectPath{kPath});
        call = proxy->createMethodCall(sdbus::InterfaceName{kInterface},
                                       sdbus::MethodName{"GetConnectionUnixUser"});
        call << bus_name;
    } catch (const sdbus::Error& e) {
        co_return fail("dbus",
                       "could not ask the bus for the user of " + bus_name + ": " + e.getMessage());
    }
    const auto timeout = static_cast<std::uint64_t>(std::chrono::microseconds(kTimeLimit).count());
    auto reply = co_await call_method(*proxy, call, timeout, std::move(stop));
    if (!reply) {
        co_return fail("dbus", "could not ask the bus for the user of " + bus_name + ": " +
                                   reply.error().text());
    }
    std::uint32_t uid = 0;
    try {
        *reply >> uid;
    } catch (const sdbus::Error& e) {
        co_return fail("dbus", "the bus gave an answer that cannot be read: " + e.getMessage());
    }
    co_return static_cast<uid_t>(uid);
}

}  // namespace orvik::dbus
