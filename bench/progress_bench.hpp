#pragma once

// The progress pipeline of a package call on its own: records fed through the call's channels
// from one thread, as libalpm's callbacks do, forwarded as signals by forward_progress and counted
// by a subscribed client on a private bus.

#include <chrono>
#include <cstddef>

namespace orvik::bench {

struct PipelineFigures {
    std::size_t sent = 0;
    // Update signals the client counted before the end marker, or by the deadline.
    std::size_t received = 0;
    // From the first send to the arrival of the last record counted.
    double seconds = 0.0;
    // The producer's time for all its sends; it never waits for the receiver.
    double sending_seconds = 0.0;
    // The end marker (Finished, emitted once the forwarding is over) arrived in time.
    bool marker_arrived = false;
    // Records that reached the client only after the deadline, once a Ping had reached the
    // emitting connection: they had been waiting in that connection's write queue.
    std::size_t stalled = 0;
    // Records the forwarding discarded when it ended, as its log lines tell (those still waiting
    // for room in a channel; up to a channel's capacity more may go unlogged).
    std::size_t discarded = 0;
    std::chrono::milliseconds deadline{0};

    [[nodiscard]] std::size_t lost() const { return sent - received; }
    [[nodiscard]] double per_second() const {
        return seconds > 0.0 ? static_cast<double>(received) / seconds : 0.0;
    }
};

enum class PipelineEnd {
    // The completion goes only once the client has counted every record (or the deadline has
    // passed): what the bus and the forwarding deliver.
    after_delivery,
    // The completion follows the last record at once, as at the end of an installation: the
    // forwarding ends at the completion and whatever it still holds is not sent.
    as_installation,
};

// Sends `records` UpdateProgress records and releases the senders, sends the completion, and
// waits (with deadlines, never a fixed sleep) for the forwarding to end and for a Finished marker
// emitted after it to reach the client. When records are missing, it pings the emitting
// connection and counts what arrives after that as stalled.
PipelineFigures run_progress_pipeline(std::size_t records, PipelineEnd end);

}  // namespace orvik::bench
