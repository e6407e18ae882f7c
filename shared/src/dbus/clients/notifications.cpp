/*
 * Sends one desktop notification. It finds the session bus address from the environment, opens a
 * fresh connection with a proxy to the notification service, and builds a Notify call. It then
 * awaits the reply on that connection's loop and reads back the id the service assigned. The
 * client object lives only for one notify call. When the coroutine ends, its destructor stops the
 * loop, and then the members go in reverse order, the proxy before the connection.
 */
#include "dbus/clients/notifications.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/connection.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Releases the proxy before the connection, and stops the loop before either goes, so no reply
// is delivered to a proxy that is being destroyed.
struct NotificationsClient {
    std::unique_ptr<BusConnection> bus;
    std::unique_ptr<sdbus::IProxy> proxy;

    ~NotificationsClient() {
        if (bus) {
            bus->stop();
        }
    }
};

// Fails without a client when the connection cannot be opened or the proxy cannot be made. The
// loop is started last, only once the proxy exists.
Result<std::unique_ptr<NotificationsClient>> connect_client() {
    auto connection = bus_connection(session_bus_address());
    if (!connection) {
        return fail(std::move(connection.error()));
    }
    auto client = std::make_unique<NotificationsClient>();
    client->bus = std::make_unique<BusConnection>(std::move(*connection));
    try {
        client->proxy = sdbus::createProxy(client->bus->get(), sdbus::ServiceName{kService},
                                           sdbus::ObjectPath{kPath});
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
    client->bus->start();
    return client;
}

}  // namespace

// Tries each source in turn and skips variables that are unset or empty. For example, with only
// XDG_RUNTIME_DIR=/run/user/1000 set, the address is unix:path=/run/user/1000/bus. With neither
// variable set, getuid() supplies the directory number instead.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return address;
    }
    if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir) {
        return std::string("unix:path=") + runtime_dir + "/bus";
    }
    return "unix:path=/run/user/" + std::to_string(getuid()) + "/bus";
}

asio::awaitable<Result<std::uint32_t>> notify(Notice notice, std::stop_token stop,
                                              std::uint64_t timeout_usec) {
    auto client = connect_client();
    if (!client) {
        co_return fail(std::move(client.error()));
    }
    sdbus::MethodCall call;
    try {
        // Hints carry only what the notice sets: urgency goes as a byte variant and resident as a
        // boolean, and an unset notice sends an empty map.
        std::map<std::string, sdbus::Variant> hints;
        if (notice.urgency) {
            hints.emplace("urgency", sdbus::Variant(*notice.urgency));
        }
        if (notice.resident) {
            hints.emplace("resident", sdbus::Variant(true));
        }
        const std::vector<std::string> no_actions;
        call = (*client)->proxy->createMethodCall(sdbus::InterfaceName{kInterface},
                                                  sdbus::MethodName{"Notify"});
        // The order follows the Notify signature. A replaces_id of 0 asks for a new notification
        // rather than replacing one, and the empty list means no actions.
        call << notice.app_name << std::uint32_t{0} << notice.icon << notice.summary << notice.body
             << no_actions << hints << notice.expire_timeout;
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    // The client is a local of this coroutine, so its connection and proxy stay alive across the
    // wait, until the reply or the stop.
    auto reply = co_await call_method(*(*client)->proxy, call, timeout_usec, std::move(stop));
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    std::uint32_t id = 0;
    try {
        *reply >> id;
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    co_return id;
}

}  // namespace orvik::dbus
