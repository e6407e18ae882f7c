#include "wireguard/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/file.hpp"
#include "core/utf8.hpp"
#include "http/charset.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "wireguard/hook_check.hpp"

namespace orvik::wireguard {
namespace {

constexpr std::string_view kTarget = "liborvik::wireguard";

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content) {
        return fail(Error(
            "io", fmt::format("couldn't read {}: {}", path.string(), content.error().text())));
    }
    if (!is_valid_utf8(*content)) {
        return fail(Error("io", fmt::format("couldn't read {}: stream did not contain valid UTF-8",
                                            path.string())));
    }
    return content;
}

}  // namespace

http::Limits download_limits() {
    using namespace std::chrono_literals;
    return {.max_body_size = 1024 * 1024,
            .total_time = 60s,
            .low_speed = http::Limits::LowSpeed{.bytes_per_second = 1, .period = 30s}};
}

Result<std::string> read_machine_id(const Paths& paths) {
    auto content = read_text_file(paths.dbus_machine_id);
    if (!content) {
        content = read_text_file(paths.etc_machine_id);
    }
    if (!content) {
        return fail(std::move(content.error()));
    }
    return std::string(trim_ascii(*content));
}

std::string interface_name(const Paths& paths) {
    std::error_code error;
    const bool exists = std::filesystem::exists(paths.config_dir / "VPN.conf", error);
    return exists && !error ? "VPN" : "vpn";
}

asio::awaitable<std::string> Updater::wireguard_interface_name() {
    try {
        auto job = [paths = paths_] { return interface_name(paths); };
        co_return co_await runtime_.blocking(std::move(job));
    } catch (...) {
        co_return "vpn";
    }
}

asio::awaitable<Result<void>> Updater::update_wireguard(const OrvikConfiguration& config,
                                                        std::uint64_t number) {
    log::info(kTarget, "Writing Wireguard config");

    auto machine_id = read_machine_id(paths_);
    if (!machine_id) {
        co_return fail(Error("wireguard", std::move(machine_id.error())));
    }
    const std::string url = config.host + "/api/relay-vpn/device/" + *machine_id;
    // The host may carry a user name and password; neither goes into the log.
    log::info(kTarget, "Downloading Wireguard config from  {}", http::redact_url(url));

    http::Request request;
    request.url = url;
    request.headers.push_back({"authorization", "Bearer " + config.token, true});
    request.wants_body = [](long status) { return status == 200; };
    request.limits = limits_;
    // The configuration sets the machine's routes and DNS: it comes from the server asked or not
    // at all.
    request.same_origin_redirects_only = true;

    // The wait for a turn counts against the total time of the download.
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        limits_.total_time ? Clock::now() + *limits_.total_time : Clock::time_point::max();
    auto turn = downloads_.try_acquire();
    if (!turn) {
        log::debug(kTarget, "Waiting for a turn to download, {} downloads run", max_downloads_);
        if (auto waited = co_await downloads_.acquire(deadline)) {
            turn.emplace(std::move(*waited));
        }
    }
    if (!turn) {
        co_return fail(Error(
            "wireguard",
            http::timeout_error(url, Error("wireguard", "every download slot stayed taken"))));
    }
    if (limits_.total_time) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        request.limits.total_time = std::max(left, std::chrono::milliseconds(1));
    }
    auto response = co_await http::send(runtime_, std::move(request));
    turn.reset();
    if (!response) {
        co_return fail(Error("wireguard", std::move(response.error())));
    }
    if (response->status != 200) {
        const std::string status = http::status_display(response->status);
        log::error(kTarget, "Failed to download Wireguard config");
        log::error(kTarget, "Status: {}", status);
        co_return fail("wireguard", "Failed to download Wireguard config: " + status);
    }
    const std::string text = http::decode_to_utf8(
        response->body, http::charset_from_content_type(response->header("content-type")));
    if (auto safe = refuse_hook_commands(text); !safe) {
        co_return fail(std::move(safe.error()));
    }

    {
        // Downloads may overlap; the file is written by one update at a time, and never by one
        // that began before the update that wrote it last.
        const auto guard = co_await install_.lock();
        if (number < written_) {
            co_return fail("wireguard", kOvertakenText);
        }
        const std::string name = co_await wireguard_interface_name();
        const auto file = paths_.config_dir / (name + ".conf");
        auto write_job = [&file, &text] { return replace_file(file, text); };
        auto written = co_await runtime_.blocking(std::move(write_job));
        if (!written) {
            co_return fail(Error("wireguard", std::move(written.error())));
        }
        written_ = number;
    }

    // Each update asks for its own restart, without the lock: a manager that is slow to answer
    // holds up no later update, and a restart always loads the newest file.
    log::info(kTarget, "Restart Wireguard interface");
    const std::string interface = co_await wireguard_interface_name();
    auto restarted = co_await restart_unit_("wg-quick@" + interface + ".service", "replace",
                                            restart_limit_, runtime_.stop_token());
    if (!restarted) {
        co_return fail(Error("wireguard", std::move(restarted.error())));
    }
    co_return Result<void>{};
}

}  // namespace orvik::wireguard
