#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::dbus {

inline constexpr std::string_view kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set, else the default socket.
std::string system_bus_address();

// Checks the syntax of a D-Bus server address list ("unix:path=/run/bus;tcp:host=x,port=1"):
// each entry is a transport name, ":" and comma-separated key=value pairs whose values hold only
// the characters that need no escaping or %-escapes.
Result<void> validate_bus_address(std::string_view address);

}  // namespace orvik::dbus
