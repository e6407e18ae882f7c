#pragma once

// The two-factor codes on the server: the list, and deleting, renaming and sharing one code.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::api {

// GET "/api/one-time-password": the user's codes and those shared with the user. The status is
// not examined; an unreadable answer fails with the decoding error.
asio::awaitable<Result<OneTimePasswords>> fetch_one_time_passwords(Runtime& runtime);

// The changes below fail with the client's status error on a status from 400 to 599 and succeed
// on any other; the answer body is not read.

// DELETE "/api/one-time-password/<id>".
asio::awaitable<Result<void>> delete_one_time_password(Runtime& runtime, std::int64_t id);

// PUT "/api/one-time-password/<id>" with {"accountName":"<account_name>"}.
asio::awaitable<Result<void>> rename_one_time_password(Runtime& runtime, std::int64_t id,
                                                       std::string account_name);

// POST "/api/one-time-password/<id>/share" with {"sharedWith":[<owner id>,...]}, in the order
// given.
asio::awaitable<Result<void>> share_one_time_password(Runtime& runtime, std::int64_t id,
                                                      std::vector<std::int64_t> owner_ids);

}  // namespace orvik::api
