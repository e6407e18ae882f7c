#pragma once

// The daemon's object /cloud/kelvane/orvik/Pacman (interface cloud.kelvane.orvik.Pacman): lists
// and installs package updates through libalpm and reports progress as signals.

#include <sdbus-c++/IObject.h>
#include <sdbus-c++/Message.h>

#include <asio/awaitable.hpp>
#include <memory>

#include "alpm/paths.hpp"
#include "alpm/progress_senders.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/service/authorizer.hpp"
#include "dbus/service/progress_forwarding.hpp"
#include "dbus/service/service_stop.hpp"
#include "runtime/async_mutex.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

inline constexpr const char* kListUpdatesAction = "cloud.kelvane.orvik.list-updates";
inline constexpr const char* kInstallUpdatesAction = "cloud.kelvane.orvik.install-updates";

// Each call runs in a task of its own that shares ownership of the service. Package operations
// run one at a time, in the order the calls arrived; a call waiting for its turn holds no libalpm
// handle, so no call of the daemon ever finds the database lock of another. `stop` tells when
// the daemon stops taking calls and when it winds down its package work. `authorizer` asks polkit
// for the connection's calls.
class PacmanService : public std::enable_shared_from_this<PacmanService> {
public:
    static std::shared_ptr<PacmanService> create(Runtime& runtime,
                                                 std::shared_ptr<BusConnection> bus,
                                                 std::shared_ptr<Authorizer> authorizer,
                                                 alpm::Paths paths, ServiceStop stop = {});

private:
    PacmanService(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                  std::shared_ptr<Authorizer> authorizer, alpm::Paths paths, ServiceStop stop);

    // Each call takes its place at polkit (`ticket`) as it comes off the bus.
    static asio::awaitable<void> get_available_updates(std::shared_ptr<PacmanService> self,
                                                       sdbus::MethodCall incoming,
                                                       Authorizer::Ticket ticket);
    static asio::awaitable<void> install_updates(std::shared_ptr<PacmanService> self,
                                                 sdbus::MethodCall incoming,
                                                 Authorizer::Ticket ticket);
    static asio::awaitable<void> upgrade_task(std::shared_ptr<PacmanService> self,
                                              alpm::ProgressSenders senders,
                                              Sender<Completion> completion);

    Runtime& runtime_;
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<Authorizer> authorizer_;
    alpm::Paths paths_;
    ServiceStop stop_;
    AsyncMutex package_operations_;
    std::shared_ptr<sdbus::IObject> object_;
};

}  // namespace orvik::dbus
