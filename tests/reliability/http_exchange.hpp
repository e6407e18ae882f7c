#pragma once

// Raw HTTP/1.1 exchanges with a local server: exactly the bytes a case names, sent at the pace it
// names, and the statuses of whatever comes back.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "reliability/tally.hpp"

namespace orvik::reliability {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request with a Content-Length for its body (none for a body-less method without a body).
std::string request_text(const std::string& method, const std::string& path, const Headers& headers,
                         const std::string& body);
// A POST whose body goes in chunks of `chunk` bytes.
std::string chunked_request_text(const Headers& headers, const std::string& body,
                                 std::size_t chunk);

struct Exchange {
    std::string bytes;
    // Ends our side of the connection after sending, so the server sees the end of the request.
    bool half_close = false;
    // Sends the bytes one at a time, one every `pace`, until `hold` has passed; then gives up.
    std::chrono::milliseconds pace{0};
    std::chrono::milliseconds hold{0};
    // The request is a HEAD: its answer has no body whatever its Content-Length says.
    bool head = false;
};

// Runs `exchange` against 127.0.0.1:`port`. One outcome per answer: served (2xx) or refused
// (any other status), by status; or, without any answer, dropped ("without an answer" when the
// server closed, "held open" when a slow exchange gave up) or lost (connection refused, or no
// answer by the deadline).
std::vector<Outcome> run_exchange(int port, const Exchange& exchange,
                                  std::chrono::milliseconds deadline);

}  // namespace orvik::reliability
