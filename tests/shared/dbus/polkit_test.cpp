// Asking polkit: a check that polkit never answers ends at its time limit; checks wait for their
// turn, and callers take turns.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/service/authorizer.hpp"
#include "runtime/runtime.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/vtable_items.hpp"

namespace orvik::dbus {
namespace {

using namespace std::chrono_literals;
using testing::PolkitStandIn;
using testing::PrivateBus;

// Owns polkit's name and takes every check without answering, like a polkit whose replies the
// bus dropped.
class SilentPolkit {
public:
    explicit SilentPolkit(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(
              sdbus::createObject(*connection_, sdbus::ObjectPath{PolkitStandIn::kObjectPath})) {
        object_
            ->addVTable(testing::method_item(
                "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                [this](sdbus::MethodCall call) { held_.add(std::move(call)); }))
            .forInterface(sdbus::InterfaceName{PolkitStandIn::kInterface});
        connection_->requestName(sdbus::ServiceName{PolkitStandIn::kBusName});
        connection_->enterEventLoopAsync();
    }
    ~SilentPolkit() { connection_->leaveEventLoop(); }

    SilentPolkit(const SilentPolkit&) = delete;
    SilentPolkit& operator=(const SilentPolkit&) = delete;

    bool wait_for_check() const { return held_.wait_for(1, 20s); }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    // Released first: a message must not outlive its connection.
    testing::Recorder<sdbus::MethodCall> held_;
};

TEST(Polkit, ACheckThatPolkitNeverAnswersFailsAtItsTimeLimit) {
    PrivateBus bus(PrivateBus::Kind::system);
    SilentPolkit polkit(bus.address());
    Runtime runtime({.workers = 2, .blocking_threads = 2});
    auto connection = bus_connection(bus.address());
    if (!connection) {
        throw std::runtime_error(connection.error().debug());
    }
    BusConnection daemon_bus(std::move(*connection));
    daemon_bus.start();

    const auto started = std::chrono::steady_clock::now();
    const auto checked = runtime.block_on(check_authorization(
        daemon_bus, ":1.1", "cloud.kelvane.orvik.list-updates", runtime.stop_token(), 300ms));
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(polkit.wait_for_check());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().text().starts_with("could not ask polkit for authorization: "))
        << checked.error().text();
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 20s);
}

// A connection like the daemon's, served on its own loop.
std::shared_ptr<BusConnection> served_connection(const PrivateBus& bus) {
    auto connection = bus_connection(bus.address());
    if (!connection) {
        throw std::runtime_error(connection.error().debug());
    }
    auto served = std::make_shared<BusConnection>(std::move(*connection));
    served->start();
    return served;
}

asio::awaitable<void> check_and_record(Authorizer& authorizer, std::string caller,
                                       testing::Recorder<std::string>& answers) {
    const auto checked = co_await authorizer.check(caller, "cloud.kelvane.orvik.list-updates");
    answers.add(caller + (checked ? " yes" : " " + checked.error().text()));
}

// Starts one check per caller, in this order. With a single worker nothing else runs until all
// are started, so they come to the authorizer in this order too.
asio::awaitable<void> start_checks(Runtime& runtime, Authorizer& authorizer,
                                   std::vector<std::string> callers,
                                   testing::Recorder<std::string>& answers) {
    for (auto& caller : callers) {
        runtime.spawn(check_and_record(authorizer, std::move(caller), answers));
    }
    co_return;
}

TEST(Authorizer, AFloodingCallerDelaysAnotherCallersCheckByOneTurnAtMost) {
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    polkit.hold();
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    Authorizer authorizer(runtime, served_connection(bus), {.max_pending = 2});
    testing::Recorder<std::string> answers;

    // Six checks of one caller, then one of another.
    std::vector<std::string> callers(6, ":1.flood");
    callers.emplace_back(":1.other");
    runtime.block_on(start_checks(runtime, authorizer, callers, answers));
    ASSERT_TRUE(polkit.wait_for_received(2, 20s));
    polkit.release();
    ASSERT_TRUE(answers.wait_for(callers.size(), 20s));

    // Two went out at once; of the rest, the callers took turns: the flood's line was first.
    std::vector<std::string> seen;
    for (const auto& check : polkit.received()) {
        seen.push_back(check.bus_name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{":1.flood", ":1.flood", ":1.flood", ":1.other",
                                              ":1.flood", ":1.flood", ":1.flood"}));
    EXPECT_EQ(polkit.max_held(), 2u);
    // Each check was answered, once.
    auto answered = answers.all();
    std::ranges::sort(answered);
    std::vector<std::string> expected(6, ":1.flood yes");
    expected.emplace_back(":1.other yes");
    EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace orvik::dbus
