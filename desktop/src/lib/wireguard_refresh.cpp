#include "lib/wireguard_refresh.hpp"

#include "runtime/runtime.hpp"

namespace orvik::desktop {

asio::awaitable<Result<void>> request_wireguard_update(Runtime& /*runtime*/) {
    co_return Result<void>{};
}

asio::awaitable<void> refresh_wireguard_at_start(Runtime& runtime,
                                                 std::chrono::steady_clock::duration /*delay*/) {
    co_await request_wireguard_update(runtime);
}

}  // namespace orvik::desktop
