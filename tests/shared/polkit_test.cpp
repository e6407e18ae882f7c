// Asking polkit: a check that polkit never answers ends at its time limit.

#include "dbus/polkit.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "dbus/bus_connection.hpp"
#include "dbus/connection.hpp"
#include "runtime/runtime.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"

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
          object_(sdbus::createObject(*connection_, PolkitStandIn::kObjectPath)) {
        object_->registerMethod(PolkitStandIn::kInterface, "CheckAuthorization", "(sa{sv})sa{ss}us",
                                "(bba{ss})",
                                [this](sdbus::MethodCall call) { held_.add(std::move(call)); });
        object_->finishRegistration();
        connection_->requestName(PolkitStandIn::kBusName);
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

}  // namespace
}  // namespace orvik::dbus
