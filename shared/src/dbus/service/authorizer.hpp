#pragma once

// The daemon runs as root, so every method it serves first asks polkit whether its caller may
// perform the method's action, through one Authorizer per connection that queues the checks.

#include <sdbus-c++/Message.h>
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// How many of them may be one user's (whatever connections the user calls from). polkit may ask
// the user to authenticate and waits for the user's agent up to the time limit of a check; a
// user whose agent never answers thus holds at most half the places, and the other users' checks
// go out on the rest.
inline constexpr std::size_t kMaxPendingChecksPerUser = 16;
// How many checks of one caller (a unique bus name) may wait for their turn. As many as the
// system bus lets a connection wait for replies, so a caller that waits for its answers never
// meets this bound; a caller that sends calls without waiting for answers does.
inline constexpr std::size_t kMaxWaitingChecksPerCaller = 128;

// The D-Bus error of a call refused because its caller has too many checks waiting.
inline constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// The kinds of the errors of Authorizer::check that are not polkit's answer.
// The caller's line was full (kLimitsExceeded).
inline constexpr const char* kCheckLineFull = "polkit::line_full";
// The daemon is being stopped (kFailed, "orvikd is shutting down").
inline constexpr const char* kCheckDaemonStopping = "polkit::stopping";

// The user of callers that the bus no longer knows; no process runs as it.
inline constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

// Who asks: the caller's unique bus name and the user id the bus knows for it.
struct Caller {
    std::string bus_name;
    uid_t uid = 0;
};

// The polkit checks of one connection. At most `max_pending` are out at a time, and at most
// `max_pending_per_user` of them for one user; the others wait for their turn, up to
// `max_waiting_per_caller` per caller, and a check past that is refused at once. Each caller (a
// unique bus name) has its own line, in the order its calls came, and the callers take turns,
// one check each, so a caller that floods the daemon makes the others wait at most one round of
// turns. A caller whose user has all of its places taken keeps its turn for when one comes free.
class Authorizer {
public:
    struct Options {
        std::size_t max_pending = kMaxPendingChecks;
        std::size_t max_pending_per_user = kMaxPendingChecksPerUser;
        std::size_t max_waiting_per_caller = kMaxWaitingChecksPerCaller;
        // The limit of each check once it is out at polkit; the wait for a turn has none.
        std::chrono::microseconds time_limit = kPolkitTimeLimit;
        // Requested when the daemon is being stopped: the checks still waiting are refused at
        // once, none goes out any more, and a check that polkit allows afterwards is refused too,
        // so that no operation starts. A token that is never requested: the daemon serves for
        // good.
        std::stop_token stopping;
    };

    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus, Options options);
    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus)
        : Authorizer(runtime, std::move(bus), Options{}) {}

    Authorizer(const Authorizer&) = delete;
    Authorizer& operator=(const Authorizer&) = delete;

    // The caller behind `bus_name`, with its user id asked from the bus.
    asio::awaitable<Result<Caller>> identify(std::string bus_name);

    // As check_authorization, once it is `caller`'s turn. The error's kind is kCheckLineFull when
    // the caller's line is full, kCheckDaemonStopping when the daemon is being stopped, else
    // polkit's. When the run time stops, the checks still waiting fail at once.
    asio::awaitable<Result<void>> check(Caller caller, std::string action_id);

private:
    // Why a check leaves the line.
    enum class Admission { granted, line_full, daemon_stopping, runtime_stopped };
    // Resumes a waiting check.
    using Resume = std::move_only_function<void(Admission)>;
    class Turn;

    // The waiting checks of one caller, in arrival order.
    struct Line {
        uid_t uid = 0;
        std::deque<Resume> waiting;
    };

    asio::awaitable<Admission> wait_for_turn(const Caller& caller);
    [[nodiscard]] bool has_room_for(uid_t uid) const;
    void finished(uid_t uid);
    void close(Admission why);

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    const Options options_;

    std::mutex mutex_;
    // Set once the checks stop going out; new checks are refused for this reason.
    std::optional<Admission> closed_;
    std::size_t pending_ = 0;
    // The checks out at polkit of each user that has any.
    std::map<uid_t, std::size_t> pending_per_user_;
    // The waiting checks of each caller.
    std::map<std::string, Line> lines_;
    // The callers with waiting checks, the one whose turn is next first.
    std::deque<std::string> turns_;

    // Declared last: they may run close() at once, and go before everything it touches.
    std::stop_callback<std::function<void()>> on_daemon_stopping_;
    std::stop_callback<std::function<void()>> on_runtime_stop_;
};

// Asks polkit, through the connection's queue of checks, whether the caller may perform
// `action_id`. When it may not, or polkit cannot be asked, the call is answered with AccessDenied;
// when the caller has too many checks waiting, with LimitsExceeded; when the daemon is being
// stopped, with the refusal of a stopping daemon. Then false is returned.
asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                std::string action_id);

}  // namespace orvik::dbus
