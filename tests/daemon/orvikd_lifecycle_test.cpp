// The real orvikd over its life on a private system bus: it goes on serving after a message it
// cannot answer, ends in order when another daemon takes its name, lets a running upgrade
// finish when it is stopped with SIGTERM, and at SIGTERM refuses the calls still waiting for
// their polkit check instead of sending them to polkit.
//
// orvikd works on fixed paths, so it runs in a mount namespace of its own (in_mount_namespace)
// where its package database, pacman.conf and the packages' directory are bind mounts of a
// throwaway pacman root. Needs root; the mount points must exist on this machine (they do in the
// build root).

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/name_watch.hpp"
#include "support/package_repo.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/systemd_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::ChildProcess;
using orvik::testing::find_program;
using orvik::testing::HttpServer;
using orvik::testing::NameWatch;
using orvik::testing::PackageRepository;
using orvik::testing::PacmanRoot;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;
using orvik::testing::Recorder;
using orvik::testing::SystemdStandIn;
using orvik::testing::TestPackage;

constexpr const char* kName = "cloud.kelvane.orvik.OrvikKit";
constexpr const char* kPacmanPath = "/cloud/kelvane/orvik/Pacman";
constexpr const char* kPacmanInterface = "cloud.kelvane.orvik.Pacman";
constexpr const char* kWireguardPath = "/cloud/kelvane/orvik/Wireguard";
constexpr const char* kWireguardInterface = "cloud.kelvane.orvik.Wireguard";
constexpr auto kDeadline = 60s;
// Where the test packages keep their files, relative to the root; orvikd sees the root's /opt
// through a bind mount.
constexpr const char* kPackageDir = "opt/orvik-lifecycle";
// Every upgrade reinstalls the keyring first, so the repositories carry one.
const TestPackage kKeyring{.name = "archlinux-keyring", .version = "1-1"};

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("could not write " + path.string());
    }
}

using Mounts = std::vector<std::pair<fs::path, fs::path>>;

// orvikd in a mount namespace of its own with `mounts` bound over its fixed paths, logging at
// INFO to its standard error, which the test reads.
ChildProcess start_isolated_orvikd(const std::string& bus_address, const Mounts& mounts) {
    std::vector<std::string> args;
    for (const auto& [source, target] : mounts) {
        args.push_back(source.string());
        args.push_back(target.string());
    }
    args.emplace_back("--");
    args.emplace_back(ORVIKD_PATH);
    return ChildProcess(IN_MOUNT_NAMESPACE_PATH, args,
                        {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address},
                         {"ORVIK_LOG", "info"},
                         {"ORVIK_LOG_STYLE", "never"}});
}

// A throwaway pacman root for orvikd: its database, its pacman.conf (naming one repository) and
// the packages' directory take the place of the system's, through bind mounts.
class IsolatedPackages {
public:
    IsolatedPackages(const std::vector<TestPackage>& installed, const std::string& repository,
                     const std::string& server) {
        root_.install(installed);
        fs::create_directories(root_.root() / kPackageDir);
        write_text(config(),
                   "[options]\n\n[" + repository + "]\nSigLevel = NONE\nServer = " + server + "\n");
    }

    [[nodiscard]] const PacmanRoot& root() const { return root_; }

    // The mounts, or a reason why this machine cannot have them.
    [[nodiscard]] std::variant<Mounts, std::string> mounts() const {
        Mounts mounts{{config(), "/etc/pacman.conf"},
                      {root_.db_path(), "/var/lib/pacman"},
                      {root_.root() / "opt", "/opt"}};
        // After an upgrade libalpm runs /sbin/ldconfig chrooted into its root, which for orvikd
        // is the real /; in the namespace that is `true`, so the real cache stays untouched.
        if (::access("/sbin/ldconfig", X_OK) == 0) {
            mounts.emplace_back(find_program("true"), "/sbin/ldconfig");
        }
        for (const auto& [source, target] : mounts) {
            if (!fs::exists(target)) {
                return "this machine has no " + target.string() + " to mount over";
            }
        }
        return mounts;
    }

private:
    [[nodiscard]] fs::path config() const { return root_.root().parent_path() / "orvikd.conf"; }

    PacmanRoot root_;
};

// A package with `count` files in its directory.
TestPackage many_files(const std::string& name, const std::string& version, std::size_t count) {
    TestPackage package{.name = name, .version = version, .directory = kPackageDir};
    for (std::size_t i = 0; i < count; ++i) {
        package.files.emplace_back(
            std::string(kPackageDir) + "/" + name + "/file-" + std::to_string(i),
            version + " " + std::to_string(i) + "\n");
    }
    return package;
}

