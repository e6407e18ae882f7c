#pragma once

// A bus connection together with the event loop that serves it. Messages sent through sdbus-c++
// from any thread wake the loop by themselves; flush() wakes it after what sd-bus did on its own
// (see EventLoop), so that nothing waits in libsystemd's queues for the next incoming message.

#include <sdbus-c++/IConnection.h>

#include <functional>
#include <memory>

#include "dbus/bus/event_loop.hpp"

namespace orvik::dbus {

class BusConnection {
public:
    explicit BusConnection(std::unique_ptr<sdbus::IConnection> connection)
        : connection_(std::move(connection)) {}
    ~BusConnection() { loop_.reset(); }

    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    [[nodiscard]] sdbus::IConnection& get() const noexcept { return *connection_; }

    // Starts serving the connection on a thread of its own.
    void start() { loop_ = std::make_unique<EventLoop>(*connection_); }
    // Stops serving it; nothing is dispatched any more.
    void stop() noexcept { loop_.reset(); }

    // See EventLoop::add_end_listener. False when the connection is not being served.
    bool add_end_listener(const std::shared_ptr<std::function<void()>>& listener) const {
        return loop_ && loop_->add_end_listener(listener);
    }

    void flush() const noexcept {
        if (loop_) {
            loop_->wake();
        }
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<EventLoop> loop_;
};

}  // namespace orvik::dbus
