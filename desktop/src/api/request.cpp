/*
 * Builds and sends the API's requests: api_request assembles the method, URL, bearer header and
 * optional JSON body. fetch_body and send_change each load the settings, build one request and
 * await http::send. The two body builders produce the JSON that send_change carries. Reads return
 * the body whatever the status, while changes judge only the status.
 */
#include "api/request.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "config/settings.hpp"
#include "runtime/runtime.hpp"

namespace orvik::api {

namespace {

std::string compact(const nlohmann::json& value) {
    // Invalid UTF-8 is replaced rather than thrown about: the text comes from the user.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

http::Request api_request(std::string method, std::string_view host, std::string_view token,
                          std::string_view path, std::optional<std::string> json_body) {
    http::Request request;
    request.method = std::move(method);
    request.url.reserve(host.size() + path.size());
    request.url.append(host).append(path);
    std::string authorization = "Bearer ";
    authorization.append(token);
    request.headers.push_back({"authorization", std::move(authorization), true});
    // Without a body, as for DELETE, no content-type is sent.
    if (json_body) {
        request.headers.push_back({"content-type", "application/json", false});
        request.body = std::move(json_body);
    }
    return request;
}

asio::awaitable<Result<std::string>> fetch_body(Runtime& runtime, std::string path) {
    const OrvikConfiguration config = load_config();
    const std::string method = "GET";
    auto request = api_request(method, config.host, config.token, path);
    auto response = co_await http::send(runtime, std::move(request));
    if (!response) {
        co_return fail(std::move(response.error()));
    }
    co_return std::move(response->body);
}

asio::awaitable<Result<void>> send_change(Runtime& runtime, std::string method, std::string path,
                                          std::optional<std::string> json_body) {
    const OrvikConfiguration config = load_config();
    auto request =
        api_request(std::move(method), config.host, config.token, path, std::move(json_body));
    // Only the status counts: the transfer stops once it is known.
    request.wants_body = [](long) { return false; };
    auto response = co_await http::send(runtime, std::move(request));
    if (!response) {
        co_return fail(std::move(response.error()));
    }
    // For example, 404 or 503 fails, while 200, 204 or 302 succeeds.
    if (response->status >= 400 && response->status <= 599) {
        co_return fail(http::status_error(response->status, response->url));
    }
    co_return Result<void>{};
}

std::string account_name_body(std::string_view account_name) {
    auto body = nlohmann::json::object();
    body["accountName"] = std::string(account_name);
    return compact(body);
}

// The ids keep their order as JSON numbers; an empty span gives {"sharedWith":[]}.
std::string shared_with_body(std::span<const std::int64_t> owner_ids) {
    auto ids = nlohmann::json::array();
    for (const std::int64_t id : owner_ids) {
        ids.push_back(id);
    }
    auto body = nlohmann::json::object();
    body["sharedWith"] = std::move(ids);
    return compact(body);
}

}  // namespace orvik::api
