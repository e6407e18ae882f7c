#pragma once

// The HTTP client of both programs, on libcurl. Each call makes a new transfer that serves one
// request and is released when it ends: no connection is reused. Unless a request sets limits
// there is no time limit and no size limit; redirects are followed (at most 10), only to http://
// and https://; TLS trusts the system's root certificates. `send` drives the transfer through
// libcurl's multi interface on the run time's executor, so a transfer that waits for a slow
// server holds no thread.
//
// Errors read like those of common HTTP clients: "builder error", "error sending request for url
// (...)", "error following redirect for url (...)" (also for a redirect to another server that
// a request refuses), "HTTP status client error (404 Not Found) for
// url (...)", "error decoding response body". The limits add "response body larger than N bytes
// for url (...)" and "operation timed out for url (...)". A URL in an error text never shows its
// user information (see `redact_url`).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// Bounds of one transfer; each is off unless set.
struct Limits {
    // The most body bytes taken. A longer body stops the transfer as soon as it passes the limit
    // (at once when its announced length is longer) and the request fails.
    std::optional<std::size_t> max_body_size;
    // The whole transfer, from resolving the host to the last byte of the body.
    std::optional<std::chrono::milliseconds> total_time;
    // A transfer that moves fewer than `bytes_per_second` on average over `period` (waiting for
    // the answer included) fails.
    struct LowSpeed {
        long bytes_per_second = 1;
        std::chrono::seconds period{30};
    };
    std::optional<LowSpeed> low_speed;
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
    // When set, a redirect to another origin (scheme, host, port) than the one of `url` is not
    // followed: the request fails with "error following redirect for url (...)" before anything
    // is asked of the other server.
    bool same_origin_redirects_only = false;
    Limits limits;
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

// `url` with its user information ("user:password@") replaced by "***", so that it can be
// logged or shown: "http://user:secret@host/x" becomes "http://***@host/x". The user
// information is the text before the last "@" between the "scheme://" (or the start of a text
// without one) and the next "/"; the rest stays as it is. When that part holds no "@" but reads
// as the start of a user name and password (a ":" followed by what is no port number, as in
// "http://user:pa/ss@host"), the password holds a "/" and the user information runs to the last
// "@" before the "/" that follows the next "@".
std::string redact_url(std::string_view url);

// The texts of the client's errors; all errors of this module have the kind "http".
Error builder_error(std::string cause);
Error status_error(long status, const std::string& url);
// A transfer that ran out of its time limit (or waited that long for its turn).
Error timeout_error(const std::string& url, Error cause);
// An answer body that broke off or does not read as what was expected; `cause` says why.
Error decoding_error(Error cause);

// Checks what can be checked before anything is sent: an absolute http:// or https:// URL and
// header values without control characters.
Result<void> validate(const Request& request);

// Performs the request on the calling thread, which it blocks; `stop` aborts the transfer.
Result<Response> perform(const Request& request, std::stop_token stop);

// Performs the request on the run time's executor without blocking a thread: libcurl's multi
// interface says which sockets and which time-out it waits for, and asio waits for them. When
// the run time shuts down, a transfer still running is dropped with the task that waits for it.
asio::awaitable<Result<Response>> send(Runtime& runtime, Request request);

}  // namespace orvik::http
