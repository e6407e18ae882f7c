#include "dbus/method_call.hpp"

#include <sdbus-c++/Error.h>

#include "dbus/bus_connection.hpp"
#include "dbus/polkit.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

void send(BusConnection& bus, const sdbus::MethodReply& reply) {
    try {
        reply.send();
    } catch (const sdbus::Error& e) {
        log::warn(kTarget, "Could not send a reply: {}", e.what());
    }
    bus.flush();
}

}  // namespace

void register_method(sdbus::IObject& object, Runtime& runtime, MethodSpec spec, MethodBody body) {
    object.registerMethod(spec.interface, spec.name, spec.input_signature, spec.input_names,
                          spec.output_signature, spec.output_names,
                          [&runtime, body = std::move(body)](sdbus::MethodCall call) {
                              runtime.spawn(body(std::move(call)));
                          });
}

void reply_empty(BusConnection& bus, const sdbus::MethodCall& call) {
    if (!call.doesntExpectReply()) {
        send(bus, call.createReply());
    }
}

void reply_with(BusConnection& bus, const sdbus::MethodCall& call,
                const std::function<void(sdbus::MethodReply&)>& write) {
    if (call.doesntExpectReply()) {
        return;
    }
    try {
        auto reply = call.createReply();
        write(reply);
        send(bus, reply);
    } catch (const sdbus::Error& e) {
        log::warn(kTarget, "Could not send a reply: {}", e.what());
    }
}

void reply_unexpected(BusConnection& bus, const sdbus::MethodCall& call,
                      const std::exception& failure) {
    log::error(kTarget, "{} failed unexpectedly: {}", call.getMemberName(), failure.what());
    reply_error(bus, call, kFailed, std::string("unexpected failure: ") + failure.what());
}

void reply_error(BusConnection& bus, const sdbus::MethodCall& call, const std::string& name,
                 const std::string& text) {
    if (!call.doesntExpectReply()) {
        send(bus, call.createErrorReply(sdbus::Error(name, text)));
    }
}

asio::awaitable<bool> authorize(Runtime& runtime, BusConnection& bus, const sdbus::MethodCall& call,
                                std::string action_id) {
    const std::string sender = call.getSender();
    auto allowed = co_await check_authorization(bus, sender, action_id, runtime.stop_token());
    if (allowed) {
        co_return true;
    }
    log::warn(kTarget, "Refused {} from {}: {}", call.getMemberName(), sender,
              allowed.error().text());
    reply_error(bus, call, kAccessDenied, allowed.error().text());
    co_return false;
}

}  // namespace orvik::dbus
