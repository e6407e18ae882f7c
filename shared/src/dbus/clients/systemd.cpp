#include "dbus/clients/systemd.hpp"

#include <fmt/format.h>
#include <sdbus-c++/Error.h>

#include <cstdint>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/connection.hpp"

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
                                                           std::chrono::milliseconds time_limit,
                                                           std::stop_token stop) {
    sdbus::MethodCall call;
    try {
        call = proxy_->createMethodCall(sdbus::InterfaceName{kInterface},
                                        sdbus::MethodName{"RestartUnit"});
        call << unit << mode;
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto timeout = static_cast<std::uint64_t>(std::chrono::microseconds(time_limit).count());
    auto reply = co_await call_method(*proxy_, call, timeout, std::move(stop));
    if (!reply) {
        // sd-bus ends a call that is not answered in time with a generic "no reply"; say which.
        if (std::chrono::steady_clock::now() - started >= time_limit) {
            co_return fail(
                Error("dbus",
                      fmt::format("systemd did not answer the restart of {} within {:g} "
                                  "seconds",
                                  unit, std::chrono::duration<double>(time_limit).count()),
                      std::move(reply.error())));
        }
        co_return fail(std::move(reply.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> restart_unit(std::string unit, std::string mode,
                                           std::chrono::milliseconds time_limit,
                                           std::stop_token stop) {
    auto systemd = SystemdManager::connect();
    if (!systemd) {
        co_return fail(std::move(systemd.error()));
    }
    co_return co_await systemd->restart_unit(unit, mode, time_limit, std::move(stop));
}

}  // namespace orvik::dbus
