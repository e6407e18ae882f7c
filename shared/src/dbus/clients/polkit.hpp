#pragma once

// Asks polkit whether the process behind a bus name may perform an action (CheckAuthorization of
// org.freedesktop.PolicyKit1.Authority).

#include <asio/awaitable.hpp>
#include <chrono>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace orvik::dbus {

class BusConnection;

inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// How long a check waits for polkit's answer. User interaction is allowed, so polkit may first
// ask the user to authenticate, which takes its time; but the wait is bounded, because the bus
// drops a reply addressed to a connection whose incoming queue is full (a caller flooding the
// daemon with big messages brings that about), and a check waiting for a reply that never comes
// would hold its call unanswered for good.
inline constexpr std::chrono::microseconds kPolkitTimeLimit = std::chrono::minutes(5);

// Result of the check: success when polkit authorized the caller; otherwise an error whose text
// says why (not authorized, or polkit could not be asked, also when it has not answered within
// `time_limit`).
asio::awaitable<Result<void>> check_authorization(
    BusConnection& bus, const std::string& bus_name, const std::string& action_id,
    std::stop_token stop, std::chrono::microseconds time_limit = kPolkitTimeLimit);

}  // namespace orvik::dbus
