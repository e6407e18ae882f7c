// Progress records on their way from libalpm's side to a subscribed client.

#include "dbus/service/progress_forwarding.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <mutex>
#include <numeric>

#include "dbus/orvikkit/wire_records.hpp"
#include "runtime/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/vtable_items.hpp"

namespace orvik::dbus {
namespace {

using namespace std::chrono_literals;
using orvik::testing::PrivateBus;

class ProgressForwarding : public ::testing::Test {
protected:
    ProgressForwarding() {
        object_ = sdbus::createObject(*service_connection_,
                                      sdbus::ObjectPath{"/cloud/kelvane/orvik/Pacman"});
        object_
            ->addVTable(testing::signal_item("Update", "(sitt)", {"progress"}),
                        testing::signal_item("Log", "(ss)", {"message"}))
            .forInterface(sdbus::InterfaceName{"cloud.kelvane.orvik.Pacman"});
        service_bus_->start();

        proxy_ = sdbus::createProxy(*client_connection_, service_connection_->getUniqueName(),
                                    sdbus::ObjectPath{"/cloud/kelvane/orvik/Pacman"});
        proxy_->registerSignalHandler(sdbus::InterfaceName{"cloud.kelvane.orvik.Pacman"},
                                      sdbus::SignalName{"Update"}, [this](sdbus::Signal signal) {
                                          auto record = read_update_progress(signal);
                                          std::lock_guard lock(mutex_);
                                          received_.push_back(record ? record->current : ~0ull);
                                          changed_.notify_all();
                                      });
        client_connection_->enterEventLoopAsync();
    }
    ~ProgressForwarding() override {
        client_connection_->leaveEventLoop();
        service_bus_->stop();
    }

    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return received_.size() >= count; });
    }

    PrivateBus bus_{PrivateBus::Kind::system};
    std::shared_ptr<BusConnection> service_bus_ = std::make_shared<BusConnection>(bus_.connect());
    sdbus::IConnection* service_connection_ = &service_bus_->get();
    std::unique_ptr<sdbus::IConnection> client_connection_ = bus_.connect();
    std::shared_ptr<sdbus::IObject> object_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    Runtime runtime_{{.workers = 2, .blocking_threads = 1}};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> received_;
};

TEST_F(ProgressForwarding, ABurstFarLargerThanTheChannelArrivesCompleteAndInOrder) {
    constexpr std::uint64_t kRecords = 500;
    auto channels = make_progress_channels();
    // The producer sends everything before the forwarding task even starts: nothing waits in it.
    for (std::uint64_t i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(channels.senders.update.send({"pkg", 50, kRecords, i}));
    }
    EXPECT_EQ(channels.receivers.update.held(), kChannelCapacity);
    runtime_.spawn(forward_progress(runtime_, SignalEmitter(service_bus_, object_),
                                    std::move(channels.receivers), ForwardingEnd::when_closed));
    channels.senders = {};
    channels.completion = {};

    ASSERT_TRUE(wait_for(kRecords));
    std::vector<std::uint64_t> expected(kRecords);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(received_, expected);
}

TEST_F(ProgressForwarding, AnInstallationStopsForwardingAtItsCompletion) {
    auto channels = make_progress_channels();
    ASSERT_TRUE(channels.senders.update.send({"queued", 1, 1, 1}));
    ASSERT_TRUE(channels.completion.send({}));
    // The senders stay alive, yet the task ends: the completion message ends an installation.
    runtime_.block_on(forward_progress(runtime_, SignalEmitter(service_bus_, object_),
                                       std::move(channels.receivers),
                                       ForwardingEnd::at_completion));
    EXPECT_FALSE(channels.senders.update.send({"late", 1, 1, 2}));
    EXPECT_FALSE(channels.senders.log.send({"late\n", "INFO"}));
    // What was sent before the completion went out before the task ended.
    ASSERT_TRUE(wait_for(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(received_, std::vector<std::uint64_t>{1});
}

TEST_F(ProgressForwarding, EveryRecordSentBeforeAnInstallationsCompletionGoesOut) {
    constexpr std::uint64_t kRecords = 300;
    auto channels = make_progress_channels();
    runtime_.spawn(forward_progress(runtime_, SignalEmitter(service_bus_, object_),
                                    std::move(channels.receivers), ForwardingEnd::at_completion));
    // As an upgrade ends: its records, some log lines between them, then at once the completion.
    for (std::uint64_t i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(channels.senders.update.send({"pkg", 100, kRecords, i}));
        if (i % 10 == 0) {
            ASSERT_TRUE(channels.senders.log.send({"line\n", "DEBUG"}));
        }
    }
    channels.senders = {};
    ASSERT_TRUE(channels.completion.send({}));
    channels.completion = {};

    ASSERT_TRUE(wait_for(kRecords));
    std::vector<std::uint64_t> expected(kRecords);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(received_, expected);
}

}  // namespace
}  // namespace orvik::dbus
