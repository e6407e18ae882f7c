#include "support/polkit_standin.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <utility>

#include "support/vtable_items.hpp"

namespace orvik::testing {

namespace {

using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
using AuthorizationResult = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;

}  // namespace

PolkitStandIn::PolkitStandIn(const std::string& bus_address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)),
      object_(sdbus::createObject(*connection_, sdbus::ObjectPath{kObjectPath})) {
    object_
        ->addVTable(method_item("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                                [this](sdbus::MethodCall call) { on_check(std::move(call)); },
                                {"subject", "action_id", "details", "flags", "cancellation_id"},
                                {"result"}))
        .forInterface(sdbus::InterfaceName{kInterface});
    // The object is exported before the name is taken; calls that arrive before the loop runs
    // simply wait in the socket.
    connection_->requestName(sdbus::ServiceName{kBusName});
    connection_->enterEventLoopAsync();
}

PolkitStandIn::~PolkitStandIn() {
    // Joins the event loop thread, so no callback runs while the members go away.
    connection_->leaveEventLoop();
    held_.clear();
}

void PolkitStandIn::set_answer(bool authorized) {
    std::lock_guard lock(mutex_);
    default_answer_ = authorized;
}

void PolkitStandIn::set_answer(const std::string& action_id, bool authorized) {
    std::lock_guard lock(mutex_);
    answers_[action_id] = authorized;
}

void PolkitStandIn::set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

void PolkitStandIn::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<PolkitStandIn::Check> PolkitStandIn::checks() const {
    return checks_.all();
}

bool PolkitStandIn::wait_for_checks(std::size_t n, std::chrono::milliseconds deadline) const {
    return checks_.wait_for(n, deadline);
}

void PolkitStandIn::clear_checks() {
    checks_.clear();
}

void PolkitStandIn::hold() {
    hold([](const Check&) { return true; });
}

void PolkitStandIn::hold(std::function<bool(const Check&)> which) {
    std::lock_guard lock(mutex_);
    holding_ = std::move(which);
}

void PolkitStandIn::release() {
    std::vector<std::pair<sdbus::MethodCall, Check>> held;
    {
        std::lock_guard lock(mutex_);
        holding_ = nullptr;
        held.swap(held_);
    }
    for (auto& [call, check] : held) {
        answer(call, check);
    }
}

std::size_t PolkitStandIn::max_held() const {
    std::lock_guard lock(mutex_);
    return max_held_;
}

std::vector<PolkitStandIn::Check> PolkitStandIn::received() const {
    return received_.all();
}

bool PolkitStandIn::wait_for_received(std::size_t n, std::chrono::milliseconds deadline) const {
    return received_.wait_for(n, deadline);
}

void PolkitStandIn::on_check(sdbus::MethodCall call) {
    Subject subject;
    std::string action_id;
    std::map<std::string, std::string> details;
    std::uint32_t flags = 0;
    std::string cancellation_id;
    call >> subject >> action_id >> details >> flags >> cancellation_id;

    Check check;
    check.subject_kind = std::get<0>(subject);
    const auto& subject_details = std::get<1>(subject);
    if (auto it = subject_details.find("name");
        it != subject_details.end() && it->second.containsValueOfType<std::string>()) {
        check.bus_name = it->second.get<std::string>();
    }
    check.action_id = action_id;
    check.flags = flags;

    bool held = false;
    {
        std::lock_guard lock(mutex_);
        if (holding_ && holding_(check)) {
            held_.emplace_back(std::move(call), check);
            max_held_ = std::max(max_held_, held_.size());
            held = true;
        }
    }
    // Recorded once it is held, so a test that has seen it come can release it.
    received_.add(check);
    if (!held) {
        answer(call, check);
    }
}

void PolkitStandIn::answer(sdbus::MethodCall& call, const Check& check) {
    Verdict verdict;
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        if (fail_) {
            verdict = Verdict::failed;
        } else {
            const auto it = answers_.find(check.action_id);
            const bool authorized = it != answers_.end() ? it->second : default_answer_;
            verdict = authorized ? Verdict::yes : Verdict::no;
        }
        observer = observer_;
    }

    // Recorded before the answer goes out: whoever has seen the effect of an answer also sees the
    // check, and checks are recorded in the order they are answered.
    checks_.add(check);

    if (verdict == Verdict::failed) {
        call.createErrorReply(sdbus::Error(sdbus::Error::Name{kFailedError},
                                           "Authorization check failed (as told)"))
            .send();
    } else {
        auto reply = call.createReply();
        reply << AuthorizationResult(verdict == Verdict::yes, false,
                                     std::map<std::string, std::string>{});
        reply.send();
    }

    if (observer) {
        observer(check, verdict);
    }
}

}  // namespace orvik::testing
