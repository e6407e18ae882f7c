#pragma once

// Desktop notifications through the notification service (org.freedesktop.Notifications) on the
// session bus. Each notice opens a session-bus connection of its own, released when the call
// has been answered.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "dbus/bus/async_call.hpp"

namespace orvik::dbus {

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket under
// XDG_RUNTIME_DIR.
std::string session_bus_address();

struct Notice {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    // The "urgency" hint (0 low, 1 normal, 2 critical); left out when unset.
    std::optional<std::uint8_t> urgency;
    // Milliseconds; -1 leaves it to the service.
    std::int32_t expire_timeout = -1;
    // The "resident" hint: the notice stays in the service after it has been acted on.
    bool resident = false;
};

// Shows `notice` as a new notification without actions and waits, without blocking a thread,
// for the service's answer: the notification's id, or the error. `stop` gives up the wait, and so
// does the time limit (microseconds; by default none).
asio::awaitable<Result<std::uint32_t>> notify(Notice notice, std::stop_token stop,
                                              std::uint64_t timeout_usec = kNoTimeout);

}  // namespace orvik::dbus
