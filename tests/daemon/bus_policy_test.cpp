// The shipped D-Bus policy (data/cloud.kelvane.orvik.OrvikKit.conf) on a real dbus-daemon whose
// configuration is that of a Debian system bus, with orvikd owning its name as root and the calls
// made by an unprivileged user (nobody, through setpriv).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::ChildProcess;

constexpr const char* kName = "cloud.kelvane.orvik.OrvikKit";
constexpr auto kDeadline = 20s;
// What dbus-daemon answers when its policy refuses a message.
constexpr const char* kRefused = "org.freedesktop.DBus.Error.AccessDenied: Rejected send message";

// The policy part of Debian's /usr/share/dbus-1/system.conf, then the file under test.
std::string system_bus_config(const fs::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Containers1"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus"
          send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus"
          send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.systemd1.Activator"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Debug.Stats"/>
  </policy>
  <include>)" +
           std::string(ORVIK_BUS_POLICY) + R"(</include>
</busconfig>
)";
}

class BusPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the daemon owns its name as root, the calls come from "
                            "nobody";
        }
        dir_ = fs::temp_directory_path() / ("orvik-policy-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // nobody reaches the socket through the directory.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        std::ofstream(dir_ / "system.conf") << system_bus_config(dir_ / "system_bus_socket");

        bus_ = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=" + (dir_ / "system.conf").string(), "--nofork",
                                     "--nopidfile", "--print-address=2"},
            std::map<std::string, std::string>{});
        // The address ends with the bus's ",guid=..." and a line feed, written at once.
        ASSERT_TRUE(bus_->wait_for_output("guid=", kDeadline)) << bus_->stderr_text();
        const std::string printed = bus_->stderr_text();
        const auto start = printed.find("unix:");
        ASSERT_NE(start, std::string::npos) << printed;
        address_ = printed.substr(start, printed.find('\n', start) - start);

        daemon_ = std::make_unique<ChildProcess>(
            ORVIKD_PATH, std::vector<std::string>{},
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_},
                                               {"ORVIK_LOG", "info"},
                                               {"ORVIK_LOG_STYLE", "never"}});
        ASSERT_TRUE(daemon_->wait_for_output("Listening for D-Bus requests...", kDeadline))
            << daemon_->stderr_text();
    }

    void TearDown() override {
        daemon_.reset();
        bus_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Runs the probe as nobody and returns the line it wrote.
    std::string as_nobody(const std::vector<std::string>& request) const {
        std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups",
                                      BUS_POLICY_PROBE_PATH, address_};
        args.insert(args.end(), request.begin(), request.end());
        ChildProcess probe("/usr/bin/setpriv", args, {});
        EXPECT_EQ(probe.wait_for_exit(kDeadline), 0) << probe.stderr_text();
        std::string line = probe.stderr_text();
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }

    std::string call(const std::string& path, const std::string& interface,
                     const std::string& member) const {
        return as_nobody({"call", kName, path, interface, member});
    }

    fs::path dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(BusPolicy, AnyoneReachesOrviksInterfacesAndTheStandardOnes) {
    const struct {
        const char* path;
        const char* interface;
        const char* member;
        const char* answer;
    } cases[] = {
        // Answered by the daemon, not by the bus: the call reached it.
        {"/cloud/kelvane/orvik/Wireguard", "cloud.kelvane.orvik.Wireguard", "UpdateWireguard",
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"/cloud/kelvane/orvik/Pacman", "cloud.kelvane.orvik.Pacman", "NoSuchMethod",
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"/cloud/kelvane/orvik/Pacman", "org.freedesktop.DBus.Properties", "GetAll",
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"/cloud/kelvane/orvik/Pacman", "org.freedesktop.DBus.Introspectable", "Introspect", "ok"},
        {"/cloud/kelvane/orvik/Wireguard", "org.freedesktop.DBus.Peer", "Ping", "ok"},
    };
    for (const auto& c : cases) {
        const std::string answer = call(c.path, c.interface, c.member);
        EXPECT_TRUE(answer.starts_with(c.answer))
            << c.interface << "." << c.member << ": " << answer;
    }
}

TEST_F(BusPolicy, TheBusRefusesEveryOtherCallToTheName) {
    const struct {
        const char* path;
        const char* interface;
        const char* member;
    } cases[] = {
        {"/cloud/kelvane/orvik/Pacman", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"},
        {"/cloud/kelvane/orvik/Wireguard", "cloud.kelvane.orvik.Other", "UpdateWireguard"},
        {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "RestartUnit"},
        // Without an interface field the daemon would look the member up in every interface.
        {"/cloud/kelvane/orvik/Wireguard", "-", "UpdateWireguard"},
        {"/cloud/kelvane/orvik/Pacman", "-", "GetAvailableUpdates"},
        {"/cloud/kelvane/orvik/Wireguard", "-", "Ping"},
    };
    for (const auto& c : cases) {
        const std::string answer = call(c.path, c.interface, c.member);
        EXPECT_TRUE(answer.starts_with(kRefused))
            << c.interface << "." << c.member << ": " << answer;
    }
}

TEST_F(BusPolicy, OnlyRootOwnsTheName) {
    // orvikd took the name as root in SetUp; nobody may not.
    const std::string answer = as_nobody({"own", kName});
    EXPECT_TRUE(answer.starts_with("org.freedesktop.DBus.Error.AccessDenied")) << answer;
    EXPECT_NE(answer.find("not allowed to own"), std::string::npos) << answer;
}

}  // namespace
