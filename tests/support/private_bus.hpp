// A private dbus-daemon for tests: each instance runs its own broker in a temporary directory, so
// tests can own well-known names such as org.freedesktop.PolicyKit1 without touching the machine's
// real buses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace orvik::testing {

class PrivateBus {
public:
    // Only decides the <type> written into the daemon's configuration.
    enum class Kind { system, session };

    struct Options {
        Kind kind = Kind::system;
        // Well-known names that the bus policy forbids anybody to own.
        std::vector<std::string> denied_names;
        // How long to wait for the daemon to print its address.
        std::chrono::milliseconds start_deadline{10'000};
        // How many replies one connection may wait for at a time; further calls are refused
        // with LimitsExceeded. Unset: the bus's own default (128, as on the system bus).
        std::optional<int> max_replies_per_connection;
    };

    // Starts the daemon; throws std::runtime_error if it cannot be started or does not report its
    // address before the deadline.
    PrivateBus();
    explicit PrivateBus(Kind kind, std::vector<std::string> denied_names = {});
    explicit PrivateBus(Options options);

    // Stops the daemon (SIGTERM, then SIGKILL if it lingers), restores any environment variable
    // changed by export_as_*() and removes the temporary directory.
    ~PrivateBus();

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    PrivateBus(PrivateBus&&) = delete;
    PrivateBus& operator=(PrivateBus&&) = delete;

    // The address printed by the daemon, e.g. "unix:path=/tmp/orvik-bus-XXXXXX/bus,guid=...".
    const std::string& address() const { return address_; }

    // Path of the listening socket.
    std::string socket_path() const;

    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }

    // Point DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS at this bus, so code that opens
    // "the system bus" or "the session bus" lands here. The previous value is restored when the
    // bus is destroyed.
    void export_as_system_bus();
    void export_as_session_bus();

    // A new client connection to this bus (not yet running an event loop).
    std::unique_ptr<sdbus::IConnection> connect() const;
    // The same, made by user `uid`: the bus knows the connection as that user's. Needs root, and
    // a user of this system's user database (the bus looks up the user's groups and refuses
    // the connection of an unknown user). Throws when the connection cannot be made.
    std::unique_ptr<sdbus::IConnection> connect_as(uid_t uid) const;

private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> previous;
    };

    void start(const Options& options);
    void write_config(const Options& options) const;
    void spawn_daemon(std::chrono::milliseconds deadline);
    void stop() noexcept;
    void export_variable(const char* name);

    Kind kind_ = Kind::system;
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
    std::vector<SavedVariable> saved_env_;
};

}  // namespace orvik::testing
