#include "dbus/event_loop.hpp"

#include <sdbus-c++/Error.h>

#include "log/log.hpp"

namespace orvik::dbus {

EventLoop::EventLoop(sdbus::IConnection& connection)
    : connection_(connection), thread_([this] {
          try {
              connection_.enterEventLoop();
          } catch (const sdbus::Error& e) {
              log::warn("liborvik::dbus", "The bus connection ended: {}", e.what());
          }
      }) {}

EventLoop::~EventLoop() {
    connection_.leaveEventLoop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace orvik::dbus
