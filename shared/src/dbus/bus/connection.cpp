#include "dbus/bus/connection.hpp"

#include <fmt/format.h>
#include <sdbus-c++/Error.h>

#include <system_error>

#include "dbus/bus/bus_address.hpp"
#include "dbus/bus/bus_connection.hpp"

namespace orvik::dbus {

Error from_sdbus(const sdbus::Error& error) {
    return Error("dbus", fmt::format("{}: {}", error.getName(), error.getMessage()));
}

Result<std::unique_ptr<sdbus::IConnection>> bus_connection(const std::string& address) {
    if (auto valid = validate_bus_address(address); !valid) {
        return fail(std::move(valid.error()));
    }
    try {
        // Despite its name, this opens a plain bus client connection at the given address.
        return sdbus::createSessionBusConnectionWithAddress(address);
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
}

Result<std::unique_ptr<sdbus::IConnection>> system_bus_connection() {
    return bus_connection(system_bus_address());
}

Result<std::shared_ptr<BusConnection>> open_system_bus() {
    auto connection = system_bus_connection();
    if (!connection) {
        return fail(std::move(connection.error()));
    }
    auto bus = std::make_shared<BusConnection>(std::move(*connection));
    try {
        bus->start();
    } catch (const std::system_error& e) {
        return fail("io", fmt::format("cannot serve the bus connection: {}", e.what()));
    }
    return bus;
}

}  // namespace orvik::dbus
