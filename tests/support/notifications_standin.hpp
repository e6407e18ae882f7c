// Stand-in for the desktop notification service: owns org.freedesktop.Notifications on a
// (private) session bus and records every Notify call. A test can hold the calls unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

class NotificationsStandIn {
public:
    static constexpr const char* kBusName = "org.freedesktop.Notifications";
    static constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    struct Notification {
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        // The "urgency" hint when present and a byte.
        std::optional<std::uint8_t> urgency;
        // The "resident" hint when present and a boolean.
        std::optional<bool> resident;
        std::vector<std::string> hint_names;
        std::int32_t expire_timeout = 0;
    };

    explicit NotificationsStandIn(const std::string& bus_address);
    ~NotificationsStandIn();

    NotificationsStandIn(const NotificationsStandIn&) = delete;
    NotificationsStandIn& operator=(const NotificationsStandIn&) = delete;

    // While on, Notify calls are recorded but never answered.
    void set_hold(bool hold);

    // Called (on the event loop thread) for every Notify as it arrives.
    void set_observer(std::function<void(const Notification&)> observer);

    std::vector<Notification> notifications() const { return notifications_.all(); }
    bool wait_for_notifications(std::size_t n, std::chrono::milliseconds deadline) const {
        return notifications_.wait_for(n, deadline);
    }

private:
    void on_notify(sdbus::MethodCall call);

    mutable std::mutex mutex_;
    bool hold_ = false;
    std::function<void(const Notification&)> observer_;
    std::uint32_t next_id_ = 1;
    std::vector<std::unique_ptr<sdbus::MethodCall>> held_;
    Recorder<Notification> notifications_;

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::testing
