#pragma once

// The HTTP client of both programs, on libcurl. Each call makes a new transfer that serves one
// request and is released when it ends: no connection is reused. There is no time limit;
// redirects are followed (at most 10), only to http:// and https://; TLS trusts the system's
// root certificates. The transfer runs on the run time's pool for blocking work and gives up
// when the run time shuts down.
//
// Errors read like those of common HTTP clients: "builder error", "error sending request for url
// (...)", "error following redirect for url (...)", "HTTP status client error (404 Not Found) for
// url (...)", "error decoding response body".

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
    // A sensitive value (a bearer token) is never written to a log.
    bool sensitive = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Asked once the status of the final answer is known: returning false stops the transfer
    // there, and the answer comes back without its body. Unset, every body is read.
    std::function<bool(long status)> wants_body;
    // When set, an answer whose body breaks off after its status has arrived still comes back,
    // with the status and headers and without the body (body_read false), instead of failing.
    bool keep_answer_without_body = false;
};

struct Response {
    long status = 0;
    std::string url;
    // The headers of the final answer, as received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_read = false;

    // The first header with this name (compared without regard to case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The texts of the client's errors; all errors of this module have the kind "http".
Error builder_error(std::string cause);
Error status_error(long status, const std::string& url);
// An answer body that broke off or does not read as what was expected; `cause` says why.
Error decoding_error(Error cause);

// Checks what can be checked before anything is sent: an absolute http:// or https:// URL and
// header values without control characters.
Result<void> validate(const Request& request);

// Performs the request on the calling thread; `stop` aborts the transfer.
Result<Response> perform(const Request& request, std::stop_token stop);

// Performs the request on the run time's pool for blocking work.
asio::awaitable<Result<Response>> send(Runtime& runtime, Request request);

}  // namespace orvik::http
