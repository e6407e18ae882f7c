#include "support/bus_monitor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/private_bus.hpp"

namespace orvik::testing {
namespace {

std::runtime_error failure(const std::string& what, int rc) {
    return std::runtime_error("BusMonitor: " + what + ": " + std::strerror(-rc));
}

}  // namespace

BusMonitor::BusMonitor(const PrivateBus& bus, const std::string& rule) {
    sd_bus* raw = nullptr;
    if (const int rc = ::sd_bus_new(&raw); rc < 0) {
        throw failure("sd_bus_new", rc);
    }
    bus_.reset(raw);
    int rc = ::sd_bus_set_address(raw, bus.address().c_str());
    if (rc >= 0) {
        rc = ::sd_bus_set_bus_client(raw, 1);
    }
    if (rc >= 0) {
        rc = ::sd_bus_set_monitor(raw, 1);
    }
    if (rc >= 0) {
        rc = ::sd_bus_start(raw);
    }
    if (rc < 0) {
        throw failure("connecting", rc);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    rc = ::sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                              "asu", 1, rule.c_str(), std::uint32_t{0});
    if (rc < 0) {
        const std::string text = error.message != nullptr ? error.message : std::strerror(-rc);
        ::sd_bus_error_free(&error);
        throw std::runtime_error("BusMonitor: BecomeMonitor: " + text);
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        throw failure("eventfd", -errno);
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

BusMonitor::~BusMonitor() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof(one));
    thread_.join();
    ::close(wake_fd_);
}

bool BusMonitor::wait_for(std::size_t n, std::chrono::milliseconds deadline) const {
    return seen_.wait_for(n, deadline);
}

std::size_t BusMonitor::count() const {
    return seen_.all().size();
}

void BusMonitor::run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        sd_bus_message* message = nullptr;
        const int rc = ::sd_bus_process(bus_.get(), &message);
        if (rc < 0) {
            return;
        }
        if (message != nullptr) {
            const char* member = ::sd_bus_message_get_member(message);
            seen_.add(member != nullptr ? member : "");
            ::sd_bus_message_unref(message);
        }
        if (rc > 0) {
            continue;
        }
        // Nothing left: wait for the bus or for the end.
        pollfd fds[2] = {
            {::sd_bus_get_fd(bus_.get()), static_cast<short>(::sd_bus_get_events(bus_.get())), 0},
            {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace orvik::testing
