#pragma once

// The daemon runs as root, so every method it serves first asks polkit whether its caller may
// perform the method's action, through one Authorizer per connection that queues the checks.

#include <sdbus-c++/Message.h>
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <compare>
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
// How many checks of one user may wait for their turn, whatever connections the user calls
// from. Each waiting check holds its call's message; without this bound a user with many
// connections (the system bus allows 256 per user) could park tens of thousands of calls in the
// daemon. Two callers' worth.
inline constexpr std::size_t kMaxWaitingChecksPerUser = 2 * kMaxWaitingChecksPerCaller;
// How many callers' users the authorizer remembers, so that it asks the bus once per caller
// rather than once per call.
inline constexpr std::size_t kKnownCallers = 1024;

// The D-Bus error of a call refused because its caller or its user has too many checks waiting.
inline constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// The kinds of the errors of Authorizer::admit and Authorizer::check that are not polkit's
// answer.
// The caller's line, or all the lines of the caller's user, were full (kLimitsExceeded).
inline constexpr const char* kCheckLineFull = "polkit::line_full";
// The daemon is being stopped (kFailed, "orvikd is shutting down").
inline constexpr const char* kCheckDaemonStopping = "polkit::stopping";

// The user of callers that the bus no longer knows; no process runs as it.
inline constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

// Who asks: the caller's unique bus name and the user id the bus knows for it.
struct Caller {
    std::string bus_name;
    uid_t uid = 0;

    auto operator<=>(const Caller&) const = default;
};

// The polkit checks of one connection. At most `max_pending` are out at a time, and at most
// `max_pending_per_user` of them for one user; the others wait for their turn, up to
// `max_waiting_per_caller` per caller and `max_waiting_per_user` per user, and a call past either
// is refused at once. Each caller has its own line, in the order its calls came, and the callers
// take turns, one check each, so a caller that floods the daemon makes the others wait at most
// one round of turns. A caller whose user has all of its places taken keeps its turn for when
// one comes free.
//
// A call takes its place as it comes off the bus (admit), before its task runs, so a call
// refused for load costs nothing but its answer, and one user's many connections can make the
// daemon hold only so many calls. A caller is a unique bus name together with the user it was
// seen as: a name that left the bus before the daemon asked for its user is kUnknownUser's, and
// its calls wait in a line of their own. Every place, out at polkit or waiting, is held by a
// Ticket, charged to the user of its caller and given back to that same user when the ticket
// goes, whatever became of the caller or of the call's task in between.
class Authorizer {
public:
    struct Options {
        std::size_t max_pending = kMaxPendingChecks;
        std::size_t max_pending_per_user = kMaxPendingChecksPerUser;
        std::size_t max_waiting_per_caller = kMaxWaitingChecksPerCaller;
        std::size_t max_waiting_per_user = kMaxWaitingChecksPerUser;
        std::size_t known_callers = kKnownCallers;
        // The limit of each check once it is out at polkit; the wait for a turn has none.
        std::chrono::microseconds time_limit = kPolkitTimeLimit;
        // Requested when the daemon is being stopped: the checks still waiting are refused at
        // once, none goes out any more, and a check that polkit allows afterwards is refused too,
        // so that no operation starts. A token that is never requested: the daemon serves for
        // good.
        std::stop_token stopping;
    };

    class Ticket;

