// Watches a private bus as a monitor (org.freedesktop.DBus.Monitoring.BecomeMonitor) and counts
// the messages that match a rule, also those addressed to the bus itself. Needs root.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/recorder.hpp"
#include "support/unique_sd_bus.hpp"

namespace orvik::testing {

class PrivateBus;

class BusMonitor {
public:
    // Starts watching for messages that match `rule` (a match rule, for example
    // "type='method_call',member='GetConnectionUnixUser'"). Throws std::runtime_error when the
    // bus refuses.
    BusMonitor(const PrivateBus& bus, const std::string& rule);
    ~BusMonitor();

    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // Waits until at least `n` messages have matched; false if the deadline passed first.
    bool wait_for(std::size_t n, std::chrono::milliseconds deadline) const;
    std::size_t count() const;

private:
    void run(const std::stop_token& stop);

    UniqueSdBus bus_;
    int wake_fd_ = -1;
    // The member of each message seen.
    Recorder<std::string> seen_;
    std::jthread thread_;
};

}  // namespace orvik::testing
