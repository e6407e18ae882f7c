#pragma once

#include <sdbus-c++/IConnection.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace sdbus {
class Error;
}

namespace orvik::dbus {

class BusConnection;

// The error value of a D-Bus library failure: kind "dbus", text "<error name>: <message>".
Error from_sdbus(const sdbus::Error& error);

// Opens a new connection to the system bus at system_bus_address(): connects, authenticates and
// says Hello. An address that cannot be parsed fails before any connection is tried.
Result<std::unique_ptr<sdbus::IConnection>> system_bus_connection();

// Opens a new connection to the system bus, as system_bus_connection(), and starts serving it on
// its own event loop. Every caller gets a connection of its own; it closes when the last share of
// it is released.
Result<std::shared_ptr<BusConnection>> open_system_bus();

// Opens a new connection to the bus at `address`.
Result<std::unique_ptr<sdbus::IConnection>> bus_connection(const std::string& address);

}  // namespace orvik::dbus
