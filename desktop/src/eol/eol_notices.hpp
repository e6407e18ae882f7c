#pragma once

// End-of-support notices: the server lists the devices, the user's own ("me") and those of other
// members, that will soon leave support; each such device is announced once by a desktop
// notification in German. A marker file per device id in the user's XDG state directory
// ("<state home>/orvik-desktop/eol_notified/<id>", holding "notified") remembers the devices
// already announced, across runs and whichever owner lists them.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

// The log target of the check.
inline constexpr std::string_view kEolTarget = "orvik_desktop::eol";

// The state home: XDG_STATE_HOME when it is an absolute path, else ".local/state" under HOME;
// nothing when neither is set.
Result<std::filesystem::path> state_home();

// Whether `id` can name a file inside the marker directory and nothing else: not empty, not "."
// or "..", without "/" and without NUL.
bool is_plain_file_name(std::string_view id) noexcept;

// The marker path of one device: creates "<state home>/orvik-desktop/eol_notified" with its
// missing parents (mode 0777 before the umask) and joins the id to it. Fails when there is no
// state home, the directory cannot be created or `device_id` is not a plain file name.
Result<std::filesystem::path> eol_notified_path(std::string_view device_id);

// The German summary and body for one device of `owner` ("me": the user's own device; compared
// exactly).
struct EolNoticeText {
    std::string summary;
    std::string body;
};
EolNoticeText eol_notice_text(std::string_view owner, std::string_view manufacturer,
                              std::string_view model);

// How long a notice waits for the notification service's answer: the D-Bus default for a call.
inline constexpr std::uint64_t kNoticeTimeLimitUsec = 25'000'000;

// One notification (application and icon "orvik", normal urgency, the service's default expiry,
// no actions) on the session bus; waits for the service's answer without blocking a thread and
// ignores it, error or not, or until the time limit has passed. False only when the wait was
// given up because the program is ending.
asio::awaitable<bool> show_desktop_notification(
    Runtime& runtime, std::string summary, std::string body,
    std::uint64_t time_limit_usec = kNoticeTimeLimitUsec);

// Asks the server for the devices near the end of support and announces every device that has no
// marker yet, writing its marker once its notification has been answered, so that a notice cut
// off by the end of the program is shown again at the next start. Failures are logged (target
// "orvik_desktop::eol"); nothing else is reported.
asio::awaitable<void> check_eol_devices_task(
    Runtime& runtime, std::uint64_t notice_time_limit_usec = kNoticeTimeLimitUsec);

}  // namespace orvik::desktop
