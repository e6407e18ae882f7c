#include "signal_counter.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/pacman_service.hpp"
#include "support/private_bus.hpp"

namespace orvik::bench {

SignalCounter::SignalCounter(const testing::PrivateBus& bus, const std::string& sender,
                             const std::string& path)
    : connection_(bus.connect()),
      proxy_(
          sdbus::createProxy(*connection_, sdbus::ServiceName{sender}, sdbus::ObjectPath{path})) {
    const auto on = [this](const char* member, sdbus::signal_handler handler) {
        proxy_->registerSignalHandler(sdbus::InterfaceName{dbus::kPacmanInterface},
                                      sdbus::SignalName{member}, std::move(handler));
    };
    on("Log", [this](sdbus::Signal signal) {
        sdbus::Struct<std::string, std::string> body;
        signal >> body;
        const std::lock_guard lock(mutex_);
        ++counts_.log;
    });
    on("Download", [this](sdbus::Signal signal) {
        if (dbus::read_download_progress(signal)) {
            const std::lock_guard lock(mutex_);
            ++counts_.download;
        }
    });
    on("Update", [this](sdbus::Signal signal) {
        if (dbus::read_update_progress(signal)) {
            const auto now = Clock::now();
            {
                const std::lock_guard lock(mutex_);
                ++counts_.update;
                last_update_ = now;
            }
            changed_.notify_all();
        }
    });
    on("Finished", [this](const sdbus::Signal&) { ended(true); });
    on("Failure", [this](const sdbus::Signal&) { ended(false); });
    connection_->enterEventLoopAsync();
}

SignalCounter::~SignalCounter() {
    connection_->leaveEventLoop();
}

void SignalCounter::ended(bool finished) {
    const auto now = Clock::now();
    {
        const std::lock_guard lock(mutex_);
        ++(finished ? counts_.finished : counts_.failure);
        last_end_ = now;
    }
    changed_.notify_all();
}

SignalCounts SignalCounter::counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}

bool SignalCounter::wait_for_ends(std::size_t ends, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return counts_.ends() >= ends; });
}

bool SignalCounter::wait_for_updates(std::size_t updates,
                                     std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return counts_.update >= updates; });
}

Clock::time_point SignalCounter::last_update() const {
    const std::lock_guard lock(mutex_);
    return last_update_;
}

Clock::time_point SignalCounter::last_end() const {
    const std::lock_guard lock(mutex_);
    return last_end_;
}

}  // namespace orvik::bench
