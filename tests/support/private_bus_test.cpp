// Checks of the test support itself: the private bus and the service stand-ins.

#include "support/private_bus.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/polkit_standin.hpp"
#include "support/systemd_standin.hpp"

namespace {

using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;
using orvik::testing::SystemdStandIn;
using namespace std::chrono_literals;

using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
using AuthorizationResult = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;

constexpr auto kDeadline = 10s;
constexpr std::uint32_t kAllowUserInteraction = 1;

AuthorizationResult check_authorization(sdbus::IConnection& connection,
                                        const std::string& action_id, std::uint32_t flags = 0) {
    auto proxy = sdbus::createProxy(connection, sdbus::ServiceName{PolkitStandIn::kBusName},
                                    sdbus::ObjectPath{PolkitStandIn::kObjectPath});
    const Subject subject("system-bus-name",
                          std::map<std::string, sdbus::Variant>{
                              {"name", sdbus::Variant(connection.getUniqueName())}});
    AuthorizationResult result;
    proxy->callMethod("CheckAuthorization")
        .onInterface(PolkitStandIn::kInterface)
        .withTimeout(kDeadline)
        .withArguments(subject, action_id, std::map<std::string, std::string>{}, flags,
                       std::string{})
        .storeResultsTo(result);
    return result;
}

sdbus::ObjectPath restart_unit(sdbus::IConnection& connection, const std::string& unit,
                               const std::string& mode = "replace") {
    auto proxy = sdbus::createProxy(connection, sdbus::ServiceName{SystemdStandIn::kBusName},
                                    sdbus::ObjectPath{SystemdStandIn::kObjectPath});
    sdbus::ObjectPath job;
    proxy->callMethod("RestartUnit")
        .onInterface(SystemdStandIn::kInterface)
        .withTimeout(kDeadline)
        .withArguments(unit, mode)
        .storeResultsTo(job);
    return job;
}

TEST(PrivateBusTest, StartsAndAcceptsConnections) {
    std::filesystem::path socket;
    {
        PrivateBus bus;
        EXPECT_EQ(bus.address().rfind("unix:", 0), 0u) << bus.address();
        socket = bus.socket_path();
        EXPECT_TRUE(std::filesystem::exists(socket));

        auto connection = bus.connect();
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->getUniqueName().rfind(":", 0), 0u);
    }
    // The temporary directory goes with the bus.
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

TEST(PrivateBusTest, SessionKindStartsToo) {
    PrivateBus bus(PrivateBus::Kind::session);
    auto connection = bus.connect();
    connection->requestName(sdbus::ServiceName{"org.orvik.Test"});
}

TEST(PrivateBusTest, ExportSetsAndRestoresTheAddressVariables) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nowhere", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
        PrivateBus bus;
        bus.export_as_system_bus();
        bus.export_as_session_bus();
        EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
        EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    }
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nowhere");
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PrivateBusTest, ReportsADaemonThatCannotStart) {
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_THROW(PrivateBus{}, std::runtime_error);
    ::setenv("PATH", path.c_str(), 1);
}

TEST(PrivateBusTest, DeniedNameCannotBeOwned) {
    PrivateBus bus(PrivateBus::Kind::system, {"org.freedesktop.PolicyKit1"});
    auto connection = bus.connect();
    EXPECT_THROW(connection->requestName(sdbus::ServiceName{"org.freedesktop.PolicyKit1"}),
                 sdbus::Error);
    EXPECT_NO_THROW(connection->requestName(sdbus::ServiceName{"org.freedesktop.systemd1"}));
    EXPECT_THROW(PolkitStandIn{bus.address()}, sdbus::Error);
}