// A method call on orvikd from a connection of its own: "" for a reply, else "<name>|<message>".
std::string call(const PrivateBus& bus, const std::string& destination, const char* path,
                 const char* interface, const char* member,
                 const std::function<void(sdbus::MethodCall&)>& arguments = {}) {
    auto connection = bus.connect();
    auto proxy =
        sdbus::createProxy(*connection, sdbus::ServiceName{destination}, sdbus::ObjectPath{path});
    try {
        auto message =
            proxy->createMethodCall(sdbus::InterfaceName{interface}, sdbus::MethodName{member});
        if (arguments) {
            arguments(message);
        }
        proxy->callMethod(message, std::chrono::microseconds(kDeadline).count());
        return {};
    } catch (const sdbus::Error& e) {
        return e.getName() + "|" + e.getMessage();
    }
}

// What the daemon has written to its standard error, after a moment to catch up; for messages
// of failed assertions.
std::string output_of(ChildProcess& daemon) {
    [[maybe_unused]] const bool never = daemon.wait_for_output("\x01", 1s);
    return daemon.stderr_text();
}

class OrvikdLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: orvikd runs in a mount namespace of its own";
        }
    }
};

TEST_F(OrvikdLifecycle, GoesOnServingAfterAMessageItCannotAnswer) {
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    polkit.set_answer(false);
    // sd-bus answers Peer.GetMachineId itself, from /etc/machine-id; where that file exists,
    // orvikd sees one that holds no machine id.
    Mounts mounts;
    const fs::path not_an_id =
        fs::path(::testing::TempDir()) / ("orvik-not-a-machine-id-" + std::to_string(::getpid()));
    write_text(not_an_id, "not a machine id\n");
    if (fs::exists("/etc/machine-id")) {
        mounts.emplace_back(not_an_id, "/etc/machine-id");
    }
    NameWatch watch(bus, kName);
    auto daemon = start_isolated_orvikd(bus.address(), mounts);
    ASSERT_TRUE(watch.wait_for_new_owner(kDeadline)) << output_of(daemon);

    // Not waited for: sd-bus cannot answer it.
    auto connection = bus.connect();
    auto peer = sdbus::createProxy(*connection, sdbus::ServiceName{kName},
                                   sdbus::ObjectPath{kWireguardPath});
    auto machine_id = peer->createMethodCall(sdbus::InterfaceName{"org.freedesktop.DBus.Peer"},
                                             sdbus::MethodName{"GetMachineId"});
    auto pending = peer->callMethodAsync(
        machine_id, [](sdbus::MethodReply, std::optional<sdbus::Error>) {}, sdbus::return_slot);
    ASSERT_TRUE(
        daemon.wait_for_output("Dropped a bus message that could not be processed", kDeadline))
        << daemon.stderr_text();

    // Calls that came after it are still answered (polkit refuses them).
    EXPECT_TRUE(call(bus, kName, kWireguardPath, kWireguardInterface, "UpdateWireguard",
                     [](sdbus::MethodCall& message) {
                         message << sdbus::Struct<std::string, std::string>("http://127.0.0.1:1",
                                                                            "token");
                     })
                    .starts_with("org.freedesktop.DBus.Error.AccessDenied|"));
    EXPECT_TRUE(call(bus, kName, kPacmanPath, kPacmanInterface, "GetAvailableUpdates")
                    .starts_with("org.freedesktop.DBus.Error.AccessDenied|"));
    EXPECT_TRUE(polkit.wait_for_checks(2, kDeadline));
    EXPECT_EQ(polkit.checks().size(), 2u);
    EXPECT_EQ(daemon.stderr_text().find("The bus connection ended"), std::string::npos)
        << daemon.stderr_text();
    fs::remove(not_an_id);
}

