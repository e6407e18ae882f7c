#include "dbus/bus/method_call.hpp"

#include <sdbus-c++/Error.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

void send(const sdbus::MethodReply& reply) {
    try {
        reply.send();
    } catch (const sdbus::Error& e) {
        log::warn(kTarget, "Could not send a reply: {}", e.what());
    }
}

}  // namespace

std::string sender_of(const sdbus::MethodCall& call) {
    const char* sender = call.getSender();
    return sender != nullptr ? sender : "";
}

sdbus::MethodVTableItem register_method(Runtime& runtime, MethodSpec spec, MethodBody body) {
    return sdbus::MethodVTableItem{
        .name = sdbus::MethodName{std::move(spec.name)},
        .inputSignature = sdbus::Signature{std::move(spec.input_signature)},
        .inputParamNames = std::move(spec.input_names),
        .outputSignature = sdbus::Signature{std::move(spec.output_signature)},
        .outputParamNames = std::move(spec.output_names),
        .callbackHandler = [&runtime, body = std::move(body)](
                               sdbus::MethodCall call) { runtime.spawn(body(std::move(call))); },
        .flags = {},
    };
}

void reply_empty(const sdbus::MethodCall& call) {
    if (!call.doesntExpectReply()) {
        send(call.createReply());
    }
}

void reply_with(const sdbus::MethodCall& call,
                const std::function<void(sdbus::MethodReply&)>& write) {
    if (call.doesntExpectReply()) {
        return;
    }
    try {
        auto reply = call.createReply();
        write(reply);
        send(reply);
    } catch (const sdbus::Error& e) {
        log::warn(kTarget, "Could not send a reply: {}", e.what());
    }
}

void reply_unexpected(const sdbus::MethodCall& call, const std::exception& failure) {
    log::error(kTarget, "{} failed unexpectedly: {}", call.getMemberName(), failure.what());
    reply_error(call, kFailed, std::string("unexpected failure: ") + failure.what());
}

void reply_error(const sdbus::MethodCall& call, const std::string& name, const std::string& text) {
    if (!call.doesntExpectReply()) {
        send(call.createErrorReply(sdbus::Error(sdbus::Error::Name{name}, text)));
    }
}

}  // namespace orvik::dbus
