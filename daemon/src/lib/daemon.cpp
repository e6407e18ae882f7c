#include "daemon.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
#include <string_view>
#include <system_error>

#include "dbus/bus/bus_address.hpp"
#include "dbus/bus/connection.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvikd {
namespace {

constexpr std::string_view kTarget = "orvikd";

// RequestName's answer when the caller became the primary owner.
constexpr std::uint32_t kPrimaryOwner = 1;

// Asks the bus itself, since IConnection::requestName asks with no flags.
orvik::Result<void> request_name(sdbus::IConnection& connection) {
    try {
        auto bus = sdbus::createProxy(connection, sdbus::ServiceName{"org.freedesktop.DBus"},
                                      sdbus::ObjectPath{"/org/freedesktop/DBus"});
        auto call = bus->createMethodCall(sdbus::InterfaceName{"org.freedesktop.DBus"},
                                          sdbus::MethodName{"RequestName"});
        call << std::string(kServiceName) << kNameFlags;
        auto reply = bus->callMethod(call);
        std::uint32_t answer = 0;
        reply >> answer;
        if (answer != kPrimaryOwner) {
            return orvik::fail("dbus", fmt::format("the name {} is owned by another client that "
                                                   "does not allow replacement (answer {})",
                                                   kServiceName, answer));
        }
    } catch (const sdbus::Error& e) {
        return orvik::fail(orvik::dbus::from_sdbus(e));
    }
    return {};
}

orvik::Error as_io_error(orvik::Error bus_error) {
    return orvik::Error("io::other", std::move(bus_error));
}

// The bus driver tells the owner of a well-known name when another client has taken it.
std::string name_lost_rule() {
    return fmt::format(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameLost',arg0='{}'",
        kServiceName);
}

std::string_view signal_name(int number) {
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

#ifndef ORVIK_DEFAULT_SERVER
#error "ORVIK_DEFAULT_SERVER must name the members' server's base URL"
#endif

std::string built_in_members_server() {
    return ORVIK_DEFAULT_SERVER;
}

void ServiceEvents::report_name_lost() {
    {
        std::lock_guard lock(mutex_);
        state_.name_lost = true;
    }
    wakeup_.notify();
}

void ServiceEvents::report_stop_signal(int number) {
    {
        std::lock_guard lock(mutex_);
        state_.stop_signal = number;
    }
    wakeup_.notify();
}

void ServiceEvents::report_released() {
    {
        std::lock_guard lock(mutex_);
        state_.released = true;
    }
    wakeup_.notify();
}

asio::awaitable<ServiceEvents::State> ServiceEvents::next(std::stop_token stop) {
    co_await wakeup_.wait(std::move(stop));
    std::lock_guard lock(mutex_);
    co_return state_;
}

orvik::Result<std::unique_ptr<BusService>> BusService::start(
    orvik::Runtime& runtime, const std::string& address, const ServicePaths& paths,
    std::shared_ptr<ServiceEvents> events) {
    std::unique_ptr<BusService> service(new BusService());
    service->events_ = std::move(events);
    auto connection = orvik::dbus::bus_connection(address);
    if (!connection) {
        return orvik::fail(std::move(connection.error()));
    }
    // Every call holds a share of the connection, so its release tells that no call runs any
    // more.
    service->bus_ = std::shared_ptr<orvik::dbus::BusConnection>(
        new orvik::dbus::BusConnection(std::move(*connection)),
        [events = service->events_](orvik::dbus::BusConnection* bus) {
            delete bus;
            events->report_released();
        });
    // The connection on which the daemon asks the bus for its callers' users.
    auto lookups = orvik::dbus::bus_connection(address);
    if (!lookups) {
        return orvik::fail(std::move(lookups.error()));
    }
    const auto lookup_bus = std::make_shared<orvik::dbus::BusConnection>(std::move(*lookups));
    lookup_bus->start();
    const orvik::dbus::ServiceStop stop{.calls = service->calls_.get_token(),
                                        .package_work = service->stopping_.get_token()};
    try {
        // Both objects' calls take turns at polkit on their shared connection.
        const auto authorizer = std::make_shared<orvik::dbus::Authorizer>(
            runtime, service->bus_, lookup_bus,
            orvik::dbus::Authorizer::Options{.stopping = service->stopping_.get_token()});
        service->wireguard_ = orvik::dbus::WireguardService::create(
            runtime, service->bus_, authorizer, paths.wireguard, paths.members_server, stop);
        service->pacman_ = orvik::dbus::PacmanService::create(runtime, service->bus_, authorizer,
                                                              paths.alpm, stop);
        // Before the name is taken, so that no loss of it goes unseen.
        service->name_lost_ = service->bus_->get().addMatch(
            name_lost_rule(),
            [events = service->events_](sdbus::Message) { events->report_name_lost(); },
            sdbus::return_slot);
    } catch (const sdbus::Error& e) {
        return orvik::fail(orvik::dbus::from_sdbus(e));
    }
    if (auto named = request_name(service->bus_->get()); !named) {
        return orvik::fail(std::move(named.error()));
    }
    service->bus_->start();
    return service;
}

BusService::~BusService() {
    // Nothing is dispatched from here on; calls still running keep the objects and the
    // connection alive until they end.
    if (bus_) {
        bus_->stop();
    }
}

void BusService::close() {
    calls_.request_stop();
    name_lost_.reset();
    wireguard_.reset();
    pacman_.reset();
    // The connection goes on serving the running calls (polkit's answers, their replies and
    // signals) until the last of them releases it.
    bus_.reset();
}

asio::awaitable<orvik::Result<void>> run(orvik::Runtime& runtime) {
    orvik::log::init_from_env();
    orvik::log::info(kTarget, "Starting orvikd");

    // SIGTERM (systemctl stop, a restart, shutdown) and SIGINT end the service in order; one
    // that comes during the start-up is acted on once the service is up. System calls that a
    // signal interrupts are resumed, so a signal disturbs no work in progress.
    const auto events = std::make_shared<ServiceEvents>();
    asio::signal_set signals(co_await asio::this_coro::executor);
    signals.add(SIGTERM, asio::signal_set::flags::restart);
    signals.add(SIGINT, asio::signal_set::flags::restart);
    signals.async_wait([events](const std::error_code& error, int number) {
        if (!error) {
            events->report_stop_signal(number);
        }
    });

    const std::string address = orvik::dbus::system_bus_address();
    if (auto valid = orvik::dbus::validate_bus_address(address); !valid) {
        co_return orvik::fail(as_io_error(std::move(valid.error())));
    }
    auto service = BusService::start(runtime, address, ServicePaths{}, events);
    if (!service) {
        orvik::log::error(kTarget, "Failed to start orvikd: {}", service.error().debug());
        co_return orvik::fail(as_io_error(std::move(service.error())));
    }
    orvik::log::info(kTarget, "Listening for D-Bus requests...");
    const std::unique_ptr<BusService> bus_service = std::move(*service);

    bool closed = false;
    bool stopping = false;
    const auto stop = runtime.stop_token();
    while (!stop.stop_requested()) {
        const auto state = co_await events->next(stop);
        if (state.released) {
            break;
        }
        if (state.stop_signal != 0 && !stopping) {
            orvik::log::info(kTarget, "Received {}, stopping once the running operations are done",
                             signal_name(state.stop_signal));
            stopping = true;
            bus_service->stop_work();
        } else if (state.name_lost && !closed) {
            orvik::log::warn(kTarget,
                             "Lost the name {} to another owner, exiting once the running "
                             "operations are done",
                             kServiceName);
        } else {
            continue;
        }
        if (!closed) {
            closed = true;
            bus_service->close();
        }
    }
    orvik::log::info(kTarget, "orvikd stopped");
    co_return orvik::Result<void>{};
}

}  // namespace orvikd
