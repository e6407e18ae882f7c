#pragma once

// The progress pipeline of a package call on its own: records fed through the call's channels
// from one thread, as libalpm's callbacks do, forwarded as signals by forward_progress and counted
// by a subscribed client on a private bus.

#include <cstddef>

#include "dbus/progress_forwarding.hpp"

namespace orvik::bench {

struct PipelineFigures {
    std::size_t sent = 0;
    std::size_t received = 0;
    // From the first send to the arrival of the end marker (Finished, emitted once the forwarding
    // is over).
    double seconds = 0.0;
    // The producer's time for all its sends; it never waits for the receiver.
    double sending_seconds = 0.0;
    // Records the forwarding discarded when it ended, as its log lines tell (those still waiting
    // for room in a channel; up to a channel's capacity more may go unlogged).
    std::size_t discarded = 0;

    [[nodiscard]] std::size_t lost() const { return sent - received; }
    [[nodiscard]] double per_second() const {
        return seconds > 0.0 ? static_cast<double>(received) / seconds : 0.0;
    }
};

// Sends `records` UpdateProgress records, then releases the senders and sends the completion, the
// way an installation ends, and waits (with a deadline) for the end marker at the client.
PipelineFigures run_progress_pipeline(std::size_t records, dbus::ForwardingEnd end);

}  // namespace orvik::bench
