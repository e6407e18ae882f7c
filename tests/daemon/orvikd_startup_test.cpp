// orvikd itself, started as a program against private buses.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "support/child_process.hpp"
#include "support/name_watch.hpp"
#include "support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::testing::ChildProcess;
using orvik::testing::NameWatch;
using orvik::testing::PrivateBus;

constexpr const char* kName = "cloud.kelvane.orvik.OrvikKit";
constexpr auto kDeadline = 20s;

ChildProcess start_orvikd(const std::string& address, const std::string& log_filter = "") {
    return ChildProcess(ORVIKD_PATH, {},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", address},
                         {"ORVIK_LOG", log_filter},
                         {"ORVIK_LOG_STYLE", "never"}});
}

TEST(OrvikdStartup, WithoutAFilterASuccessfulStartIsSilentAndServesAtOnce) {
    PrivateBus bus(PrivateBus::Kind::system);
    NameWatch watch(bus, kName);
    auto daemon = start_orvikd(bus.address());
    const auto pid = watch.wait_for_new_owner(kDeadline);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, static_cast<std::uint32_t>(daemon.pid()));

    // Both objects are in place by the time the name is taken.
    auto connection = bus.connect();
    for (const auto& [path, interface] :
         {std::pair{"/cloud/kelvane/orvik/Wireguard", "cloud.kelvane.orvik.Wireguard"},
          std::pair{"/cloud/kelvane/orvik/Pacman", "cloud.kelvane.orvik.Pacman"}}) {
        auto proxy =
            sdbus::createProxy(*connection, sdbus::ServiceName{kName}, sdbus::ObjectPath{path});
        std::map<std::string, sdbus::Variant> properties;
        proxy->callMethod("GetAll")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(interface))
            .storeResultsTo(properties);
        EXPECT_TRUE(properties.empty()) << interface;
    }

    daemon.terminate();
    EXPECT_EQ(daemon.stderr_text(), "");
}

TEST(OrvikdStartup, LogsStartingThenListening) {
    PrivateBus bus(PrivateBus::Kind::system);
    auto daemon = start_orvikd(bus.address(), "info");
    ASSERT_TRUE(daemon.wait_for_output("Listening for D-Bus requests...", kDeadline))
        << daemon.stderr_text();
    const auto& text = daemon.stderr_text();
    const auto starting = text.find("INFO  orvikd] Starting orvikd\n");
    ASSERT_NE(starting, std::string::npos) << text;
    EXPECT_LT(starting, text.find("INFO  orvikd] Listening for D-Bus requests...\n"));
}

TEST(OrvikdStartup, FailuresEndWithStatusOneAndAnErrorLine) {
    PrivateBus bus(PrivateBus::Kind::system);
    PrivateBus refusing(PrivateBus::Kind::system, {kName});
    // Holds the name without allowing anyone to replace it.
    auto holder = bus.connect();
    auto dbus = sdbus::createProxy(*holder, sdbus::ServiceName{"org.freedesktop.DBus"},
                                   sdbus::ObjectPath{"/org/freedesktop/DBus"});
    std::uint32_t answer = 0;
    dbus->callMethod("RequestName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kName), std::uint32_t{0})
        .storeResultsTo(answer);
    ASSERT_EQ(answer, 1u);

    const struct {
        std::string what;
        std::string address;
        bool bus_failure;  // whether "Failed to start orvikd: " precedes the "Error: " line
    } cases[] = {
        {"unreadable address", "garbage", false},
        {"unreadable address value", "unix:path=/tmp/a b", false},
        {"no socket", "unix:path=/nonexistent/orvik/bus", true},
        {"name held without replacement", bus.address(), true},
        {"policy refuses the name", refusing.address(), true},
    };
    for (const auto& c : cases) {
        auto daemon = start_orvikd(c.address);
        EXPECT_EQ(daemon.wait_for_exit(kDeadline), 1) << c.what;
        const auto& text = daemon.stderr_text();
        const auto error_line = text.find("Error: ");
        ASSERT_NE(error_line, std::string::npos) << c.what << ": " << text;
        // One line that renders the error with its cause.
        const auto line = text.substr(error_line, text.find('\n', error_line) - error_line);
        EXPECT_TRUE(line.starts_with("Error: io::other (caused by dbus: "))
            << c.what << ": " << line;
        const auto failed = text.find("ERROR orvikd] Failed to start orvikd: ");
        if (c.bus_failure) {
            ASSERT_NE(failed, std::string::npos) << c.what << ": " << text;
            EXPECT_LT(failed, error_line) << c.what;
        } else {
            EXPECT_EQ(failed, std::string::npos) << c.what << ": " << text;
        }
    }
}

TEST(OrvikdStartup, ASecondInstanceTakesTheNameAndTheFirstEnds) {
    PrivateBus bus(PrivateBus::Kind::system);
    NameWatch watch(bus, kName);
    auto first = start_orvikd(bus.address(), "warn");
    const auto first_pid = watch.wait_for_new_owner(kDeadline);
    ASSERT_TRUE(first_pid);
    const std::string first_owner = watch.owner();

    auto second = start_orvikd(bus.address());
    const auto second_pid = watch.wait_for_new_owner(kDeadline, first_owner);
    ASSERT_TRUE(second_pid);
    EXPECT_EQ(*second_pid, static_cast<std::uint32_t>(second.pid()));

    // With nothing running, the first ends at once, and without an error.
    EXPECT_EQ(first.wait_for_exit(kDeadline), 0);
    EXPECT_NE(first.stderr_text().find("WARN  orvikd] Lost the name cloud.kelvane.orvik.OrvikKit "
                                       "to another owner, exiting once the running operations "
                                       "are done\n"),
              std::string::npos)
        << first.stderr_text();
    EXPECT_TRUE(second.running());
}

TEST(OrvikdStartup, StopSignalsEndAnIdleDaemonWithStatusZero) {
    for (const auto& [number, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        PrivateBus bus(PrivateBus::Kind::system);
        NameWatch watch(bus, kName);
        auto daemon = start_orvikd(bus.address(), "info");
        ASSERT_TRUE(watch.wait_for_new_owner(kDeadline)) << name;
        ::kill(daemon.pid(), number);
        EXPECT_EQ(daemon.wait_for_exit(kDeadline), 0) << name;
        const auto& text = daemon.stderr_text();
        const auto received = text.find(std::string("INFO  orvikd] Received ") + name +
                                        ", stopping once the running operations are done\n");
        ASSERT_NE(received, std::string::npos) << text;
        EXPECT_LT(received, text.find("INFO  orvikd] orvikd stopped\n")) << text;
        EXPECT_EQ(text.find("The bus connection ended"), std::string::npos) << text;
    }
}

TEST(OrvikdStartup, KeepsRunningWhenTheBusGoesAway) {
    auto bus = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
    auto daemon = start_orvikd(bus->address(), "warn");
    {
        NameWatch watch(*bus, kName);
        ASSERT_TRUE(watch.wait_for_new_owner(kDeadline));
    }
    bus.reset();
    ASSERT_TRUE(daemon.wait_for_output("The bus connection ended", kDeadline))
        << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());
}

}  // namespace
