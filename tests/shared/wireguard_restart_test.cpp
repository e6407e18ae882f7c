// The restart step of the WireGuard update against a systemd stand-in on a private system bus:
// its time limit, and that a restart left unanswered holds up no later update.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "dbus/clients/systemd.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/private_bus.hpp"
#include "support/systemd_standin.hpp"
#include "wireguard/update.hpp"

namespace orvik::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::HttpServer;
using orvik::testing::PrivateBus;
using orvik::testing::SystemdStandIn;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
constexpr auto kDeadline = 20s;

class WireguardRestart : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.export_as_system_bus();
        root_ = fs::temp_directory_path() /
                ("orvik-wgr-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc/wireguard");
        paths_ = {root_ / "etc/wireguard", root_ / "machine-id", root_ / "etc-machine-id"};
        std::ofstream(paths_.dbus_machine_id) << kMachineId << "\n";
        // The configuration names the token it was fetched with.
        server_.server().Get(
            ".*", [](const httplib::Request& request, httplib::Response& response) {
                response.set_content("# for " + request.get_header_value("Authorization") + "\n",
                                     "text/plain");
            });
        server_.start();
    }

    void TearDown() override { fs::remove_all(root_); }

    // Starts one update with `token`; its outcome, empty on success, else the error's text.
    std::future<std::string> start_update(Updater& updater, const std::string& token) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto outcome = done->get_future();
        runtime_.spawn(run_update(updater, OrvikConfiguration{server_.base_url(), token}, done));
        return outcome;
    }

    std::string written() const {
        std::ifstream in(paths_.config_dir / "vpn.conf", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    PrivateBus bus_{PrivateBus::Kind::system};
    SystemdStandIn systemd_{bus_.address()};
    HttpServer server_;
    fs::path root_;
    Paths paths_;
    Runtime runtime_{{.workers = 2, .blocking_threads = 2}};

private:
    static asio::awaitable<void> run_update(Updater& updater, OrvikConfiguration config,
                                            std::shared_ptr<std::promise<std::string>> done) {
        const auto result = co_await updater.update_wireguard(config);
        done->set_value(result ? std::string() : result.error().text());
    }
};

TEST_F(WireguardRestart, ARestartNotAcceptedInTimeFailsAndHoldsUpNoLaterUpdate) {
    Updater updater(runtime_, paths_, dbus::restart_unit, download_limits(), 300ms);
    systemd_.set_hold(true);
    auto first = start_update(updater, "first");
    ASSERT_TRUE(systemd_.wait_for_restarts(1, kDeadline));
    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(),
              "systemd did not answer the restart of wg-quick@vpn.service within 0.3 seconds");
    // The new file stays, as after any failed restart.
    EXPECT_EQ(written(), "# for Bearer first\n");

    // systemd still holds the first restart; the next update writes and restarts all the same.
    systemd_.set_hold(false);
    auto second = start_update(updater, "second");
    ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(written(), "# for Bearer second\n");
    EXPECT_EQ(systemd_.restarts().size(), 2u);
    EXPECT_EQ(systemd_.held(), 1u);
}

}  // namespace
}  // namespace orvik::wireguard
