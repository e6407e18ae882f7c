#include "dbus/systemd.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/async_call.hpp"
#include "dbus/connection.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";

}  // namespace

Result<SystemdManager> SystemdManager::connect() {
    auto connection = system_bus_connection();
    if (!connection) {
        return fail(std::move(connection.error()));
    }
    SystemdManager manager;
    manager.bus_ = std::make_unique<BusConnection>(std::move(*connection));
    try {
        manager.proxy_ = sdbus::createProxy(manager.bus_->get(), sdbus::ServiceName{kService},
                                            sdbus::ObjectPath{kPath});
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
    manager.bus_->start();
    return manager;
}

SystemdManager::~SystemdManager() {
    // Stop the loop before the proxy goes, so no reply is delivered to a proxy being destroyed.
    if (bus_) {
        bus_->stop();
    }
}

asio::awaitable<Result<void>> SystemdManager::restart_unit(const std::string& unit,
                                                           const std::string& mode,
                                                           std::stop_token stop) {
    sdbus::MethodCall call;
    try {
        call = proxy_->createMethodCall(sdbus::InterfaceName{kInterface},
                                        sdbus::MethodName{"RestartUnit"});
        call << unit << mode;
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    auto reply = co_await call_method(*proxy_, call, kNoTimeout, std::move(stop));
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    co_return Result<void>{};
}

}  // namespace orvik::dbus
