#include "lib/wireguard_refresh.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "config/settings.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/clients/wireguard_proxy.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {
namespace {

constexpr std::string_view kTarget = "orvik_desktop";

}  // namespace

asio::awaitable<Result<void>> request_wireguard_update(Runtime& runtime) {
    // Connecting and saying Hello wait on the socket: done on the pool for blocking work.
    auto connect = [] { return dbus::open_system_bus(); };
    auto bus = co_await runtime.blocking(std::move(connect));
    if (!bus) {
        co_return fail(std::move(bus.error()));
    }
    auto proxy = dbus::WireguardProxy::create(std::move(*bus), runtime.stop_token());
    if (!proxy) {
        co_return fail(std::move(proxy.error()));
    }
    // Read now, so a login stored since the last attempt is passed on. Logged out, both are
    // empty: the daemon decides what that means.
    OrvikConfiguration config = load_config();
    co_return co_await proxy->update_wireguard(std::move(config));
}

asio::awaitable<void> refresh_wireguard_at_start(Runtime& runtime,
                                                 std::chrono::steady_clock::duration retry_delay) {
    auto first = co_await request_wireguard_update(runtime);
    if (first) {
        co_return;
    }
    const std::stop_token stop = runtime.stop_token();
    if (stop.stop_requested()) {
        co_return;  // the program is ending: the attempt was cut short, not refused
    }
    log::error(kTarget, "Failed to update Wireguard config: {}. Will retry in 5 minutes",
               first.error());

    asio::steady_timer timer(runtime.executor(), retry_delay);
    std::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (waited || stop.stop_requested()) {
        co_return;
    }

    auto second = co_await request_wireguard_update(runtime);
    if (second || stop.stop_requested()) {
        co_return;
    }
    log::error(kTarget, "Failed to update Wireguard config again: {}. Will not retry again",
               second.error());
}

}  // namespace orvik::desktop
