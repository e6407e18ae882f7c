/*
 * The list goes through fetch_body and decode_body. The three changes address one code by its id
 * and go through send_change, which judges only the status. Each change has its own method, and
 * rename and share add a JSON body.
 */
#include "api/otp.hpp"

#include <fmt/format.h>

#include <optional>

#include "api/request.hpp"

namespace orvik::api {

namespace {

// Each change builds its path here: id 42 gives "/api/one-time-password/42", to which share
// appends "/share".
std::string code_path(std::int64_t id) {
    return fmt::format("/api/one-time-password/{}", id);
}

}  // namespace

asio::awaitable<Result<OneTimePasswords>> fetch_one_time_passwords(Runtime& runtime) {
    std::string path = "/api/one-time-password";
    auto body = co_await fetch_body(runtime, std::move(path));
    if (!body) {
        co_return fail(std::move(body.error()));
    }
    co_return decode_body(*body,
                          [](std::string_view text) { return read_one_time_passwords(text); });
}

asio::awaitable<Result<void>> delete_one_time_password(Runtime& runtime, std::int64_t id) {
    std::string method = "DELETE";
    std::string path = code_path(id);
    // No body is given, so the request carries no content-type header.
    co_return co_await send_change(runtime, std::move(method), std::move(path));
}

asio::awaitable<Result<void>> rename_one_time_password(Runtime& runtime, std::int64_t id,
                                                       std::string account_name) {
    std::string method = "PUT";
    std::string path = code_path(id);
    // An empty name is still sent, as {"accountName":""}; nothing here checks it.
    std::optional<std::string> body = account_name_body(account_name);
    co_return co_await send_change(runtime, std::move(method), std::move(path), std::move(body));
}

asio::awaitable<Result<void>> share_one_time_password(Runtime& runtime, std::int64_t id,
                                                      std::vector<std::int64_t> owner_ids) {
    std::string method = "POST";
    std::string path = code_path(id) + "/share";
    std::optional<std::string> body = shared_with_body(owner_ids);
    co_return co_await send_change(runtime, std::move(method), std::move(path), std::move(body));
}

}  // namespace orvik::api
