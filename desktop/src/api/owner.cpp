/*
 * A private request does the GET and the decoding as the other lists do; the public function only
 * relabels its failure.
 */
#include "api/owner.hpp"

#include <string>

#include "api/request.hpp"

namespace orvik::api {

namespace {

asio::awaitable<Result<std::vector<Owner>>> request_other_owners(Runtime& runtime) {
    std::string path = "/api/owner/other";
    auto body = co_await fetch_body(runtime, std::move(path));
    if (!body) {
        co_return fail(std::move(body.error()));
    }
    co_return decode_body(*body, [](std::string_view text) { return read_owners(text); });
}

}  // namespace

asio::awaitable<Result<std::vector<Owner>>> fetch_other_owners(Runtime& runtime) {
    auto owners = co_await request_other_owners(runtime);
    if (!owners) {
        // Transfer and decoding failures alike get this wrapper; a success passes through
        // untouched.
        co_return fail(Error("application", std::move(owners.error())));
    }
    co_return std::move(owners);
}

}  // namespace orvik::api