    // Asks polkit on `bus`, the connection whose calls it checks. Callers' users are asked on
    // `lookups`, a connection of its own to the same bus: the bus's answers there do not queue
    // behind the calls that come in on `bus`, which a flood of calls could make long.
    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus,
               std::shared_ptr<BusConnection> lookups, Options options);
    Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus,
               std::shared_ptr<BusConnection> lookups)
        : Authorizer(runtime, std::move(bus), std::move(lookups), Options{}) {}
    ~Authorizer();

    Authorizer(const Authorizer&) = delete;
    Authorizer& operator=(const Authorizer&) = delete;

    // The caller behind `bus_name`: its user as the bus tells it, asked once per name and waited
    // for on the calling thread; kUnknownUser when the bus no longer knows the name.
    Caller identify(const std::string& bus_name);

    // Takes a place for a call of `caller`: out at polkit when there is one, else at the end of
    // the caller's line. Fails with kCheckLineFull when the caller's line or its user's waiting
    // places are full, with kCheckDaemonStopping when the daemon is being stopped.
    Result<Ticket> admit(const Caller& caller);

    // Waits for the ticket's turn, then asks polkit as check_authorization does; the ticket's
    // place goes back when this returns. The error's kind is kCheckDaemonStopping when the daemon
    // is being stopped, else polkit's. When the run time stops, the checks still waiting fail at
    // once.
    asio::awaitable<Result<void>> check(Ticket ticket, std::string action_id);

private:
    // Why a check leaves its line or never joins one.
    enum class Admission {
        granted,
        caller_line_full,
        user_lines_full,
        daemon_stopping,
        runtime_stopped
    };
    // Resumes a check that waits for its turn.
    using Resume = std::move_only_function<void(Admission)>;
    struct Place;

    static Error refusal(Admission why, const Options& options);
    asio::awaitable<Admission> wait_for_turn(const std::shared_ptr<Place>& place);
    [[nodiscard]] bool has_room_for(uid_t uid) const;
    // Takes a place out at polkit for `uid`.
    void take_place(uid_t uid);
    // What a ticket does when it goes: gives its place back.
    void release(const std::shared_ptr<Place>& place);
    // Hands the places out at polkit that are free to the waiting checks whose turn it is; the
    // lock is held. Returns how to resume those that wait in check().
    std::vector<Resume> hand_out_places();
    void close(Admission why);

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<BusConnection> lookups_;
    const Options options_;

    std::mutex mutex_;
    // Set once the checks stop going out; new checks are refused for this reason.
    std::optional<Admission> closed_;
    std::size_t pending_ = 0;
    // The checks out at polkit of each user that has any.
    std::map<uid_t, std::size_t> pending_per_user_;
    // The waiting checks of each user that has any, in all of the user's lines.
    std::map<uid_t, std::size_t> waiting_per_user_;
    // The waiting checks of each caller, in arrival order.
    std::map<Caller, std::deque<std::shared_ptr<Place>>> lines_;
    // The callers with waiting checks, the one whose turn is next first.
    std::deque<Caller> turns_;
    // The users of the callers seen last, and in which order they were learned.
    std::map<std::string, uid_t> known_users_;
    std::deque<std::string> known_order_;

    // Declared last: they may run close() at once, and go before everything it touches.
    std::stop_callback<std::function<void()>> on_daemon_stopping_;
    std::stop_callback<std::function<void()>> on_runtime_stop_;
};

// A call's place, out at polkit or in its caller's line. Moving it moves the place; destroying
// it gives the place back to the user it was charged to. The authorizer outlives its tickets.
class Authorizer::Ticket {
public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

private:
    friend class Authorizer;
    Ticket(Authorizer& authorizer, std::shared_ptr<Place> place)
        : authorizer_(&authorizer), place_(std::move(place)) {}

    Authorizer* authorizer_;
    std::shared_ptr<Place> place_;
};

// Runs on the connection's event loop as `call` comes off the bus, before its task: identifies
// the caller and takes the call's place at polkit or in its caller's line. When there is none,
// the call is answered at once (LimitsExceeded; the refusal of a stopping daemon) and nothing is
// returned.
std::optional<Authorizer::Ticket> admit(Authorizer& authorizer, const sdbus::MethodCall& call);

// In the call's task: asks polkit, once it is the ticket's turn, whether the caller may perform
// `action_id`. When it may not, or polkit cannot be asked, the call is answered with
// AccessDenied; when the daemon is being stopped, with the refusal of a stopping daemon. Then
// false is returned.
asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                Authorizer::Ticket ticket, std::string action_id);

}  // namespace orvik::dbus
