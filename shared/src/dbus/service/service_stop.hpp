#pragma once

// How the daemon's service objects learn that the daemon stops serving. The daemon ends in two
// steps: first it takes no new calls (the calls that are running go on and are answered), then,
// when it is being stopped rather than merely replaced, it also winds down its package work.

#include <sdbus-c++/Message.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <stop_token>
#include <utility>

#include "dbus/bus/method_call.hpp"

namespace orvik::dbus {

// The text of every call refused while the daemon stops.
inline constexpr const char* kShuttingDown = "orvikd is shutting down";

// Tokens that are never requested (the default) mean that the daemon serves for good.
struct ServiceStop {
    // Requested once the daemon takes no new calls: every method call that comes in from then on
    // is refused with kFailed and kShuttingDown.
    std::stop_token calls;
    // Requested when the daemon is being stopped: package operations that have not begun are
    // refused, and a running upgrade ends at its next safe point (see alpm::upgrade_system).
    std::stop_token package_work;
};

// The task of a call that came in after the daemon stopped taking calls. `owner` keeps the
// service, and with it the connection, until the message has been released.
inline asio::awaitable<void> refuse_call([[maybe_unused]] std::shared_ptr<const void> owner,
                                         sdbus::MethodCall incoming) {
    // A local, so that the message is released before `owner`.
    const sdbus::MethodCall call = std::move(incoming);
    reply_error(call, kFailed, kShuttingDown);
    co_return;
}

}  // namespace orvik::dbus
