#pragma once

// The daemon runs as root, so every method it serves first asks polkit whether its caller may
// perform the method's action, through one Authorizer per connection that queues the checks.

#include <sdbus-c++/Message.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "dbus/clients/polkit.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

class BusConnection;

// How many checks one connection has out at polkit at a time. The system bus lets a connection
// wait for at most 128 replies (max_replies_per_connection) and refuses every further call with
// LimitsExceeded; 32 keeps the daemon's checks well below that, with room for the few other
// calls it makes on the connection, while polkit, which answers in milliseconds, still gets
// enough to work on.
inline constexpr std::size_t kMaxPendingChecks = 32;

// The polkit checks of one connection. At most `max_pending` are out at a time; the others wait
// for their turn instead of being refused. Each caller (a unique bus name) has its own line, in
// the order its calls came, and the callers take turns, one check each, so a caller that floods
// the daemon makes the others wait at most one round of turns.
class Authorizer {
public:
    struct Options {
        std::size_t max_pending = kMaxPendingChecks;
        // The limit of each check once it is out at polkit; the wait for a turn has none.
        std::chrono::microseconds time_limit = kPolkitTimeLimit;
    };

    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus, Options options);
    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus)
        : Authorizer(runtime, std::move(bus), Options{}) {}

    Authorizer(const Authorizer&) = delete;
    Authorizer& operator=(const Authorizer&) = delete;

    // As check_authorization, once it is `bus_name`'s turn. When the run time stops, the checks
    // still waiting fail at once.
    asio::awaitable<Result<void>> check(std::string bus_name, std::string action_id);

private:
    // Resumes a waiting check: true when it may go out, false when the run time stops.
    using Resume = std::move_only_function<void(bool)>;
    class Turn;

    asio::awaitable<bool> wait_for_turn(const std::string& bus_name);
    void finished();
    void stop();

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    const Options options_;

    std::mutex mutex_;
    bool stopped_ = false;
    std::size_t pending_ = 0;
    // The waiting checks of each caller, in arrival order.
    std::map<std::string, std::deque<Resume>> waiting_;
    // The callers with waiting checks, the one whose turn is next first.
    std::deque<std::string> turns_;

    // Declared last: it may run stop() at once, and goes before everything it touches.
    std::stop_callback<std::function<void()>> on_stop_;
};

// Asks polkit, through the connection's queue of checks, whether the caller may perform
// `action_id`. When it may not, or polkit cannot be asked, the call is answered with AccessDenied
// and false is returned.
asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                std::string action_id);

}  // namespace orvik::dbus
