#pragma once

// Renewing the computer's WireGuard configuration at every start of the desktop application: the
// daemon is asked with the stored host and token, and once more after a pause when that fails.

#include <asio/awaitable.hpp>
#include <chrono>

#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

inline constexpr std::chrono::seconds kWireguardRetryDelay{300};

// One attempt: a new system-bus connection, the settings read now, UpdateWireguard awaited.
asio::awaitable<Result<void>> request_wireguard_update(Runtime& runtime);

// At most two attempts, `retry_delay` apart; its only output is log lines (target "orvik_desktop").
asio::awaitable<void> refresh_wireguard_at_start(
    Runtime& runtime, std::chrono::steady_clock::duration retry_delay = kWireguardRetryDelay);

}  // namespace orvik::desktop
