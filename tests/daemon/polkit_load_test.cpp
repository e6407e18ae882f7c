// The daemon's polkit checks under load. The bus lets a connection wait for only so many replies
// at a time and refuses every further call; the daemon keeps its checks below that and queues the
// rest, so no call that waits for its answer is refused for load alone. One user's checks that
// polkit does not answer leave the other users' checks going out, a caller's line and a user's
// waiting calls are bounded, and a caller that leaves takes no places of its user with it. One
// user's many connections with the largest arguments cost the daemon only a little memory.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/authorizer.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/name_watch.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"

namespace orvikd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::ChildProcess;
using orvik::testing::HttpServer;
using orvik::testing::NameWatch;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;

// The daemon's objects with their files under a temporary root, on `bus`; every renewal is
// authorized and then refused by the server, which answers at once.
class RenewalsRefusedByTheServer {
public:
    explicit RenewalsRefusedByTheServer(const PrivateBus& bus)
        : root_(fs::path(::testing::TempDir()) /
                ("orvik-polkit-load-" + std::to_string(::getpid()))) {
        server_.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
        });
        server_.start();
        fs::remove_all(root_);
        fs::create_directories(root_ / "wireguard");
        std::ofstream(root_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        ServicePaths paths;
        paths.wireguard = {root_ / "wireguard", root_ / "machine-id", root_ / "etc-machine-id"};
        paths.members_server = server_.base_url();
        auto started = BusService::start(runtime_, bus.address(), paths);
        if (!started) {
            throw std::runtime_error(started.error().debug());
        }
        service_ = std::move(*started);
    }
    ~RenewalsRefusedByTheServer() {
        service_.reset();
        fs::remove_all(root_);
    }
    RenewalsRefusedByTheServer(const RenewalsRefusedByTheServer&) = delete;
    RenewalsRefusedByTheServer& operator=(const RenewalsRefusedByTheServer&) = delete;

    [[nodiscard]] std::string host() const { return server_.base_url(); }

private:
    fs::path root_;
    HttpServer server_;
    orvik::Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
    std::unique_ptr<BusService> service_;
};

constexpr const char* kRefusedByServer =
    "org.freedesktop.DBus.Error.Failed|Failed to download Wireguard config: 404 Not Found";

TEST(PolkitUnderLoad, MoreConcurrentCallsThanCanWaitForPolkitAreAllAnsweredOnce) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the callers' connections are made as three users";
    }
    // 40 replies per connection: 60 checks out at polkit at once would be too many for the bus.
    PrivateBus bus(
        PrivateBus::Options{.kind = PrivateBus::Kind::system, .max_replies_per_connection = 40});
    PolkitStandIn polkit(bus.address());
    polkit.hold();
    RenewalsRefusedByTheServer daemon(bus);

    // 60 calls at once, from three callers of three users that may wait for 20 replies each;
    // no user may have all the checks out at polkit.
    std::vector<std::unique_ptr<sdbus::IConnection>> connections;
    std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
    std::vector<std::future<void>> replies;
    for (const uid_t user : {uid_t{0}, uid_t{1}, uid_t{65534}}) {
        connections.push_back(bus.connect_as(user));
        connections.back()->enterEventLoopAsync();
        proxies.push_back(sdbus::createProxy(*connections.back(), sdbus::ServiceName{kServiceName},
                                             sdbus::ObjectPath{orvik::dbus::kWireguardPath}));
        for (int call = 0; call < 20; ++call) {
            replies.push_back(
                proxies.back()
                    ->callMethodAsync("UpdateWireguard")
                    .onInterface(orvik::dbus::kWireguardInterface)
                    .withArguments(sdbus::Struct<std::string, std::string>(daemon.host(), "t"))
                    .getResultAsFuture<>());
        }
    }

    ASSERT_TRUE(polkit.wait_for_received(orvik::dbus::kMaxPendingChecks, 20s));
    polkit.release();
    // How many calls got each answer.
    std::map<std::string, std::size_t> answers;
    for (auto& reply : replies) {
        if (reply.wait_for(20s) != std::future_status::ready) {
            ++answers["no answer"];
            continue;
        }
        try {
            reply.get();
            ++answers["success"];
        } catch (const sdbus::Error& e) {
            ++answers[e.getName() + "|" + e.getMessage()];
        }
    }

    EXPECT_EQ(answers, (std::map<std::string, std::size_t>{{kRefusedByServer, replies.size()}}));
    EXPECT_EQ(polkit.received().size(), replies.size());
    EXPECT_EQ(polkit.max_held(), orvik::dbus::kMaxPendingChecks);
    proxies.clear();
    connections.clear();
}

