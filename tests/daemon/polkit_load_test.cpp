// The daemon's polkit checks under load. The bus lets a connection wait for only so many replies
// at a time and refuses every further call; the daemon keeps its checks below that and queues the
// rest, so no call that waits for its answer is refused for load alone. One user's checks that
// polkit does not answer leave the other users' checks going out, and a caller's line is bounded.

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
#include "dbus/service/authorizer.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"

namespace orvikd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::HttpServer;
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
                                             orvik::testing::Recorder<std::string>& answers) {
    auto proxy = sdbus::createProxy(connection, sdbus::ServiceName{kServiceName},
                                    sdbus::ObjectPath{orvik::dbus::kWireguardPath});
    for (std::size_t i = 0; i < count; ++i) {
        proxy->callMethodAsync("UpdateWireguard")
            .onInterface(orvik::dbus::kWireguardInterface)
            .withArguments(sdbus::Struct<std::string, std::string>(host, "t"))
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

}  // namespace
}  // namespace orvikd
