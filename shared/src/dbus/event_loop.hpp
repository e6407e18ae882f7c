#pragma once

// Runs a connection's event loop on a thread of its own for as long as this object lives.
//
// Messages that other threads send on the connection (replies, signals, calls) may not fit into
// the socket at once; libsystemd then queues the rest for the loop to write, and the loop only
// learns of it when woken. `wake()` does that: call it after sending from outside the loop.
//
// When the connection breaks (the bus went away), the loop ends quietly instead of taking the
// process down; whatever waited on the connection simply gets no more answers. Code that must know
// when that happens (a signal stream, to end) registers an end listener.

#include <sdbus-c++/IConnection.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

namespace orvik::dbus {

class EventLoop {
public:
    explicit EventLoop(sdbus::IConnection& connection);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void wake() noexcept;

    // Calls `*listener` once, on the loop's thread, when the loop ends because the connection
    // broke or the loop is being stopped; only while the caller still holds `listener`, so
    // releasing it unregisters. The listener must not block. False when the loop has ended
    // already (the listener is not called then).
    bool add_end_listener(const std::shared_ptr<std::function<void()>>& listener);

private:
    void run() noexcept;
    void serve() noexcept;
    void notify_end() noexcept;

    sdbus::IConnection& connection_;
    UniqueFd wake_fd_;
    std::atomic<bool> stopping_{false};
    std::mutex end_mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<std::function<void()>>> end_listeners_;
    std::thread thread_;
};

}  // namespace orvik::dbus
