/*
 * Wraps a proxy to the daemon's package object. Methods are called by member name through
 * call_method, with no time limit and the proxy's stored stop token, and their replies are decoded
 * or checked by the wire-record readers. Signal streams are subscribed on the same shared
 * connection and stop token. Sender, path and interface are fixed, and only the member varies.
 * create is the only way to build one, so an object exists only after its sdbus proxy was made.
 */
#include "dbus/clients/pacman_proxy.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/bus/async_call.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/orvikkit/wire_records.hpp"

namespace orvik::dbus {

Result<PacmanProxy> PacmanProxy::create(std::shared_ptr<BusConnection> bus, std::stop_token stop) {
    try {
        auto proxy = sdbus::createProxy(bus->get(), sdbus::ServiceName{kOrvikServiceName},
                                        sdbus::ObjectPath{kPacmanPath});
        return PacmanProxy(std::move(bus), std::move(stop), std::move(proxy));
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
}

PacmanProxy::PacmanProxy(std::shared_ptr<BusConnection> bus, std::stop_token stop,
                         std::unique_ptr<sdbus::IProxy> proxy)
    : bus_(std::move(bus)), stop_(std::move(stop)), proxy_(std::move(proxy)) {}

// Building the call can throw, and that is turned into a failure. The call itself goes through
// call_method, which reports its own errors as a Result.
asio::awaitable<Result<sdbus::MethodReply>> PacmanProxy::call(const char* member) {
    sdbus::MethodCall call;
    try {
        call = proxy_->createMethodCall(sdbus::InterfaceName{kPacmanInterface},
                                        sdbus::MethodName{member});
    } catch (const sdbus::Error& e) {
        co_return fail(from_sdbus(e));
    }
    // The token is copied so the stored stop_ stays available for later calls and streams, while
    // call_method receives its own token by move.
    std::stop_token stop = stop_;
    co_return co_await call_method(*proxy_, call, kNoTimeout, std::move(stop));
}

asio::awaitable<Result<std::vector<UpdatablePackage>>> PacmanProxy::get_available_updates() {
    // A failed call is passed on unchanged, and only a successful reply reaches the reader.
    auto reply = co_await call("GetAvailableUpdates");
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    co_return read_updatable_packages(*reply);
}

asio::awaitable<Result<void>> PacmanProxy::install_updates() {
    auto reply = co_await call("InstallUpdates");
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    co_return expect_empty_reply(*reply);
}

// Every stream adds its own match for one member on the shared connection. Passing a shared wakeup
// lets one task wait on several of these streams.
Result<SignalStream> PacmanProxy::subscribe(const char* member,
                                            std::shared_ptr<Wakeup> wakeup) const {
    return SignalStream::subscribe(bus_, {kOrvikServiceName, kPacmanPath, kPacmanInterface, member},
                                   stop_, std::move(wakeup));
}

Result<SignalStream> PacmanProxy::download_signals(std::shared_ptr<Wakeup> wakeup) const {
    return subscribe("Download", std::move(wakeup));
}

Result<SignalStream> PacmanProxy::update_signals(std::shared_ptr<Wakeup> wakeup) const {
    return subscribe("Update", std::move(wakeup));
}

Result<SignalStream> PacmanProxy::failure_signals(std::shared_ptr<Wakeup> wakeup) const {
    return subscribe("Failure", std::move(wakeup));
}

Result<SignalStream> PacmanProxy::finished_signals(std::shared_ptr<Wakeup> wakeup) const {
    return subscribe("Finished", std::move(wakeup));
}

}  // namespace orvik::dbus