TEST_F(OrvikdLifecycle, ACallRunningWhenAnotherDaemonTakesTheNameIsStillAnswered) {
    // The repository's database is served only once the test opens the gate, so the listing of
    // the first daemon is in libalpm's hands when the second daemon starts.
    const fs::path repo_dir =
        fs::path(::testing::TempDir()) / ("orvik-lifecycle-repo-" + std::to_string(::getpid()));
    fs::remove_all(repo_dir);
    orvik::testing::build_repository(repo_dir, "lifecycle",
                                     {TestPackage{.name = "orvik-hello",
                                                  .version = "1.1-1",
                                                  .description = "Hello",
                                                  .directory = kPackageDir}});
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool gate_open = false;
    const auto open_gate = [&] {
        {
            std::lock_guard lock(gate_mutex);
            gate_open = true;
        }
        gate.notify_all();
    };
    HttpServer server;
    server.server().Get(
        "/lifecycle/(.*)", [&](const httplib::Request& request, httplib::Response& response) {
            {
                std::unique_lock lock(gate_mutex);
                gate.wait(lock, [&] { return gate_open; });
            }
            std::ifstream in(repo_dir / request.matches[1].str(), std::ios::binary);
            if (!in) {
                response.status = 404;
                return;
            }
            response.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                                 "application/octet-stream");
        });
    server.start();
    // The waiting call ends before the server goes, also when an assertion fails.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } const gate_at_end{open_gate};

    IsolatedPackages packages({TestPackage{.name = "orvik-hello",
                                           .version = "1.0-1",
                                           .description = "Hello",
                                           .directory = kPackageDir}},
                              "lifecycle", server.base_url() + "/lifecycle");
    const auto mounts = packages.mounts();
    if (const auto* reason = std::get_if<std::string>(&mounts)) {
        GTEST_SKIP() << *reason;
    }
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    NameWatch watch(bus, kName);
    auto first = start_isolated_orvikd(bus.address(), std::get<Mounts>(mounts));
    ASSERT_TRUE(watch.wait_for_new_owner(kDeadline)) << output_of(first);
    const std::string first_name = watch.owner();

    auto listing = std::async(std::launch::async, [&] {
        auto connection = bus.connect();
        auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{kName},
                                        sdbus::ObjectPath{kPacmanPath});
        std::vector<sdbus::Struct<std::string, std::string, std::string>> listed;
        try {
            proxy->callMethod("GetAvailableUpdates")
                .onInterface(kPacmanInterface)
                .withTimeout(kDeadline)
                .storeResultsTo(listed);
        } catch (const sdbus::Error& e) {
            return e.getName() + "|" + e.getMessage();
        }
        std::string text;
        for (const auto& [name, version, description] : listed) {
            text += name + " " + version + " " + description + "\n";
        }
        return text;
    });
    ASSERT_TRUE(server.wait_for_requests(1, kDeadline)) << first.stderr_text();

    ChildProcess second(ORVIKD_PATH, {},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                         {"ORVIK_LOG", ""},
                         {"ORVIK_LOG_STYLE", "never"}});
    ASSERT_TRUE(watch.wait_for_new_owner(kDeadline, first_name));
    ASSERT_TRUE(first.wait_for_output(
        "WARN  orvikd] Lost the name cloud.kelvane.orvik.OrvikKit to another owner", kDeadline))
        << first.stderr_text();
    // New calls are refused; the running one goes on.
    EXPECT_EQ(call(bus, first_name, kPacmanPath, kPacmanInterface, "GetAvailableUpdates"),
              "org.freedesktop.DBus.Error.Failed|orvikd is shutting down");
    EXPECT_TRUE(first.running());

    open_gate();
    EXPECT_EQ(listing.get(), "orvik-hello 1.1-1 Hello\n");
    EXPECT_EQ(first.wait_for_exit(kDeadline), 0) << first.stderr_text();
    EXPECT_TRUE(polkit.wait_for_checks(1, kDeadline));
    EXPECT_EQ(polkit.checks().size(), 1u);
    EXPECT_TRUE(second.running());
    fs::remove_all(repo_dir);
}

TEST_F(OrvikdLifecycle, SigtermDuringAnUpgradeLetsTheCommitFinishAndLeavesACleanDatabase) {
    PackageRepository repo;
    // Thousands of files, each extracted with a progress line of orvikd's log.
    repo.add("lifecycle", {many_files("orvik-big", "2.0-1", 4000), kKeyring});
    IsolatedPackages packages(
        {TestPackage{.name = "orvik-big", .version = "1.0-1", .directory = kPackageDir}, kKeyring},
        "lifecycle", repo.server_url("lifecycle"));
    const auto mounts = packages.mounts();
    if (const auto* reason = std::get_if<std::string>(&mounts)) {
        GTEST_SKIP() << *reason;
    }
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    NameWatch watch(bus, kName);
    auto daemon = start_isolated_orvikd(bus.address(), std::get<Mounts>(mounts));
    ASSERT_TRUE(watch.wait_for_new_owner(kDeadline)) << output_of(daemon);

    EXPECT_EQ(call(bus, kName, kPacmanPath, kPacmanInterface, "InstallUpdates"), "");
    // The first progress line of the package: its files are being extracted now. orvikd writes
    // a line for each of them, more than the pipe to this test holds, so it cannot get far
    // before the signal comes.
    ASSERT_TRUE(daemon.wait_for_output("orvik-big 0% (1/1)", kDeadline)) << daemon.stderr_text();
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);

    EXPECT_EQ(daemon.wait_for_exit(kDeadline), 0);
    const auto& log = daemon.stderr_text();
    const auto received =
        log.find("INFO  orvikd] Received SIGTERM, stopping once the running operations are done");
    const auto updated = log.find("INFO  liborvik::dbus::pacman] Successfully updated the system");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(updated, std::string::npos) << log;
    EXPECT_LT(received, updated);

    const auto& root = packages.root();
    EXPECT_FALSE(fs::exists(root.lock_file()));
    EXPECT_EQ(root.installed().at("orvik-big"), "2.0-1");
    for (const auto& check : {"-Dk", "-Qk"}) {
        const auto result = root.pacman({check});
        EXPECT_EQ(result.exit_code, 0) << check << ": " << result.output;
    }
    EXPECT_TRUE(fs::exists(root.root() / kPackageDir / "orvik-big" / "file-3999"));
}

