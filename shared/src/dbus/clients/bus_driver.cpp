/*
 * Asks the bus driver which Unix user opened the connection with a given unique name. Each call
 * makes a short-lived proxy to the bus itself and blocks the calling thread until the bus answers
 * or the time limit passes. Any sdbus error becomes a "dbus" failure carrying the bus's own
 * message.
 */
#include "dbus/clients/bus_driver.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.DBus";
constexpr const char* kPath = "/org/freedesktop/DBus";
constexpr const char* kInterface = "org.freedesktop.DBus";
// The bus answers from its own tables at once; this only bounds a bus that has stopped working.
constexpr auto kTimeLimit = std::chrono::seconds(25);

}  // namespace

Result<uid_t> connection_unix_user(sdbus::IConnection& connection, const std::string& bus_name) {
    try {
        const auto proxy =
            sdbus::createProxy(connection, sdbus::ServiceName{kService}, sdbus::ObjectPath{kPath});
        // The bus sends the user id as a 32-bit unsigned integer, so it is read into that type
        // first and only then cast to uid_t.
        std::uint32_t uid = 0;
        proxy->callMethod("GetConnectionUnixUser")
            .onInterface(kInterface)
            .withTimeout(kTimeLimit)
            .withArguments(bus_name)
            .storeResultsTo(uid);
        return static_cast<uid_t>(uid);
    } catch (const sdbus::Error& e) {
        return fail("dbus",
                    "could not ask the bus for the user of " + bus_name + ": " + e.getMessage());
    }
}

}  // namespace orvik::dbus
