#pragma once

// The method frame of a D-Bus object: each incoming call runs in a task of its own on the run
// time and is answered through the helpers below. No reply goes out to a call that asked for
// none.

#include <sdbus-c++/Message.h>
#include <sdbus-c++/VTableItems.h>

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

struct MethodSpec {
    std::string name;
    std::string input_signature;
    std::vector<std::string> input_names;
    std::string output_signature;
    std::vector<std::string> output_names;
};

using MethodBody = std::function<asio::awaitable<void>(sdbus::MethodCall)>;

// The vtable entry of a method whose every call runs `body` as a task of its own on `runtime`; it
// goes into the object with the rest of its interface, in one IObject::addVTable. The bus library
// refuses a call whose arguments do not have the input signature before `body` runs.
sdbus::MethodVTableItem register_method(Runtime& runtime, MethodSpec spec, MethodBody body);

// The task of a call that its method answered as the call was taken off the bus: nothing is
// left to do.
inline asio::awaitable<void> answered_call() {
    co_return;
}

// Replies go out on the connection of `call`; sending one wakes the connection's event loop.
void reply_empty(const sdbus::MethodCall& call);
// Answers a call whose task ended with an unexpected exception, so its caller is not left waiting.
void reply_unexpected(const sdbus::MethodCall& call, const std::exception& failure);
void reply_error(const sdbus::MethodCall& call, const std::string& name, const std::string& text);
// Sends a reply that `write` fills in.
void reply_with(const sdbus::MethodCall& call,
                const std::function<void(sdbus::MethodReply&)>& write);

// The caller's unique bus name ("" when the message carries none).
std::string sender_of(const sdbus::MethodCall& call);

}  // namespace orvik::dbus
