#include "eol/eol_notices.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "api/device.hpp"
#include "core/file.hpp"
#include "core/utf8.hpp"
#include "dbus/clients/notifications.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {
namespace {

constexpr const char* kAppDirectory = "orvik-desktop";
constexpr const char* kMarkerDirectory = "eol_notified";
constexpr std::string_view kMarkerContent = "notified";
constexpr std::string_view kOwnDevices = "me";

// The marker's content when it can be read as text; nothing otherwise (missing, unreadable, not
// UTF-8, or the blocking work failed).
asio::awaitable<std::optional<std::string>> read_marker(Runtime& runtime,
                                                        const std::filesystem::path& path) {
    auto read = [path]() -> std::optional<std::string> {
        auto content = read_file(path);
        if (!content || !is_valid_utf8(*content)) {
            return std::nullopt;
        }
        return std::move(*content);
    };
    try {
        co_return co_await runtime.blocking(std::move(read));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<Result<void>> write_marker(Runtime& runtime, const std::filesystem::path& path) {
    auto write = [path] { return replace_file(path, kMarkerContent); };
    try {
        co_return co_await runtime.blocking(std::move(write));
    } catch (const std::exception& e) {
        co_return fail("io", e.what());
    }
}

// One device of `owner`: announced unless its marker is there, then marked. False when the
// check has to end here (no marker path, marker not written).
asio::awaitable<bool> handle_device(Runtime& runtime, std::uint64_t notice_time_limit_usec,
                                    const std::string& owner, const api::EolDevice& device) {
    if (!is_plain_file_name(device.id)) {
        log::error(kEolTarget,
                   "Refusing device id {:?} as a marker file name; no end-of-support notice for it",
                   device.id);
        co_return true;
    }
    auto marker = eol_notified_path(device.id);
    if (!marker) {
        log::error(kEolTarget, "Failed to find the eol marker of device {:?}: {}", device.id,
                   marker.error());
        co_return false;
    }
    auto present = co_await read_marker(runtime, *marker);
    if (present) {
        co_return true;
    }

    // The marker is written once the notice has reached the notification service (or the
    // service has answered with an error, or cannot be reached); a notice cut off by the end of
    // the program leaves no marker and is shown at the next start.
    EolNoticeText text = eol_notice_text(owner, device.manufacturer, device.model);
    if (!co_await show_desktop_notification(runtime, std::move(text.summary), std::move(text.body),
                                            notice_time_limit_usec)) {
        co_return false;
    }

    auto written = co_await write_marker(runtime, *marker);
    if (!written) {
        log::error(kEolTarget, "Failed to write the eol marker of device {:?}: {}", device.id,
                   written.error());
        co_return false;
    }
    co_return true;
}

}  // namespace

Result<std::filesystem::path> state_home() {
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "state";
    }
    return fail("io", "no state directory: neither XDG_STATE_HOME nor HOME is set");
}

bool is_plain_file_name(std::string_view id) noexcept {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> eol_notified_path(std::string_view device_id) {
    if (!is_plain_file_name(device_id)) {
        return fail("io", fmt::format("not a plain file name: {:?}", device_id));
    }
    auto home = state_home();
    if (!home) {
        return fail(std::move(home.error()));
    }
    const std::filesystem::path directory = *home / kAppDirectory / kMarkerDirectory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return fail("io",
                    fmt::format("couldn't create {}: {}", directory.string(), error.message()));
    }
    return directory / device_id;
}

EolNoticeText eol_notice_text(std::string_view owner, std::string_view manufacturer,
                              std::string_view model) {
    if (owner == kOwnDevices) {
        return {"Du brauchst bald was neues",
                fmt::format("Dein {} {} ist bald aus dem Support raus", manufacturer, model)};
    }
    return {
        fmt::format("{} braucht bald was neues", owner),
        fmt::format("Das {} {} von {} ist bald aus dem Support raus", manufacturer, model, owner)};
}

asio::awaitable<bool> show_desktop_notification(Runtime& runtime, std::string summary,
                                                std::string body, std::uint64_t time_limit_usec) {
    dbus::Notice notice{
        .app_name = "orvik",
        .icon = "orvik",
        .summary = std::move(summary),
        .body = std::move(body),
        .urgency = std::uint8_t{1},
        .expire_timeout = -1,
    };
    // Whatever the service answers, there is nobody to tell; only a wait given up because the
    // program ends counts as not shown. A service that does not answer within the time limit
    // counts as one that refused.
    auto stop = runtime.stop_token();
    [[maybe_unused]] auto shown = co_await dbus::notify(std::move(notice), stop, time_limit_usec);
    co_return !stop.stop_requested();
}

asio::awaitable<void> check_eol_devices_task(Runtime& runtime,
                                             std::uint64_t notice_time_limit_usec) {
    auto owners = co_await api::fetch_eol_devices(runtime);
    if (!owners) {
        log::error(kEolTarget, "Failed to get eol devices: {}", owners.error());
        co_return;
    }
    for (const auto& [owner, devices] : *owners) {
        log::info(kEolTarget, "{} has {} devices that soon go eol", owner, devices.size());
        for (const auto& device : devices) {
            if (!co_await handle_device(runtime, notice_time_limit_usec, owner, device)) {
                co_return;
            }
        }
    }
}

}  // namespace orvik::desktop
