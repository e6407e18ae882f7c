#pragma once

// A subscription to one signal of one object, as sent by whoever owns a well-known name.
//
// While a stream exists, the bus delivers the matching signals to its connection, and the stream
// keeps them, in arrival order, for the task that reads it. Since a match on a well-known sender
// only asks the bus to filter, and the bus still hands over signals that other rules of the
// connection ask for or that are addressed to the connection itself, the stream resolves the
// name's owner itself (GetNameOwner, then NameOwnerChanged) and keeps only the signals of the
// owner at the time they arrived. Dropping the stream removes its match rules from the bus.
//
// The connection's event loop hands each signal over without waiting: the stream's queue has no
// bound (signals are small, and a reader that stops reading is dropping its stream anyway). A
// stream ends once its connection stops being served (the bus went away, or the loop was
// stopped); what arrived before is still read first. A wait also ends when the stop token is
// requested (the run time's shutdown).
//
// The stream holds a share of its connection, but a signal taken from it does not: release every
// signal before the last share of the connection goes (the D-Bus library needs the connection to
// release a message). Two streams of the same member on one connection share each message; read
// them from one task.

#include <sdbus-c++/Message.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "runtime/wakeup.hpp"

namespace orvik::dbus {

// What a stream listens to.
struct SignalMatch {
    std::string sender;  // a well-known bus name, e.g. "cloud.kelvane.orvik.OrvikKit"
    std::string path;
    std::string interface;
    std::string member;
};

class SignalStream {
public:
    // Adds the match rules on the bus (waiting for the bus to confirm them, so that every signal
    // sent after this returns is seen) and asks for the name's owner without waiting. `bus` must
    // be served by its event loop. Signals arriving ring `wakeup`, which several streams may share
    // so that one task can wait on all of them; without one the stream makes its own.
    static Result<SignalStream> subscribe(std::shared_ptr<BusConnection> bus,
                                          const SignalMatch& match, std::stop_token stop = {},
                                          std::shared_ptr<Wakeup> wakeup = nullptr);

    SignalStream(SignalStream&&) noexcept;
    SignalStream& operator=(SignalStream&&) noexcept;
    ~SignalStream();

    // The next signal if one is there; never waits.
    std::optional<sdbus::Signal> try_next();
    // The connection is no longer served and every signal has been taken.
    [[nodiscard]] bool ended() const;
    // Waits for the next signal; nullopt when the stream has ended or the stop token is requested.
    // One task at a time may wait on a stream (and on its wakeup).
    asio::awaitable<std::optional<sdbus::Signal>> next();

private:
    struct Subscription;
    explicit SignalStream(std::unique_ptr<Subscription> subscription);

    std::unique_ptr<Subscription> subscription_;
};

// The same as stream.next().
asio::awaitable<std::optional<sdbus::Signal>> next_signal(SignalStream& stream);

}  // namespace orvik::dbus
