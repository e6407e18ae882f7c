// The daemon's polkit checks under load. The bus lets a connection wait for only so many replies
// at a time and refuses every further call; the daemon keeps its checks below that and queues the
// rest, so no call is refused for load alone.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "dbus/service/authorizer.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"

namespace orvikd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::HttpServer;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;

TEST(PolkitUnderLoad, MoreConcurrentCallsThanCanWaitForPolkitAreAllAnsweredOnce) {
    // 40 replies per connection: 60 checks out at polkit at once would be too many for the bus.
    PrivateBus bus(
        PrivateBus::Options{.kind = PrivateBus::Kind::system, .max_replies_per_connection = 40});
    PolkitStandIn polkit(bus.address());
    polkit.hold();
    // Every renewal is authorized and then refused by the server, which answers at once.
    HttpServer server;
    server.server().Get(
        ".*", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.start();

    const fs::path root =
        fs::path(::testing::TempDir()) / ("orvik-polkit-load-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "wireguard");
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    ServicePaths paths;
    paths.wireguard = {root / "wireguard", root / "machine-id", root / "etc-machine-id"};
    paths.members_server = server.base_url();
    orvik::Runtime runtime({.workers = 2, .blocking_threads = 4});
    auto started = BusService::start(runtime, bus.address(), paths);
    ASSERT_TRUE(started) << started.error().debug();
    const std::unique_ptr<BusService> service = std::move(*started);

    // 60 calls at once, from three callers that may wait for 20 replies each.
    std::vector<std::unique_ptr<sdbus::IConnection>> connections;
    std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
    std::vector<std::future<void>> replies;
    for (int caller = 0; caller < 3; ++caller) {
        connections.push_back(bus.connect());
        connections.back()->enterEventLoopAsync();
        proxies.push_back(sdbus::createProxy(*connections.back(), sdbus::ServiceName{kServiceName},
                                             sdbus::ObjectPath{orvik::dbus::kWireguardPath}));
        for (int call = 0; call < 20; ++call) {
            replies.push_back(
                proxies.back()
                    ->callMethodAsync("UpdateWireguard")
                    .onInterface(orvik::dbus::kWireguardInterface)
                    .withArguments(sdbus::Struct<std::string, std::string>(server.base_url(), "t"))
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

    EXPECT_EQ(answers, (std::map<std::string, std::size_t>{
                           {"org.freedesktop.DBus.Error.Failed|Failed to download Wireguard "
                            "config: 404 Not Found",
                            replies.size()}}));
    EXPECT_EQ(polkit.received().size(), replies.size());
    EXPECT_EQ(polkit.max_held(), orvik::dbus::kMaxPendingChecks);
    proxies.clear();
    connections.clear();
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvikd
