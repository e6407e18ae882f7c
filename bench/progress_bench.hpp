#pragma once

// The progress pipeline of a package call on its own: records fed through the call's channels
// from one thread, as libalpm's callbacks do, forwarded as signals by forward_progress and counted
// by a subscribed client on a private bus.

#include <chrono>
#include <cstddef>

namespace orvik::bench {

// How long each wait of the pipeline may take.
inline constexpr std::chrono::seconds kPipelineDeadline{120};

struct PipelineFigures {
    std::size_t sent = 0;
    std::size_t received = 0;
    // From the first send to the arrival of the last record counted.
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

enum class PipelineEnd {
    // The completion goes only once the client has counted every record (or the deadline has
    // passed): what the bus and the forwarding deliver.
    after_delivery,
    // The completion follows the last record at once, as at the end of an installation: the
    // forwarding ends at the completion and whatever it still holds is not sent.
    as_installation,
};

// Sends `records` UpdateProgress records, then releases the senders and sends the completion, and
// waits (with deadlines, never a fixed sleep) for the forwarding to end and for a Finished marker
// emitted after it to reach the client.
PipelineFigures run_progress_pipeline(std::size_t records, PipelineEnd end);

}  // namespace orvik::bench
