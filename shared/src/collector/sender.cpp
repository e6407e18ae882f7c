#include "collector/sender.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "collector/device_info.hpp"
#include "config/settings.hpp"
#include "http/charset.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::collector {
namespace {

constexpr std::string_view kTarget = "liborvik::collector::sender";

// The body of a refused upload is only worth reading when it is going to be logged.
bool wants_answer_body(long status) {
    return status != 204 && log::enabled(kTarget, log::Level::error);
}

}  // namespace

asio::awaitable<Result<void>> send_device_info(Runtime& runtime, SystemPaths paths) {
    log::info(kTarget, "Collecting device info");
    DeviceInfo info = detect_device(paths);

    const OrvikConfiguration config = load_config();
    log::info(kTarget, "Sending device info");

    http::Request request;
    request.method = "POST";
    request.url = config.host + "/api/device/computer";
    request.headers.push_back({"authorization", "Bearer " + config.token, true});
    request.headers.push_back({"content-type", "application/json", false});
    request.body = to_json(info);
    request.wants_body = &wants_answer_body;
    // A refused upload whose answer breaks off is still reported with its status.
    request.keep_answer_without_body = true;
    auto response = co_await http::send(runtime, std::move(request));
    if (!response) {
        co_return fail(std::move(response.error()));
    }

    log::info(kTarget, "Response: {}", response->status);
    if (response->status == 204) {
        log::info(kTarget, "Device info sent");
        co_return Result<void>{};
    }
    log::error(kTarget, "{}", http::status_display(response->status));
    if (log::enabled(kTarget, log::Level::error)) {
        const std::string text =
            response->body_read
                ? http::decode_to_utf8(response->body, http::charset_from_content_type(
                                                           response->header("content-type")))
                : std::string();
        log::write(kTarget, log::Level::error, text);
    }
    co_return fail("collector", "Error sending device info");
}

}  // namespace orvik::collector
