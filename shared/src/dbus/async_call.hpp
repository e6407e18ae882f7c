#pragma once

// Awaiting a D-Bus method call from a coroutine. The proxy's connection must have its event loop
// running (a proxy that owns its connection runs one itself); the coroutine resumes on its own
// executor once the reply or the error has arrived.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "dbus/connection.hpp"

namespace orvik::dbus {

// Waits as long as it takes.
inline constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();

inline asio::awaitable<Result<sdbus::MethodReply>> call_method(sdbus::IProxy& proxy,
                                                               const sdbus::MethodCall& call,
                                                               std::uint64_t timeout_usec) {
    using Outcome = std::optional<Result<sdbus::MethodReply>>;
    auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [&proxy, &call, timeout_usec](auto handler) {
            // The library keeps a copy of its callback, so the move-only handler is shared.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto complete = [shared](Result<sdbus::MethodReply> result) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, result = std::move(result)]() mutable {
                    std::move (*shared)(Outcome(std::move(result)));
                });
            };
            try {
                proxy.callMethod(
                    call,
                    [complete](sdbus::MethodReply& reply, const sdbus::Error* error) {
                        if (error != nullptr) {
                            complete(fail(from_sdbus(*error)));
                        } else {
                            complete(reply);
                        }
                    },
                    timeout_usec);
            } catch (const sdbus::Error& e) {
                complete(fail(from_sdbus(e)));
            }
        },
        asio::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace orvik::dbus
