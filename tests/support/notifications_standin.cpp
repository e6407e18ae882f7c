#include "support/notifications_standin.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

#include "support/vtable_items.hpp"

namespace orvik::testing {

NotificationsStandIn::NotificationsStandIn(const std::string& bus_address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)),
      object_(sdbus::createObject(*connection_, sdbus::ObjectPath{kObjectPath})) {
    object_
        ->addVTable(method_item("Notify", "susssasa{sv}i", "u",
                                [this](sdbus::MethodCall call) { on_notify(std::move(call)); },
                                {"app_name", "replaces_id", "app_icon", "summary", "body",
                                 "actions", "hints", "expire_timeout"},
                                {"id"}))
        .forInterface(sdbus::InterfaceName{kInterface});
    connection_->requestName(sdbus::ServiceName{kBusName});
    connection_->enterEventLoopAsync();
}

NotificationsStandIn::~NotificationsStandIn() {
    connection_->leaveEventLoop();
    std::lock_guard lock(mutex_);
    held_.clear();
}

void NotificationsStandIn::set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

void NotificationsStandIn::set_observer(std::function<void(const Notification&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void NotificationsStandIn::on_notify(sdbus::MethodCall call) {
    Notification n;
    std::map<std::string, sdbus::Variant> hints;
    call >> n.app_name >> n.replaces_id >> n.icon >> n.summary >> n.body >> n.actions >> hints >>
        n.expire_timeout;
    for (const auto& [name, value] : hints) {
        n.hint_names.push_back(name);
        if (name == "urgency" && value.containsValueOfType<std::uint8_t>()) {
            n.urgency = value.get<std::uint8_t>();
        }
        if (name == "resident" && value.containsValueOfType<bool>()) {
            n.resident = value.get<bool>();
        }
    }
    std::uint32_t id = 0;
    std::function<void(const Notification&)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
        if (hold_) {
            held_.push_back(std::make_unique<sdbus::MethodCall>(std::move(call)));
        } else {
            id = next_id_++;
        }
    }
    if (observer) {
        observer(n);
    }
    notifications_.add(std::move(n));
    if (id != 0) {
        auto reply = call.createReply();
        reply << id;
        reply.send();
    }
}

}  // namespace orvik::testing
