#pragma once

// Posts the computer's inventory to the server (POST "<host>/api/device/computer"), with host and
// token read from the settings file at the time of the upload.

#include <asio/awaitable.hpp>

#include "collector/detector.hpp"
#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::collector {

// Detects the device, loads the settings and posts the record. Only a 204 answer is success; any
// other answer logs its status and body (target "liborvik::collector::sender") and fails with
// "Error sending device info". A request that cannot be built or sent fails with the HTTP
// client's error.
// `paths` has no default on purpose: a defaulted argument is a temporary inside the caller's
// co_await, which g++ 12 destroys twice. Callers name a SystemPaths{} of their own.
asio::awaitable<Result<void>> send_device_info(Runtime& runtime, SystemPaths paths);

}  // namespace orvik::collector
