#pragma once

// Awaiting a D-Bus method call from a coroutine. The proxy's connection must have its event loop
// running (a proxy that owns its connection runs one itself); the coroutine resumes on its own
// executor once the reply or the error has arrived, or once `stop` is requested (the run time's
// shutdown), whichever comes first. Sending the call wakes the connection's event loop, so it
// goes out at once and the loop waits for the reply with the call's time limit in view.

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <stop_token>

#include "core/error.hpp"

namespace orvik::dbus {

// Waits as long as it takes.
inline constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();

// The call goes out on the proxy's connection.
asio::awaitable<Result<sdbus::MethodReply>> call_method(sdbus::IProxy& proxy,
                                                        const sdbus::MethodCall& call,
                                                        std::uint64_t timeout_usec,
                                                        std::stop_token stop);

// The reply of a method that returns nothing: an error unless its body is empty.
Result<void> expect_empty_reply(sdbus::MethodReply& reply);

}  // namespace orvik::dbus