// Sends `count` renewals from `connection` without waiting; each answer, "" for a reply or
// "<name>|<message>", goes to `answers`. The calls belong to the proxy returned.
std::unique_ptr<sdbus::IProxy> send_renewals(sdbus::IConnection& connection,
                                             const std::string& host, std::size_t count,
                                             orvik::testing::Recorder<std::string>& answers,
                                             const std::string& token = "t") {
    auto proxy = sdbus::createProxy(connection, sdbus::ServiceName{kServiceName},
                                    sdbus::ObjectPath{orvik::dbus::kWireguardPath});
    for (std::size_t i = 0; i < count; ++i) {
        proxy->callMethodAsync("UpdateWireguard")
            .onInterface(orvik::dbus::kWireguardInterface)
            .withArguments(sdbus::Struct<std::string, std::string>(host, token))
            .uponReplyInvoke([&answers](std::optional<sdbus::Error> error) {
                answers.add(error ? error->getName() + "|" + error->getMessage() : "");
            });
    }
    return proxy;
}

std::size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count(texts, text));
}

TEST(PolkitUnderLoad, OneUsersUnansweredChecksLeaveTheOtherUsersCallsGoingOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the second user's connection is made as nobody";
    }
    // Room for more replies per connection than one caller may have checks waiting.
    PrivateBus bus(
        PrivateBus::Options{.kind = PrivateBus::Kind::system, .max_replies_per_connection = 400});
    PolkitStandIn polkit(bus.address());
    RenewalsRefusedByTheServer daemon(bus);
    // Before the connections, whose threads write into them.
    orvik::testing::Recorder<std::string> answers;
    orvik::testing::Recorder<std::string> other_answers;

    // The first user's polkit agent never answers.
    const auto flooding = bus.connect();
    flooding->enterEventLoopAsync();
    const std::string flooding_name = flooding->getUniqueName();
    polkit.hold([&](const PolkitStandIn::Check& check) { return check.bus_name == flooding_name; });
    constexpr std::size_t kOverTheLine = 3;
    constexpr std::size_t kFlood = orvik::dbus::kMaxPendingChecksPerUser +
                                   orvik::dbus::kMaxWaitingChecksPerCaller + kOverTheLine;
    const auto flooding_calls = send_renewals(*flooding, daemon.host(), kFlood, answers);

    // Its checks out at polkit fill its user's places; what does not fit into its line is
    // refused at once.
    ASSERT_TRUE(polkit.wait_for_received(orvik::dbus::kMaxPendingChecksPerUser, 20s));
    ASSERT_TRUE(answers.wait_for(kOverTheLine, 20s));
    EXPECT_EQ(answers.all(),
              std::vector<std::string>(
                  kOverTheLine,
                  "org.freedesktop.DBus.Error.LimitsExceeded|too many calls of this caller are "
                  "waiting for authorization (at most " +
                      std::to_string(orvik::dbus::kMaxWaitingChecksPerCaller) + ")"));

    // Another user's renewal is checked and served meanwhile.
    const auto other = bus.connect_as(65534);
    other->enterEventLoopAsync();
    const auto other_calls = send_renewals(*other, daemon.host(), 1, other_answers);
    ASSERT_TRUE(other_answers.wait_for(1, 20s));
    EXPECT_EQ(other_answers.all(), std::vector<std::string>{kRefusedByServer});
    EXPECT_EQ(polkit.received().size(), orvik::dbus::kMaxPendingChecksPerUser + 1);
    EXPECT_EQ(polkit.max_held(), orvik::dbus::kMaxPendingChecksPerUser);

    // Once the agent answers, every waiting renewal of the first user is served too.
    polkit.release();
    ASSERT_TRUE(answers.wait_for(kFlood, 20s));
    const auto answered = answers.all();
    EXPECT_EQ(count_of(answered, kRefusedByServer), kFlood - kOverTheLine);
    EXPECT_EQ(polkit.received().size(), kFlood - kOverTheLine + 1);
    EXPECT_EQ(polkit.max_held(), orvik::dbus::kMaxPendingChecksPerUser);
}

TEST(PolkitUnderLoad, ACallerThatLeavesWhileItsCallsWaitTakesNoPlacesOfItsUserWithIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the callers' connections are made as nobody";
    }
    PrivateBus bus(PrivateBus::Kind::system);
    PolkitStandIn polkit(bus.address());
    polkit.hold();
    RenewalsRefusedByTheServer daemon(bus);
    orvik::testing::Recorder<std::string> ignored;
    orvik::testing::Recorder<std::string> answers;
    constexpr std::size_t kBatch = orvik::dbus::kMaxPendingChecksPerUser + 4;

    // A caller fills its user's places at polkit and has more waiting; then it sends as many
    // again and leaves. The daemon asks the bus for the user of those later calls after the
    // caller has gone: they are the unknown user's.
    {
        const auto leaving = bus.connect_as(65534);
        leaving->enterEventLoopAsync();
        auto first = send_renewals(*leaving, daemon.host(), kBatch, ignored);
        ASSERT_TRUE(polkit.wait_for_received(orvik::dbus::kMaxPendingChecksPerUser, 20s));
        auto second = send_renewals(*leaving, daemon.host(), kBatch, ignored);
        leaving->leaveEventLoop();
    }
    // Every one of them is checked once polkit answers.
    polkit.release();
    ASSERT_TRUE(polkit.wait_for_received(2 * kBatch, 20s));

    // All their places came back: the user's next call goes out and is served.
    const auto next = bus.connect_as(65534);
    next->enterEventLoopAsync();
    const auto next_calls = send_renewals(*next, daemon.host(), 1, answers);
    ASSERT_TRUE(answers.wait_for(1, 20s)) << "the user's next call never reached polkit";
    EXPECT_EQ(answers.all(), std::vector<std::string>{kRefusedByServer});
    EXPECT_EQ(polkit.received().size(), 2 * kBatch + 1);
}

