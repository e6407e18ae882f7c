#include "progress_bench.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dbus/pacman.hpp"
#include "dbus/progress_forwarding.hpp"
#include "log_sink.hpp"
#include "runtime/runtime.hpp"
#include "signal_counter.hpp"
#include "support/private_bus.hpp"
#include "timing.hpp"

namespace orvik::bench {
namespace {

// Package names in the records cycle through as many names as the package rounds use.
constexpr std::size_t kNames = 300;

// Forwards until the forwarding ends, then emits Finished: every record forwarded went out on
// this connection before it, so the client has them all when the marker arrives.
asio::awaitable<void> forward_then_mark(Runtime& runtime, dbus::SignalEmitter emitter,
                                        dbus::ProgressReceivers receivers,
                                        std::shared_ptr<std::promise<void>> done) {
    // An installation's forwarding: it ends at the completion.
    co_await dbus::forward_progress(runtime, emitter, std::move(receivers),
                                    dbus::ForwardingEnd::at_completion);
    emitter.finished();
    done->set_value();
}

}  // namespace

PipelineFigures run_progress_pipeline(std::size_t records, PipelineEnd end) {
    const testing::PrivateBus bus(testing::PrivateBus::Kind::system);
    const std::shared_ptr<sdbus::IConnection> connection = bus.connect();
    const std::shared_ptr<sdbus::IObject> object =
        sdbus::createObject(*connection, dbus::kPacmanPath);
    // The package object's signals, as the daemon registers them.
    object->registerSignal(dbus::kPacmanInterface, "Log", "(ss)", {"message"});
    object->registerSignal(dbus::kPacmanInterface, "Download", "(sxx)", {"progress"});
    object->registerSignal(dbus::kPacmanInterface, "Update", "(sitt)", {"progress"});
    object->registerSignal(dbus::kPacmanInterface, "Finished", "");
    object->registerSignal(dbus::kPacmanInterface, "Failure", "");
    object->finishRegistration();
    connection->enterEventLoopAsync();
    const SignalCounter counter(bus, connection->getUniqueName(), dbus::kPacmanPath);
    // Declared last so that it goes first: abandoned tasks release the object before it goes.
    Runtime runtime;

    PipelineFigures figures;
    figures.sent = records;
    const std::size_t discarded_before = refused_records();
    auto channels = dbus::make_progress_channels();
    auto done = std::make_shared<std::promise<void>>();
    auto forwarded = done->get_future();
    runtime.spawn(forward_then_mark(runtime, dbus::SignalEmitter(connection, object),
                                    std::move(channels.receivers), done));

    const auto start = Clock::now();
    std::thread producer(
        [&figures, start, records, senders = std::move(channels.senders)]() mutable {
            for (std::size_t i = 0; i < records; ++i) {
                senders.update.send({fmt::format("orvik-bench-{:04}", i % kNames),
                                     static_cast<std::int32_t>(i % 101), records, i + 1});
            }
            figures.sending_seconds = seconds_since(start);
            // The operation is over: its callbacks' senders go.
        });
    producer.join();
    if (end == PipelineEnd::after_delivery) {
        counter.wait_for_updates(records, kPipelineDeadline);
    }
    channels.completion.send({});
    channels.completion = {};

    if (forwarded.wait_for(kPipelineDeadline) != std::future_status::ready) {
        throw std::runtime_error("the forwarding did not end within the deadline");
    }
    if (!counter.wait_for_ends(1, kPipelineDeadline)) {
        throw std::runtime_error("the end marker did not arrive within the deadline");
    }
    figures.received = counter.counts().update;
    figures.seconds = figures.received > 0 ? seconds_between(start, counter.last_update()) : 0.0;
    figures.discarded = refused_records() - discarded_before;
    return figures;
}

}  // namespace orvik::bench
