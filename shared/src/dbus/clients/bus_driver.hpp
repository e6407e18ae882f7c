#pragma once

// Asks the bus itself (org.freedesktop.DBus) about a connection on it.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace orvik::dbus {

class BusConnection;

// The user id of the process that opened the connection with the unique name `bus_name`, as the
// bus learned it when the connection was made (GetConnectionUnixUser). A unique name is never
// given to another connection, so the answer holds for as long as the name exists.
asio::awaitable<Result<uid_t>> connection_unix_user(BusConnection& bus, const std::string& bus_name,
                                                    std::stop_token stop);

}  // namespace orvik::dbus