TEST(PolkitStandInTest, AnswersAsToldAndRecordsChecks) {
    PrivateBus bus;
    PolkitStandIn polkit(bus.address());
    auto client = bus.connect();
    const auto caller = client->getUniqueName();

    auto result = check_authorization(*client, "org.orvik.update", kAllowUserInteraction);
    EXPECT_TRUE(std::get<0>(result));
    EXPECT_FALSE(std::get<1>(result));

    polkit.set_answer(false);
    result = check_authorization(*client, "org.orvik.update");
    EXPECT_FALSE(std::get<0>(result));

    polkit.set_answer("org.orvik.inventory", true);
    result = check_authorization(*client, "org.orvik.inventory");
    EXPECT_TRUE(std::get<0>(result));

    polkit.set_fail(true);
    try {
        check_authorization(*client, "org.orvik.update");
        ADD_FAILURE() << "expected a D-Bus error";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), PolkitStandIn::kFailedError);
    }

    ASSERT_TRUE(polkit.wait_for_checks(4, kDeadline));
    const auto checks = polkit.checks();
    ASSERT_EQ(checks.size(), 4u);
    for (const auto& check : checks) {
        EXPECT_EQ(check.subject_kind, "system-bus-name");
        EXPECT_EQ(check.bus_name, caller);
    }
    EXPECT_EQ(checks[0].action_id, "org.orvik.update");
    EXPECT_EQ(checks[0].flags, kAllowUserInteraction);
    EXPECT_EQ(checks[1].flags, 0u);
    EXPECT_EQ(checks[2].action_id, "org.orvik.inventory");
    EXPECT_EQ(checks[3].action_id, "org.orvik.update");
}

TEST(PolkitStandInTest, ObserverSeesEveryVerdict) {
    PrivateBus bus;
    PolkitStandIn polkit(bus.address());
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<PolkitStandIn::Verdict> verdicts;
    polkit.set_observer([&](const PolkitStandIn::Check&, PolkitStandIn::Verdict verdict) {
        {
            std::lock_guard lock(mutex);
            verdicts.push_back(verdict);
        }
        seen.notify_all();
    });
    polkit.set_answer("org.orvik.denied", false);

    auto client = bus.connect();
    check_authorization(*client, "org.orvik.allowed");
    check_authorization(*client, "org.orvik.denied");
    polkit.set_fail(true);
    EXPECT_THROW(check_authorization(*client, "org.orvik.allowed"), sdbus::Error);

    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, kDeadline, [&] { return verdicts.size() >= 3; }));
    EXPECT_EQ(verdicts[0], PolkitStandIn::Verdict::yes);
    EXPECT_EQ(verdicts[1], PolkitStandIn::Verdict::no);
    EXPECT_EQ(verdicts[2], PolkitStandIn::Verdict::failed);
}

TEST(SystemdStandInTest, RecordsRestartsAndFailsWhenTold) {
    PrivateBus bus;
    SystemdStandIn systemd(bus.address());
    auto client = bus.connect();

    EXPECT_EQ(restart_unit(*client, "orvik-daemon.service"), "/org/freedesktop/systemd1/job/1");
    EXPECT_EQ(restart_unit(*client, "orvik-daemon.service", "fail"),
              "/org/freedesktop/systemd1/job/2");

    systemd.set_fail("org.freedesktop.systemd1.NoSuchUnit");
    try {
        restart_unit(*client, "missing.service");
        ADD_FAILURE() << "expected a D-Bus error";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "org.freedesktop.systemd1.NoSuchUnit");
        EXPECT_EQ(e.getMessage(), "Unit missing.service not found.");
    }

    ASSERT_TRUE(systemd.wait_for_restarts(3, kDeadline));
    const auto restarts = systemd.restarts();
    ASSERT_EQ(restarts.size(), 3u);
    EXPECT_EQ(restarts[0].unit, "orvik-daemon.service");
    EXPECT_EQ(restarts[0].mode, "replace");
    EXPECT_EQ(restarts[1].mode, "fail");
    EXPECT_EQ(restarts[2].unit, "missing.service");
}

TEST(SystemdStandInTest, HeldCallsWaitForRelease) {
    PrivateBus bus;
    SystemdStandIn systemd(bus.address());
    systemd.set_hold(true);

    auto in_flight = std::async(std::launch::async, [&bus] {
        auto client = bus.connect();
        return restart_unit(*client, "orvik-daemon.service");
    });

    ASSERT_TRUE(systemd.wait_for_restarts(1, kDeadline));
    EXPECT_EQ(systemd.held(), 1u);
    EXPECT_EQ(in_flight.wait_for(0s), std::future_status::timeout);

    EXPECT_EQ(systemd.release(), 1u);
    ASSERT_EQ(in_flight.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(in_flight.get(), "/org/freedesktop/systemd1/job/1");
    EXPECT_EQ(systemd.held(), 0u);
}

}  // namespace
