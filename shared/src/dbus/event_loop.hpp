#pragma once

// Runs a connection's event loop on a thread of its own for as long as this object lives.
//
// Messages that other threads send on the connection (replies, signals, calls) may not fit into
// the socket at once; libsystemd then queues the rest for the loop to write, and the loop only
// learns of it when woken. `wake()` does that: call it after sending from outside the loop.
//
// When the connection breaks (the bus went away), the loop ends quietly instead of taking the
// process down; whatever waited on the connection simply gets no more answers.

#include <sdbus-c++/IConnection.h>

#include <atomic>
#include <thread>

namespace orvik::dbus {

class EventLoop {
public:
    explicit EventLoop(sdbus::IConnection& connection);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void wake() noexcept;

private:
    void run() noexcept;

    sdbus::IConnection& connection_;
    int wake_fd_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace orvik::dbus
