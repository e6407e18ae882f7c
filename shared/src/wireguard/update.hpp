#pragma once

// Renewing the computer's WireGuard configuration: download it from the server, write it under
// the WireGuard directory and have systemd restart the matching wg-quick unit.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "runtime/async_mutex.hpp"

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

class Updater {
public:
    Updater(Runtime& runtime, Paths paths) : runtime_(runtime), paths_(std::move(paths)) {}

    // Downloads the configuration with `config`'s host and token, writes it and restarts the
    // wg-quick unit. Downloads may overlap; writing and restarting happen one update at a time.
    asio::awaitable<Result<void>> update_wireguard(const OrvikConfiguration& config);

private:
    asio::awaitable<std::string> wireguard_interface_name();

    Runtime& runtime_;
    Paths paths_;
    AsyncMutex install_;
};

}  // namespace orvik::wireguard
