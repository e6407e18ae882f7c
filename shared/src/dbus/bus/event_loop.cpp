#include "dbus/bus/event_loop.hpp"

#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "log/log.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

// poll(2) timeout in milliseconds for sd-bus's next deadline (-1: none).
int poll_timeout(const sdbus::IConnection::PollData& data) {
    const auto relative = data.getRelativeTimeout();
    if (relative == std::chrono::microseconds::max()) {
        return -1;
    }
    const auto ms = (relative.count() + 999) / 1000;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

}  // namespace

EventLoop::EventLoop(sdbus::IConnection& connection)
    : connection_(connection), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_fd_.valid()) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

EventLoop::~EventLoop() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventLoop::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

bool EventLoop::add_end_listener(const std::shared_ptr<std::function<void()>>& listener) {
    std::lock_guard lock(end_mutex_);
    if (ended_) {
        return false;
    }
    std::erase_if(end_listeners_, [](const auto& weak) { return weak.expired(); });
    end_listeners_.emplace_back(listener);
    return true;
}

void EventLoop::run() noexcept {
    serve();
    notify_end();
}

void EventLoop::notify_end() noexcept {
    std::vector<std::weak_ptr<std::function<void()>>> listeners;
    {
        std::lock_guard lock(end_mutex_);
        ended_ = true;
        listeners.swap(end_listeners_);
    }
    for (const auto& weak : listeners) {
        if (const auto listener = weak.lock()) {
            (*listener)();
        }
    }
}

void EventLoop::serve() noexcept {
    while (!stopping_) {
        try {
            while (connection_.processPendingEvent()) {
                if (stopping_) {
                    return;
                }
            }
        } catch (const sdbus::Error& e) {
            // sd-bus takes a message off its queue before it handles it, so a failure that
            // belongs to one message (an answer that could not be made or sent, for instance
            // Peer.GetMachineId without a readable machine id) has dropped that message alone.
            // Only a closed connection ends serving.
            if (!is_open()) {
                log::warn(kTarget, "The bus connection ended: {}", e.what());
                return;
            }
            log::warn(kTarget, "Dropped a bus message that could not be processed: {}", e.what());
            continue;
        }
        try {
            // Taken after processing: the library's event fd was cleared there, and what other
            // threads queued since shows up in these events and this timeout.
            const auto data = connection_.getEventLoopPollData();
            std::array<pollfd, 3> fds{{{data.fd, data.events, 0},
                                       {data.eventFd, POLLIN, 0},
                                       {wake_fd_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), poll_timeout(data)) < 0 && errno != EINTR) {
                log::warn(kTarget, "Waiting on the bus failed: {}",
                          std::system_category().message(errno));
                return;
            }
            if ((fds[2].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake_fd_.get(), &count, sizeof count);
            }
        } catch (const sdbus::Error& e) {
            log::warn(kTarget, "The bus connection ended: {}", e.what());
            return;
        }
    }
}

bool EventLoop::is_open() const noexcept {
    // sd-bus gives the socket and its events for as long as the connection is open or still
    // closing (failing the calls that wait for replies, announcing the disconnection); once it
    // is closed, it refuses them. The library asks under its own lock, so this is safe while
    // other threads send.
    try {
        [[maybe_unused]] const auto data = connection_.getEventLoopPollData();
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace orvik::dbus
