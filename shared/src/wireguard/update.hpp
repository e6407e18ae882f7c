#pragma once

// Renewing the computer's WireGuard configuration: download it from the server, write it under
// the WireGuard directory and have systemd restart the matching wg-quick unit.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "http/client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_semaphore.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::wireguard {

// The files the update reads and writes. The shipped program uses these values; tests point them
// at temporary directories.
struct Paths {
    std::filesystem::path config_dir = "/etc/wireguard";
    std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
    std::filesystem::path etc_machine_id = "/etc/machine-id";
};

// The machine id: the trimmed content of the D-Bus machine-id file, else of /etc/machine-id.
// The first file that can be read as UTF-8 wins, even when it is empty.
Result<std::string> read_machine_id(const Paths& paths);

// "VPN" when VPN.conf exists in the WireGuard directory, otherwise (also when that cannot be
// told) "vpn". Blocks on the file system.
std::string interface_name(const Paths& paths);

// The bounds of the configuration download. A configuration is a few hundred bytes, so 1 MiB
// leaves room for any real one while a body that never ends is cut off there. The whole download
// may take 60 seconds, enough for a slow or distant link to do a TLS handshake and fetch a few
// kilobytes many times over; a peer that moves less than 1 byte per second over 30 seconds has
// stalled and is given up before that. Tests pass shorter limits.
http::Limits download_limits();

// How long an update waits for systemd to accept the restart of the wg-quick unit. systemd
// answers RestartUnit as soon as the job is queued, which takes a busy manager (during boot or a
// daemon-reload) a while at most; 90 seconds, systemd's own default time limit for starting a
// unit, leaves room for that, while a manager that never answers fails the update in the end.
inline constexpr std::chrono::milliseconds kRestartTimeLimit = std::chrono::seconds(90);

// How many configuration downloads run at once. Each holds a socket and asio's duplicate of it
// (two more descriptors while libcurl resolves a name), so 16 stay below a hundred descriptors
// however many renewals are asked for, far from the daemon's limit (LimitNOFILE in its unit),
// while a renewal from a working server waits for its turn a moment at most.
inline constexpr std::size_t kMaxConcurrentDownloads = 16;

// The text of a renewal that is not written because a later one was written first.
inline constexpr const char* kOvertakenText =
    "Wireguard config not written: a renewal that came later has written its config already";

// Asks for a restart of the systemd unit `unit` with `mode` and waits, at most `time_limit`,
// until it is accepted; `stop` gives the wait up. The daemon passes dbus::restart_unit, which asks
// systemd's manager on the system bus.
using RestartUnit = asio::awaitable<Result<void>> (*)(std::string unit, std::string mode,
                                                      std::chrono::milliseconds time_limit,
                                                      std::stop_token stop);

class Updater {
public:
    Updater(Runtime& runtime, Paths paths, RestartUnit restart_unit,
            http::Limits limits = download_limits(),
            std::chrono::milliseconds restart_limit = kRestartTimeLimit,
            std::size_t max_downloads = kMaxConcurrentDownloads)
        : runtime_(runtime),
          paths_(std::move(paths)),
          restart_unit_(restart_unit),
          limits_(std::move(limits)),
          restart_limit_(restart_limit),
          max_downloads_(max_downloads),
          downloads_(max_downloads) {}

    // Downloads the configuration with `config`'s host and token, writes it and restarts the
    // wg-quick unit. At most `max_downloads` downloads run at a time; the others wait for their
    // turn in arrival order, and the wait counts against the download's total time limit. A
    // download follows no redirect to another origin than the host's. Downloads hold no thread
    // while they wait for the server. The file is written by one update at a time, in the order
    // of the updates' numbers (see arrived()): an update whose download ends after a later one
    // has written its file writes nothing, restarts nothing and fails with kOvertakenText, so the
    // newer configuration stays. Each update that wrote then asks for its own restart, waiting at
    // most `restart_limit` for systemd to accept it.
    asio::awaitable<Result<void>> update_wireguard(const OrvikConfiguration& config,
                                                   std::uint64_t number);
    // The same, numbered now.
    asio::awaitable<Result<void>> update_wireguard(const OrvikConfiguration& config) {
        return update_wireguard(config, arrived());
    }

    // The number of a renewal that arrives now: later arrivals get higher numbers. The daemon
    // numbers each call as it comes, before it is authorized, so that the calls are written in
    // the order they arrived.
    std::uint64_t arrived() { return ++numbered_; }

private:
    asio::awaitable<std::string> wireguard_interface_name();

    Runtime& runtime_;
    Paths paths_;
    RestartUnit restart_unit_;
    http::Limits limits_;
    std::chrono::milliseconds restart_limit_;
    std::size_t max_downloads_;
    AsyncSemaphore downloads_;
    // The number given last; renewals are numbered from 1.
    std::atomic<std::uint64_t> numbered_ = 0;
    // The number of the update whose file was written last; guarded by `install_`.
    std::uint64_t written_ = 0;
    AsyncMutex install_;
};

}  // namespace orvik::wireguard
