#pragma once

// Runs a connection's event loop on a thread of its own for as long as this object lives.
//
// The loop polls the bus socket, sdbus-c++'s event fd and a wake fd of its own. Messages that
// other threads send through sdbus-c++ (replies, signals, calls) may not fit into the socket at
// once; libsystemd then queues the rest for the loop to write, and sdbus-c++ rings its event fd
// so the loop does it right away. What sd-bus sends or receives by itself outside the loop (the
// removal of a match rule when its slot goes, messages that arrived while a match rule was being
// added) rings nothing: `wake()` makes the loop look at the connection again then.
//
// A message that cannot be handled (sd-bus fails to answer it, for instance) is logged and dropped,
// and serving goes on. When the connection breaks (the bus went away), the loop ends quietly
// instead of taking the process down; whatever waited on the connection simply gets no more
// answers. Code that must know when that happens (a signal stream, to end) registers an end
// listener.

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
    // Whether the connection is still open (or still closing), as opposed to closed.
    [[nodiscard]] bool is_open() const noexcept;

    sdbus::IConnection& connection_;
    UniqueFd wake_fd_;
    std::atomic<bool> stopping_{false};
    std::mutex end_mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<std::function<void()>>> end_listeners_;
    std::thread thread_;
};

}  // namespace orvik::dbus
