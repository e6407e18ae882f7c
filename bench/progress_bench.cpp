#include "progress_bench.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dbus/bus/connection.hpp"
#include "dbus/bus/event_loop.hpp"
#include "dbus/service/pacman_service.hpp"
#include "dbus/service/progress_forwarding.hpp"
#include "log_sink.hpp"
#include "runtime/runtime.hpp"
#include "signal_counter.hpp"
#include "support/private_bus.hpp"
#include "timing.hpp"

namespace orvik::bench {
namespace {

using namespace std::chrono_literals;

// Package names in the records cycle through as many names as the package rounds use.
constexpr std::size_t kNames = 300;
// How long the forwarding may take to end once the completion is sent.
constexpr auto kForwardingDeadline = 30s;
// How long the records released by the Ping may take to arrive.
constexpr auto kReleaseDeadline = 10s;

// Five seconds, and a tenth of a millisecond per record (ten times the time the pipeline needs).
std::chrono::milliseconds delivery_deadline(std::size_t records) {
    return 5000ms + std::chrono::milliseconds(records / 10);
}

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

// Makes the connection named `name` handle a message (org.freedesktop.DBus.Peer.Ping, which
// sd-bus answers by itself), which also writes out what its write queue still holds.
void ping(const testing::PrivateBus& bus, const std::string& name) {
    const auto connection = bus.connect();
    const auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{name},
                                          sdbus::ObjectPath{dbus::kPacmanPath});
    proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
}

}  // namespace

PipelineFigures run_progress_pipeline(std::size_t records, PipelineEnd end) {
    const testing::PrivateBus bus(testing::PrivateBus::Kind::system);
    // The emitting side as the daemon has it: its kind of connection, its event loop.
    auto opened = dbus::bus_connection(bus.address());
    if (!opened) {
        throw std::runtime_error("could not connect to the private bus: " + opened.error().debug());
    }
    const auto connection = std::make_shared<dbus::BusConnection>(std::move(*opened));
    const std::shared_ptr<sdbus::IObject> object =
        sdbus::createObject(connection->get(), sdbus::ObjectPath{dbus::kPacmanPath});
    // The package object's signals, as the daemon registers them.
    using LogBody = sdbus::Struct<std::string, std::string>;
    using DownloadBody = sdbus::Struct<std::string, std::int64_t, std::int64_t>;
    using UpdateBody = sdbus::Struct<std::string, std::int32_t, std::uint64_t, std::uint64_t>;
    object
        ->addVTable(sdbus::registerSignal("Log").withParameters<LogBody>("message"),
                    sdbus::registerSignal("Download").withParameters<DownloadBody>("progress"),
                    sdbus::registerSignal("Update").withParameters<UpdateBody>("progress"),
                    sdbus::registerSignal("Finished"), sdbus::registerSignal("Failure"))
        .forInterface(sdbus::InterfaceName{dbus::kPacmanInterface});
    connection->start();
    const SignalCounter counter(bus, connection->get().getUniqueName(), dbus::kPacmanPath);
    // Declared last so that it goes first: abandoned tasks release the object before it goes.
    Runtime runtime;

    PipelineFigures figures;
    figures.sent = records;
    figures.deadline = delivery_deadline(records);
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
        counter.wait_for_updates(records, figures.deadline);
    }
    channels.completion.send({});
    channels.completion = {};

    if (forwarded.wait_for(kForwardingDeadline) != std::future_status::ready) {
        throw std::runtime_error("the forwarding did not end within the deadline");
    }
    figures.marker_arrived = counter.wait_for_ends(1, figures.deadline);
    figures.received = counter.counts().update;
    figures.seconds = figures.received > 0 ? seconds_between(start, counter.last_update()) : 0.0;
    figures.discarded = refused_records() - discarded_before;
    if (!figures.marker_arrived) {
        ping(bus, connection->get().getUniqueName());
        counter.wait_for_ends(1, kReleaseDeadline);
        figures.stalled = counter.counts().update - figures.received;
    }
    return figures;
}

}  // namespace orvik::bench
