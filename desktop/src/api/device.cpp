/*
 * Both fetches GET a fixed path through fetch_body, pass a transfer failure on unchanged and hand
 * the body to decode_body with the matching record reader.
 */
#include "api/device.hpp"

#include <string>

#include "api/request.hpp"

namespace orvik::api {

asio::awaitable<Result<std::vector<Device>>> fetch_my_devices(Runtime& runtime) {
    std::string path = "/api/my-orvik";
    auto body = co_await fetch_body(runtime, std::move(path));
    if (!body) {
        co_return fail(std::move(body.error()));
    }
    // The body of an error status reaches the reader as well, so such an answer fails only if it
    // does not decode.
    co_return decode_body(*body, [](std::string_view text) { return read_devices(text); });
}

asio::awaitable<Result<EolDevices>> fetch_eol_devices(Runtime& runtime) {
    std::string path = "/api/eol";
    auto body = co_await fetch_body(runtime, std::move(path));
    if (!body) {
        co_return fail(std::move(body.error()));
    }
    co_return decode_body(*body, [](std::string_view text) { return read_eol_devices(text); });
}

}  // namespace orvik::api
