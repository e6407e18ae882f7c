#pragma once

// Runs a connection's event loop on a thread of its own for as long as this object lives. When
// the connection breaks (the bus went away), the loop ends quietly instead of taking the process
// down, and whatever waited on the connection simply gets no more answers.

#include <sdbus-c++/IConnection.h>

#include <thread>

namespace orvik::dbus {

class EventLoop {
public:
    explicit EventLoop(sdbus::IConnection& connection);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

private:
    sdbus::IConnection& connection_;
    std::thread thread_;
};

}  // namespace orvik::dbus