TEST_F(OrvikdLifecycle, SigtermRefusesTheCallsWaitingForPolkitAndStartsNoneOfThoseOut) {
    const fs::path scratch =
        fs::path(::testing::TempDir()) / ("orvik-lifecycle-wg-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "wireguard");
    if (!fs::exists("/etc/wireguard")) {
        GTEST_SKIP() << "this machine has no /etc/wireguard to mount over";
    }
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    polkit.hold();
    SystemdStandIn systemd(bus.address());
    HttpServer server;
    server.start();
    // Before the connections, whose threads write into them.
    Recorder<std::string> answers;
    NameWatch watch(bus, kName);
    auto daemon = start_isolated_orvikd(bus.address(), {{scratch / "wireguard", "/etc/wireguard"}});
    ASSERT_TRUE(watch.wait_for_new_owner(kDeadline)) << output_of(daemon);

    // 300 renewals from three users, 100 each.
    constexpr std::size_t kPerCaller = 100;
    constexpr std::size_t kCalls = 3 * kPerCaller;
    std::vector<std::unique_ptr<sdbus::IConnection>> callers;
    callers.push_back(bus.connect());
    callers.push_back(bus.connect_as(65534));
    callers.push_back(bus.connect_as(1));
    std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
    for (const auto& caller : callers) {
        caller->enterEventLoopAsync();
        proxies.push_back(sdbus::createProxy(*caller, sdbus::ServiceName{kName},
                                             sdbus::ObjectPath{kWireguardPath}));
        for (std::size_t i = 0; i < kPerCaller; ++i) {
            proxies.back()
                ->callMethodAsync("UpdateWireguard")
                .onInterface(kWireguardInterface)
                .withArguments(sdbus::Struct<std::string, std::string>(server.base_url(), "t"))
                .withTimeout(kDeadline)
                .uponReplyInvoke([&answers](std::optional<sdbus::Error> error) {
                    answers.add(error ? error->getName() + "|" + error->getMessage() : "");
                });
        }
    }
    // The daemon takes a connection's messages in the order they were sent, so once it has
    // answered a ping after a caller's renewals it has taken all of them.
    for (const auto& proxy : proxies) {
        proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer").withTimeout(kDeadline);
    }
    // 32 checks are out at polkit, the other 268 calls wait for their turn.
    ASSERT_TRUE(polkit.wait_for_received(32, kDeadline)) << output_of(daemon);
    EXPECT_EQ(polkit.received().size(), 32u);

    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    // The waiting calls are refused while polkit still holds the 32 checks, so the daemon is
    // still there, waiting for them.
    const std::string refused = "org.freedesktop.DBus.Error.Failed|orvikd is shutting down";
    ASSERT_TRUE(answers.wait_for(kCalls - 32, kDeadline)) << output_of(daemon);
    EXPECT_EQ(answers.all(), std::vector<std::string>(kCalls - 32, refused));
    EXPECT_TRUE(daemon.running());

    // Answering the checks that were out is all it takes for the daemon to end; polkit allows
    // them, yet none of those renewals starts.
    polkit.release();
    EXPECT_EQ(daemon.wait_for_exit(kDeadline), 0) << daemon.stderr_text();
    ASSERT_TRUE(answers.wait_for(kCalls, kDeadline));
    EXPECT_EQ(answers.all(), std::vector<std::string>(kCalls, refused));
    EXPECT_EQ(polkit.received().size(), 32u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(systemd.restarts().empty());
    EXPECT_FALSE(fs::exists(scratch / "wireguard/vpn.conf"));
    EXPECT_NE(daemon.stderr_text().find("INFO  orvikd] Received SIGTERM, stopping once the "
                                        "running operations are done"),
              std::string::npos)
        << daemon.stderr_text();
    proxies.clear();
    callers.clear();
    fs::remove_all(scratch);
}

}  // namespace
