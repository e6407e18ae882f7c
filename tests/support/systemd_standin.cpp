#include "support/systemd_standin.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

#include "support/vtable_items.hpp"

namespace orvik::testing {

struct SystemdStandIn::Pending {
    sdbus::MethodCall call;
    Restart restart;
    std::uint64_t job = 0;
};

SystemdStandIn::SystemdStandIn(const std::string& bus_address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)),
      object_(sdbus::createObject(*connection_, sdbus::ObjectPath{kObjectPath})) {
    // Registered through the raw callback so the reply can be sent later, from another thread,
    // when the call is held.
    object_
        ->addVTable(method_item("RestartUnit", "ss", "o",
                                [this](sdbus::MethodCall call) { on_restart(std::move(call)); },
                                {"name", "mode"}, {"job"}))
        .forInterface(sdbus::InterfaceName{kInterface});
    connection_->requestName(sdbus::ServiceName{kBusName});
    connection_->enterEventLoopAsync();
}

SystemdStandIn::~SystemdStandIn() {
    // Joins the event loop thread, so no callback runs while the members go away.
    connection_->leaveEventLoop();
    // Held calls reference the connection; drop them while it still exists.
    std::lock_guard lock(mutex_);
    pending_.clear();
}

void SystemdStandIn::set_fail(std::optional<std::string> error_name) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error_name);
}

void SystemdStandIn::set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

std::size_t SystemdStandIn::release() {
    std::vector<std::unique_ptr<Pending>> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    // sdbus-c++ serialises sends with the connection's own lock, so replying from this thread
    // while the event loop runs on another is fine.
    for (const auto& p : pending) {
        answer(*p);
    }
    return pending.size();
}

std::size_t SystemdStandIn::held() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void SystemdStandIn::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<SystemdStandIn::Restart> SystemdStandIn::restarts() const {
    return restarts_.all();
}

bool SystemdStandIn::wait_for_restarts(std::size_t n, std::chrono::milliseconds deadline) const {
    return restarts_.wait_for(n, deadline);
}

void SystemdStandIn::clear_restarts() {
    restarts_.clear();
}

void SystemdStandIn::on_restart(sdbus::MethodCall call) {
    auto pending = std::make_unique<Pending>();
    call >> pending->restart.unit >> pending->restart.mode;
    pending->call = std::move(call);
    const Restart restart = pending->restart;

    Observer observer;
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        pending->job = next_job_++;
        observer = observer_;
        hold = hold_;
        if (hold) {
            pending_.push_back(std::move(pending));
        }
    }
    restarts_.add(restart);

    if (!hold) {
        answer(*pending);
    }
    if (observer) {
        observer(restart);
    }
}

void SystemdStandIn::answer(const Pending& pending) {
    std::optional<std::string> fail;
    {
        std::lock_guard lock(mutex_);
        fail = fail_;
    }
    if (fail) {
        pending.call
            .createErrorReply(sdbus::Error(sdbus::Error::Name{*fail},
                                           "Unit " + pending.restart.unit + " not found."))
            .send();
        return;
    }
    auto reply = pending.call.createReply();
    reply << sdbus::ObjectPath(kJobPathPrefix + std::to_string(pending.job));
    reply.send();
}

}  // namespace orvik::testing
