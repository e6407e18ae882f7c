#pragma once

// The user's devices and the devices that will soon leave support, from the server.

#include <asio/awaitable.hpp>
#include <vector>

#include "api/records.hpp"
#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::api {

// GET "/api/my-orvik": the user's devices in the server's order. The status is not examined; an
// answer that is not a device list fails with the decoding error.
asio::awaitable<Result<std::vector<Device>>> fetch_my_devices(Runtime& runtime);

// GET "/api/eol": owner name ("me" for the user) to that owner's devices near the end of
// support. The status is not examined; an unreadable answer fails with the decoding error.
asio::awaitable<Result<EolDevices>> fetch_eol_devices(Runtime& runtime);

}  // namespace orvik::api