// The most memory the process has used so far (VmHWM), in KiB.
std::size_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoul(line.substr(6));
        }
    }
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

TEST(PolkitUnderLoad, OneUsersManyConnectionsWithTheLargestArgumentsCostTheDaemonLittleMemory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the callers' connections are made as nobody";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing";
#endif
    // Room for all of a connection's calls at the bus, so that only the daemon refuses any.
    PrivateBus bus(
        PrivateBus::Options{.kind = PrivateBus::Kind::system, .max_replies_per_connection = 200});
    PolkitStandIn polkit(bus.address());
    // polkit waits for the user's agent, which never answers.
    polkit.hold();
    NameWatch watch(bus, kServiceName);
    ChildProcess orvikd(ORVIKD_PATH, {},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"ORVIK_LOG", ""}});
    ASSERT_TRUE(watch.wait_for_new_owner(20s));
    const std::size_t at_rest = peak_memory_kib(orvikd.pid());

    // One user, many connections, each sending as many calls as fit into its line: the most
    // that the daemon takes in each text, and some far more.
    constexpr std::size_t kConnections = 32;
    constexpr std::size_t kLargest = 120;
    constexpr std::size_t kTooLarge = 4;
    const std::string host =
        "http://127.0.0.1/" + std::string(orvik::dbus::kMaxOrvikConfigurationText - 17, 'p');
    const std::string token(orvik::dbus::kMaxOrvikConfigurationText, 't');
    const std::string too_large_host = "http://127.0.0.1/" + std::string(1 << 20, 'p');
    ASSERT_EQ(host.size(), orvik::dbus::kMaxOrvikConfigurationText);
    orvik::testing::Recorder<std::string> answers;
    std::vector<std::unique_ptr<sdbus::IConnection>> connections;
    std::vector<std::unique_ptr<sdbus::IProxy>> calls;
    for (std::size_t i = 0; i < kConnections; ++i) {
        connections.push_back(bus.connect_as(65534));
        connections.back()->enterEventLoopAsync();
        calls.push_back(send_renewals(*connections.back(), host, kLargest, answers, token));
        calls.push_back(
            send_renewals(*connections.back(), too_large_host, kTooLarge, answers, token));
    }

    // Those that are too large are refused at once; of the others, the user's places at polkit
    // and the user's waiting places are taken, and the rest is refused.
    const std::size_t held =
        orvik::dbus::kMaxPendingChecksPerUser + orvik::dbus::kMaxWaitingChecksPerUser;
    const std::size_t refused = kConnections * (kLargest + kTooLarge) - held;
    ASSERT_TRUE(answers.wait_for(refused, 60s)) << answers.all().size() << " of " << refused;
    const std::size_t under_load = peak_memory_kib(orvikd.pid());
    const auto answered = answers.all();
    EXPECT_EQ(count_of(answered,
                       "org.freedesktop.DBus.Error.InvalidArgs|the host of orvik_config is longer "
                       "than 4096 bytes"),
              kConnections * kTooLarge);
    EXPECT_EQ(count_of(answered,
                       "org.freedesktop.DBus.Error.LimitsExceeded|too many calls of this user are "
                       "waiting for authorization (at most " +
                           std::to_string(orvik::dbus::kMaxWaitingChecksPerUser) + ")"),
              refused - kConnections * kTooLarge);
    EXPECT_EQ(polkit.received().size(), orvik::dbus::kMaxPendingChecksPerUser);
    // Each held call keeps its message of about 8 KiB: some 2 MiB in all.
    EXPECT_LT(under_load, at_rest + 8 * 1024) << "at rest " << at_rest << " KiB";

    // The held checks are refused, so that nothing is downloaded on the way out.
    polkit.set_answer(false);
    polkit.release();
    calls.clear();
    for (auto& connection : connections) {
        connection->leaveEventLoop();
    }
    orvikd.terminate();
}

}  // namespace
}  // namespace orvikd
