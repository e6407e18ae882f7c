// Stand-in for the polkit authority: owns org.freedesktop.PolicyKit1 on a (private) bus and answers
// CheckAuthorization the way the test tells it to, recording every request it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/recorder.hpp"

namespace sdbus {
class IConnection;
class IObject;
class MethodCall;
}  // namespace sdbus

namespace orvik::testing {

class PolkitStandIn {
public:
    static constexpr const char* kBusName = "org.freedesktop.PolicyKit1";
    static constexpr const char* kObjectPath = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
    static constexpr const char* kFailedError = "org.freedesktop.PolicyKit1.Error.Failed";

    struct Check {
        std::string subject_kind;  // e.g. "system-bus-name" or "unix-process"
        std::string bus_name;      // subject details["name"] when it is a string, else empty
        std::string action_id;
        std::uint32_t flags = 0;
    };

    enum class Verdict { yes, no, failed };
    using Observer = std::function<void(const Check&, Verdict)>;

    // Connects to the bus at `bus_address`, exports the authority object, takes the well-known
    // name and starts serving on the connection's own event loop thread. Throws sdbus::Error if
    // the bus refuses the name.
    explicit PolkitStandIn(const std::string& bus_address);
    ~PolkitStandIn();

    PolkitStandIn(const PolkitStandIn&) = delete;
    PolkitStandIn& operator=(const PolkitStandIn&) = delete;

    // Default answer for every action (initially true).
    void set_answer(bool authorized);
    // Answer for one action, overriding the default.
    void set_answer(const std::string& action_id, bool authorized);
    // When true, every check is answered with the D-Bus error kFailedError.
    void set_fail(bool fail);
    // Called (on the event loop thread) for every request after it has been answered.
    void set_observer(Observer observer);

    std::vector<Check> checks() const;
    // Waits until at least `n` checks have been recorded; false if the deadline passed first.
    bool wait_for_checks(std::size_t n, std::chrono::milliseconds deadline) const;
    void clear_checks();

    // From now on checks are held without an answer, like a polkit that is busy.
    void hold();
    // From now on the checks for which `which` is true are held, like a polkit waiting for the
    // authentication agent of their user; the others are answered at once.
    void hold(std::function<bool(const Check&)> which);
    // Answers the held checks in the order they came, each as it would have been answered at
    // once, and stops holding.
    void release();
    // The most checks held at the same time.
    std::size_t max_held() const;

    // Every check in the order it came, answered or held.
    std::vector<Check> received() const;
    // Waits until at least `n` checks have come; false if the deadline passed first.
    bool wait_for_received(std::size_t n, std::chrono::milliseconds deadline) const;

private:
    void on_check(sdbus::MethodCall call);
    void answer(sdbus::MethodCall& call, const Check& check);

    mutable std::mutex mutex_;
    bool default_answer_ = true;
    std::map<std::string, bool> answers_;
    bool fail_ = false;
    Observer observer_;
    Recorder<Check> checks_;
    Recorder<Check> received_;
    // Which checks are held; none when empty.
    std::function<bool(const Check&)> holding_;
    std::size_t max_held_ = 0;
    // Released before the connection (see the destructor): a message must not outlive it.
    std::vector<std::pair<sdbus::MethodCall, Check>> held_;

    // Declared last so they go first: the object must not outlive the connection it is on.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::testing
