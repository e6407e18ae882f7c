#include "support/name_watch.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

namespace orvik::testing {

namespace {

constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";

}  // namespace

NameWatch::NameWatch(const PrivateBus& bus, std::string name)
    : name_(std::move(name)),
      connection_(bus.connect()),
      proxy_(sdbus::createProxy(*connection_, sdbus::ServiceName{kDriver},
                                sdbus::ObjectPath{kDriverPath})) {
    proxy_->uponSignal("NameOwnerChanged")
        .onInterface(kDriver)
        .call([this](const std::string& changed, const std::string&, const std::string& owner) {
            if (changed == name_) {
                std::lock_guard lock(mutex_);
                owner_ = owner;
                changed_.notify_all();
            }
        });
    connection_->enterEventLoopAsync();
    std::string owner;
    try {
        proxy_->callMethod("GetNameOwner")
            .onInterface(kDriver)
            .withArguments(name_)
            .storeResultsTo(owner);
    } catch (const sdbus::Error&) {
    }
    std::lock_guard lock(mutex_);
    if (owner_.empty()) {
        owner_ = owner;
    }
}

NameWatch::~NameWatch() {
    connection_->leaveEventLoop();
}

std::optional<std::uint32_t> NameWatch::wait_for_new_owner(std::chrono::milliseconds deadline,
                                                           const std::string& previous) {
    std::string owner;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline,
                               [&] { return !owner_.empty() && owner_ != previous; })) {
            return std::nullopt;
        }
        owner = owner_;
    }
    std::uint32_t pid = 0;
    proxy_->callMethod("GetConnectionUnixProcessID")
        .onInterface(kDriver)
        .withArguments(owner)
        .storeResultsTo(pid);
    return pid;
}

std::string NameWatch::owner() {
    std::lock_guard lock(mutex_);
    return owner_;
}

}  // namespace orvik::testing
