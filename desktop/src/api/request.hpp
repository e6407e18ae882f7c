#pragma once

// The steps every request to the server's API shares. Each operation loads the stored settings
// when it runs, forms the URL as the stored host followed directly by the path (nothing added,
// removed or encoded), sends the stored token as a bearer token and uses a transfer of its own.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/client.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::api {

// A request to `path` under `host` with "authorization: Bearer <token>" (a sensitive value) and,
// when `json_body` is given, that body with "content-type: application/json".
http::Request api_request(std::string method, std::string_view host, std::string_view token,
                          std::string_view path, std::optional<std::string> json_body = {});

// GET `path`: the whole answer body, whatever the status. A transfer that breaks off in the body
// fails with the decoding error; a failure before the answer with the client's error.
asio::awaitable<Result<std::string>> fetch_body(Runtime& runtime, std::string path);

// Reads an answer body with `read` (one of the whole-body readers of the records); any reading
// error becomes the decoding error.
template <class Read>
auto decode_body(std::string_view body, Read read) -> decltype(read(body)) {
    auto value = read(body);
    if (!value) {
        return fail(http::decoding_error(std::move(value.error())));
    }
    return value;
}

// A request that changes something on the server (DELETE, PUT, POST): a status from 400 to 599
// fails with the client's status error, any other status is success. The answer body is not
// read.
asio::awaitable<Result<void>> send_change(Runtime& runtime, std::string method, std::string path,
                                          std::optional<std::string> json_body = {});

// Compact JSON bodies: {"accountName":"<name>"} and {"sharedWith":[<id>,...]}. Bytes that are
// not UTF-8 are sent as U+FFFD.
std::string account_name_body(std::string_view account_name);
std::string shared_with_body(std::span<const std::int64_t> owner_ids);

}  // namespace orvik::api
