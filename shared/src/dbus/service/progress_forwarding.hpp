#pragma once

// The channels of one package call and the task that turns their records into signals.

#include <sdbus-c++/IObject.h>

#include <asio/awaitable.hpp>
#include <memory>

#include "alpm/progress_senders.hpp"
#include "core/pacman_records.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "runtime/channel.hpp"
#include "runtime/wakeup.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::dbus {

inline constexpr std::size_t kChannelCapacity = 16;

// "The libalpm work of this call is over."
struct Completion {};

struct ProgressReceivers {
    std::shared_ptr<Wakeup> wakeup;
    Receiver<LogMessage> log;
    Receiver<UpdateProgress> update;
    Receiver<DownloadProgress> download;
    Receiver<Completion> completion;
};

struct ProgressChannels {
    alpm::ProgressSenders senders;
    Sender<Completion> completion;
    ProgressReceivers receivers;
};

// Four channels of 16 records each (log, update, download, completion).
ProgressChannels make_progress_channels();

// Sends the package interface's signals from one object. It shares ownership of the object and
// of its connection, so a forwarding task that outlives its call (and the service) stays safe.
class SignalEmitter {
public:
    SignalEmitter(std::shared_ptr<BusConnection> bus, std::shared_ptr<sdbus::IObject> object)
        : bus_(std::move(bus)), object_(std::move(object)) {}

    // Each returns false when the signal could not be sent.
    bool log(const LogMessage& record) const;
    bool update(const UpdateProgress& record) const;
    bool download(const DownloadProgress& record) const;
    bool finished() const;
    bool failure() const;

private:
    // Declared first so that it goes last.
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<sdbus::IObject> object_;
};

enum class ForwardingEnd {
    // Runs until every channel is closed (a listing: signals may follow its reply).
    when_closed,
    // Also ends at the completion message (an installation).
    at_completion,
};

// Takes the records out of the channels and emits them as signals, one at a time. When several
// channels hold records, which goes first is chosen at random; one channel's records keep their
// order. The completion message is taken only when no record is left that was sent before it, so
// an installation's forwarding ends without leaving any of its records behind. While records keep
// coming, the task looks for more every few milliseconds instead of being woken for each.
asio::awaitable<void> forward_progress(Runtime& runtime, SignalEmitter emitter,
                                       ProgressReceivers receivers, ForwardingEnd end);

}  // namespace orvik::dbus
