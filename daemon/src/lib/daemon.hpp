#pragma once

// orvikd's start-up, its service on the bus and its end: the system-bus connection, the two
// service objects and the well-known name.

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/TypeTraits.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "alpm/paths.hpp"
#include "core/error.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/service/pacman_service.hpp"
#include "dbus/service/wireguard_service.hpp"
#include "runtime/wakeup.hpp"
#include "wireguard/update.hpp"

namespace orvik {
class Runtime;
}

namespace orvikd {

inline constexpr const char* kServiceName = orvik::dbus::kOrvikServiceName;
// Allow replacement (1), replace an existing owner (2), do not queue (4).
inline constexpr std::uint32_t kNameFlags = 7;

// The base URL of the members' server orvik is built for (ORVIK_DEFAULT_SERVER, which the
// desktop's login opens too).
std::string built_in_members_server();

// Where the service objects keep their files, and the members' server whose WireGuard
// configuration needs no administrator. The shipped daemon uses the defaults.
struct ServicePaths {
    orvik::wireguard::Paths wireguard;
    orvik::alpm::Paths alpm;
    std::string members_server = built_in_members_server();
};

// What happens to a serving daemon, for run() to act on. Any thread reports; one task waits.
class ServiceEvents {
public:
    struct State {
        // The bus gave the well-known name to another client.
        bool name_lost = false;
        // The number of the signal that asked the daemon to stop (SIGTERM, SIGINT); 0 for none.
        int stop_signal = 0;
        // The connection has been released: the calls that were running when the service was
        // closed have all ended.
        bool released = false;
    };

    void report_name_lost();
    void report_stop_signal(int number);
    void report_released();

    // Waits until something has been reported since the previous wait (at once when it has) and
    // gives the state; also returns when `stop` is requested.
    asio::awaitable<State> next(std::stop_token stop);

private:
    std::mutex mutex_;
    State state_;
    orvik::Wakeup wakeup_;
};

// The daemon's presence on the bus: the connection, the objects on it and the name they answer
// under. Destroying it stops serving at once; close() ends serving in order instead.
class BusService {
public:
    // Connects to the bus at `address`, registers both objects, starts listening for the loss of
    // the well-known name and then takes it, so that whoever sees the name can call either object
    // at once. What happens to the service goes to `events`.
    static orvik::Result<std::unique_ptr<BusService>> start(
        orvik::Runtime& runtime, const std::string& address, const ServicePaths& paths,
        std::shared_ptr<ServiceEvents> events = std::make_shared<ServiceEvents>());

    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Reports the loss of the well-known name and, after close(), the release of the connection.
    [[nodiscard]] const std::shared_ptr<ServiceEvents>& events() const noexcept { return events_; }

    // Takes no new calls from here on: each is refused, while the calls that are running go on
    // and are answered (a running upgrade with its signals included). Every call holds the
    // connection; once the last one has ended, the connection is released, which events()
    // reports. The name goes with the connection. Call it once.
    void close();

    // Winds the work down: the calls still waiting for their polkit check are refused at once,
    // a call whose check polkit answers from now on is refused too, package operations that have
    // not begun are refused and a running upgrade ends at its next safe point. Also after close().
    void stop_work() noexcept { stopping_.request_stop(); }

private:
    BusService() = default;

    std::shared_ptr<ServiceEvents> events_;
    std::stop_source calls_;
    std::stop_source stopping_;
    std::shared_ptr<orvik::dbus::BusConnection> bus_;
    // Declared after the connection, so that it goes before it.
    sdbus::Slot name_lost_;
    std::shared_ptr<orvik::dbus::WireguardService> wireguard_;
    std::shared_ptr<orvik::dbus::PacmanService> pacman_;
};

// Runs the daemon: logs, connects and serves until SIGTERM or SIGINT comes or another client
// takes the well-known name; then it takes no new calls, lets those that run end (with SIGTERM
// or SIGINT, package work winds down at its next safe point) and returns. Returns an error only
// when the start-up fails.
asio::awaitable<orvik::Result<void>> run(orvik::Runtime& runtime);

}  // namespace orvikd
