#include "dbus/service/progress_forwarding.hpp"

#include <sdbus-c++/Error.h>

#include <random>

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

void log_refused(std::size_t count, std::string_view kind) {
    for (std::size_t i = 0; i < count; ++i) {
        log::error(kTarget, "Failed to send {} progress: channel closed", kind);
    }
}

}  // namespace

ProgressChannels make_progress_channels() {
    auto wakeup = std::make_shared<Wakeup>();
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
    std::uniform_int_distribution<int> first_channel(0, 3);
    bool completed = false;
    while (!completed) {
        // Scan log, update, download, completion, starting at a random one of them.
        bool took = false;
        bool all_closed = true;
        const int start = first_channel(random);
        for (int k = 0; k < 4 && !took; ++k) {
            switch ((start + k) % 4) {
                case 0:
                    all_closed = all_closed && receivers.log.closed();
                    if (auto record = receivers.log.try_receive()) {
                        emitter.log(*record);
                        took = true;
                    }
                    break;
                case 1:
                    all_closed = all_closed && receivers.update.closed();
                    if (auto record = receivers.update.try_receive()) {
                        emitter.update(*record);
                        took = true;
                    }
                    break;
                case 2:
                    all_closed = all_closed && receivers.download.closed();
                    if (auto record = receivers.download.try_receive()) {
                        emitter.download(*record);
                        took = true;
                    }
                    break;
                default:
                    all_closed = all_closed && receivers.completion.closed();
                    if (receivers.completion.try_receive()) {
                        took = true;
                        completed = end == ForwardingEnd::at_completion;
                    }
                    break;
            }
        }
        if (took) {
            continue;
        }
        if (all_closed || runtime.stop_token().stop_requested()) {
            break;
        }
        co_await receivers.wakeup->wait(runtime.stop_token());
    }
    log_refused(receivers.log.release(), "log");
    log_refused(receivers.update.release(), "update");
    log_refused(receivers.download.release(), "download");
    receivers.completion.release();
}

}  // namespace orvik::dbus
