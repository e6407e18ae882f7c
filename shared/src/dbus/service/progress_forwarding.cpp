#include "dbus/service/progress_forwarding.hpp"

#include <sdbus-c++/Error.h>

#include <algorithm>
#include <asio/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <random>
#include <vector>

#include "dbus/orvikkit/wire_records.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kInterface = "cloud.kelvane.orvik.Pacman";
constexpr std::string_view kTarget = "liborvik::alpm::packages";

// Emitting a signal wakes the connection's event loop, so what did not fit into the socket goes
// out at once.
template <class Record>
bool emit(sdbus::IObject& object, const char* member, const Record* record) {
    try {
        auto signal =
            object.createSignal(sdbus::InterfaceName{kInterface}, sdbus::SignalName{member});
        if (record != nullptr) {
            write(signal, *record);
        }
        object.emitSignal(signal);
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

// While records keep coming, the forwarding looks for more after this long instead of being woken
// by each of them: a libalpm operation sends thousands of records, and a wakeup for each would
// cost its thread a system call apiece.
constexpr auto kGatherInterval = std::chrono::milliseconds(2);

// Emits, in order, every record that `receiver` holds; returns how many.
template <class Record, class Emit>
std::size_t forward_batch(Receiver<Record>& receiver, std::vector<Record>& batch, Emit emit) {
    batch.clear();
    receiver.take_into(batch);
    for (const auto& record : batch) {
        emit(record);
    }
    return batch.size();
}

void log_refused(std::size_t count, std::string_view kind) {
    for (std::size_t i = 0; i < count; ++i) {
        log::error(kTarget, "Failed to send {} progress: channel closed", kind);
    }
}

}  // namespace

ProgressChannels make_progress_channels() {
    auto wakeup = std::make_shared<Wakeup>(Wakeup::Ring::when_armed);
    auto [log_tx, log_rx] = make_channel<LogMessage>(kChannelCapacity, wakeup);
    auto [update_tx, update_rx] = make_channel<UpdateProgress>(kChannelCapacity, wakeup);
    auto [download_tx, download_rx] = make_channel<DownloadProgress>(kChannelCapacity, wakeup);
    auto [done_tx, done_rx] = make_channel<Completion>(kChannelCapacity, wakeup);
    return ProgressChannels{{std::move(log_tx), std::move(update_tx), std::move(download_tx)},
                            std::move(done_tx),
                            {wakeup, std::move(log_rx), std::move(update_rx),
                             std::move(download_rx), std::move(done_rx)}};
}

bool SignalEmitter::log(const LogMessage& record) const {
    return emit(*object_, "Log", &record);
}
bool SignalEmitter::update(const UpdateProgress& record) const {
    return emit(*object_, "Update", &record);
}
bool SignalEmitter::download(const DownloadProgress& record) const {
    return emit(*object_, "Download", &record);
}
bool SignalEmitter::finished() const {
    return emit<LogMessage>(*object_, "Finished", nullptr);
}
bool SignalEmitter::failure() const {
    return emit<LogMessage>(*object_, "Failure", nullptr);
}

asio::awaitable<void> forward_progress(Runtime& runtime, SignalEmitter emitter,
                                       ProgressReceivers receivers, ForwardingEnd end) {
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> first_channel(0, 2);
    asio::steady_timer gather(co_await asio::this_coro::executor);
    std::vector<LogMessage> logs;
    std::vector<UpdateProgress> updates;
    std::vector<DownloadProgress> downloads;
    bool armed = false;
    for (;;) {
        // Seen before the records are looked at: whatever was sent before the completion is in
        // its channel by then, so the completion is taken only once all of that went out.
        const bool completion_ready = receivers.completion.held() > 0;
        // Log, update, download, starting at a random one of them; each hands over what it holds.
        std::size_t most = 0;
        const int start = first_channel(random);
        for (int k = 0; k < 3; ++k) {
            std::size_t taken = 0;
            switch ((start + k) % 3) {
                case 0:
                    taken = forward_batch(receivers.log, logs,
                                          [&](const LogMessage& r) { emitter.log(r); });
                    break;
                case 1:
                    taken = forward_batch(receivers.update, updates,
                                          [&](const UpdateProgress& r) { emitter.update(r); });
                    break;
                default:
                    taken = forward_batch(receivers.download, downloads,
                                          [&](const DownloadProgress& r) { emitter.download(r); });
                    break;
            }
            most = std::max(most, taken);
        }
        if (most == kChannelCapacity) {
            // A full channel: more records may be waiting for room already.
            armed = false;
            continue;
        }
        if (most > 0) {
            // More records are likely on their way: look again shortly, with the wakeup unarmed,
            // so that their senders need not wake this task one by one.
            armed = false;
            gather.expires_after(kGatherInterval);
            co_await gather.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (completion_ready && receivers.completion.try_receive()) {
            if (end == ForwardingEnd::at_completion) {
                break;
            }
            continue;
        }
        if (runtime.stop_token().stop_requested() ||
            (receivers.log.closed() && receivers.update.closed() && receivers.download.closed() &&
             receivers.completion.closed())) {
            break;
        }
        if (!armed) {
            // Ask the senders to ring, then look once more before sleeping.
            receivers.wakeup->arm();
            armed = true;
            continue;
        }
        co_await receivers.wakeup->wait(runtime.stop_token());
        armed = false;
    }
    log_refused(receivers.log.release(), "log");
    log_refused(receivers.update.release(), "update");
    log_refused(receivers.download.release(), "download");
    receivers.completion.release();
}

}  // namespace orvik::dbus
