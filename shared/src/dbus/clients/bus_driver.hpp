#pragma once

// Asks the bus itself (org.freedesktop.DBus) about a connection on it.

#include <sdbus-c++/IConnection.h>
#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace orvik::dbus {

// The user id of the process that opened the connection with the unique name `bus_name`, as the
// bus learned it when the connection was made (GetConnectionUnixUser), asked on `connection` and
// waited for on the calling thread. The bus answers such calls itself, at once. A unique name is
// never given to another connection, so the answer holds for as long as the name exists.
Result<uid_t> connection_unix_user(sdbus::IConnection& connection, const std::string& bus_name);

}  // namespace orvik::dbus
