// Stand-in for systemd's manager object: owns org.freedesktop.systemd1 on a (private) bus and
// records RestartUnit calls. A test can make the calls fail, or hold them unanswered to keep one
// in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/recorder.hpp"

namespace sdbus {
class IConnection;
class IObject;
class MethodCall;
}  // namespace sdbus

namespace orvik::testing {

class SystemdStandIn {
public:
    static constexpr const char* kBusName = "org.freedesktop.systemd1";
    static constexpr const char* kObjectPath = "/org/freedesktop/systemd1";
    static constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";
    static constexpr const char* kJobPathPrefix = "/org/freedesktop/systemd1/job/";

    struct Restart {
        std::string unit;
        std::string mode;
    };

    using Observer = std::function<void(const Restart&)>;

    // Connects to the bus at `bus_address`, exports the manager object, takes the well-known name
    // and starts serving on the connection's own event loop thread.
    explicit SystemdStandIn(const std::string& bus_address);
    // Calls still held are dropped unanswered; the bus then tells their callers that we left.
    ~SystemdStandIn();

    SystemdStandIn(const SystemdStandIn&) = delete;
    SystemdStandIn& operator=(const SystemdStandIn&) = delete;

    // When set, RestartUnit is answered with this D-Bus error name (for example
    // "org.freedesktop.systemd1.NoSuchUnit") and the message "Unit <unit> not found.".
    void set_fail(std::optional<std::string> error_name);

    // While on, RestartUnit calls are recorded but left unanswered until release(). Turning it
    // off does not answer the calls already held.
    void set_hold(bool hold);
    // Answers every held call (with a job path, or the error set by set_fail at this moment) and
    // returns how many there were. Safe to call from any thread.
    std::size_t release();
    std::size_t held() const;

    // Called (on the event loop thread) for every RestartUnit as it arrives.
    void set_observer(Observer observer);

    std::vector<Restart> restarts() const;
    // Waits until at least `n` calls have been recorded; false if the deadline passed first.
    bool wait_for_restarts(std::size_t n, std::chrono::milliseconds deadline) const;
    void clear_restarts();

private:
    struct Pending;

    void on_restart(sdbus::MethodCall call);
    void answer(const Pending& pending);

    mutable std::mutex mutex_;
    std::optional<std::string> fail_;
    bool hold_ = false;
    std::uint64_t next_job_ = 1;
    Observer observer_;
    Recorder<Restart> restarts_;
    std::vector<std::unique_ptr<Pending>> pending_;

    // Declared last so they go first: the object must not outlive the connection it is on.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::testing
