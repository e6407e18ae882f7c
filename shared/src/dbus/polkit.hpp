#pragma once

// Asks polkit whether the process behind a bus name may perform an action. The daemon runs as
// root, so every method it serves first checks its caller this way.

#include <asio/awaitable.hpp>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace orvik::dbus {

class BusConnection;

inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Result of the check: success when polkit authorized the caller; otherwise an error whose text
// says why (not authorized, or polkit could not be asked). User interaction is allowed, so polkit
// may ask the user to authenticate before it answers; no time limit is set.
asio::awaitable<Result<void>> check_authorization(BusConnection& bus, const std::string& bus_name,
                                                  const std::string& action_id,
                                                  std::stop_token stop);

}  // namespace orvik::dbus
