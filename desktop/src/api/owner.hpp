#pragma once

// The other members of the server.

#include <asio/awaitable.hpp>
#include <vector>

#include "api/records.hpp"
#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::api {

// GET "/api/owner/other": the members other than the user, in the server's order. The status is
// not examined; an unreadable answer fails with the decoding error. The error is wrapped as an
// "application" error that shows the same text.
asio::awaitable<Result<std::vector<Owner>>> fetch_other_owners(Runtime& runtime);

}  // namespace orvik::api
