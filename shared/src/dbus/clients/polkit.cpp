/*
 * Checks one polkit action for a bus name. It makes a proxy to the authority on the caller's
 * connection, sends CheckAuthorization, and awaits the reply within a time limit. The answer is
 * read as a struct of two booleans and a details map. Every failure, whether in building, calling
 * or decoding, becomes a "polkit" error naming the stage, and only a true first field gives
 * success.
 */
#include "dbus/clients/polkit.hpp"

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/bus_connection.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

}  // namespace

asio::awaitable<Result<void>> check_authorization(BusConnection& bus, const std::string& bus_name,
                                                  const std::string& action_id,
                                                  std::stop_token stop,
                                                  std::chrono::microseconds time_limit) {
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::MethodCall call;
    try {
        proxy =
            sdbus::createProxy(bus.get(), sdbus::ServiceName{kService}, sdbus::ObjectPath{kPath});
        call = proxy->createMethodCall(sdbus::InterfaceName{kInterface},
                                       sdbus::MethodName{"CheckAuthorization"});
        // The subject kind is system-bus-name with a single "name" detail, so polkit judges the
        // process that owns bus_name.
        const sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>> subject{
            "system-bus-name", {{"name", sdbus::Variant(bus_name)}}};
        // The details are empty, the flags allow user interaction, and the empty cancellation id
        // means no id is registered for cancelling this check.
        call << subject << action_id << std::map<std::string, std::string>{}
             << kAllowUserInteraction << std::string{};
    } catch (const sdbus::Error& e) {
        co_return fail("polkit", "could not ask polkit for authorization: " + e.getMessage());
    }

    // A zero or negative limit becomes 1 microsecond, so the wait ends almost at once instead of a
    // negative count wrapping to a huge unsigned value. For example, -5 us gives 1.
    const auto timeout = static_cast<std::uint64_t>(std::max<std::int64_t>(time_limit.count(), 1));
    auto reply = co_await call_method(*proxy, call, timeout, std::move(stop));
    if (!reply) {
        co_return fail("polkit", "could not ask polkit for authorization: " + reply.error().text());
    }
    sdbus::Struct<bool, bool, std::map<std::string, std::string>> answer;
    try {
        *reply >> answer;
    } catch (const sdbus::Error& e) {
        co_return fail("polkit", "polkit gave an answer that cannot be read: " + e.getMessage());
    }
    // Only the first field, is_authorized, is checked. A challenge answer, or any other false
    // result, is reported as not authorized.
    if (!std::get<0>(answer)) {
        co_return fail("polkit", "not authorized for " + action_id);
    }
    co_return Result<void>{};
}

}  // namespace orvik::dbus
