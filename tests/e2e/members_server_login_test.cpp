// A login against the members' server that orvikd is built for, followed by the WireGuard renewal
// that orvik-desktop asks for at its start: the browser login stores what the server's login page
// posts, the renewal passes it to the daemon unchanged, and the daemon must recognise it as the
// members' server (the usual polkit action, no administrator's password).

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "authentication/interactive_login.hpp"
#include "config/settings.hpp"
#include "daemon.hpp"
#include "dbus/service/wireguard_service.hpp"
#include "lib/wireguard_refresh.hpp"
#include "runtime/runtime.hpp"
#include "support/page_script.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/server_standin_process.hpp"
#include "support/systemd_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "members-token";
constexpr auto kDeadline = 30s;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class MembersServerLogin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvik-members-login-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "etc/wireguard");
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        std::ofstream(dir_ / "machine-id") << kMachineId << "\n";
        bus_.export_as_system_bus();
    }

    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    orvik::testing::PrivateBus bus_{orvik::testing::PrivateBus::Kind::system};
    orvik::testing::PolkitStandIn polkit_{bus_.address()};
    orvik::testing::SystemdStandIn systemd_{bus_.address()};
};

TEST_F(MembersServerLogin, TheHostALoginStoresGetsTheUsualAction) {
    const orvik::testing::ServerStandInProcess server(
        SERVER_STANDIN_PATH, {"--print-port", "--token", kToken}, kDeadline);
    ASSERT_NE(server.port(), 0) << server.stderr_text();
    // Asked for another server, polkit would say no.
    polkit_.set_answer(orvik::dbus::kUpdateWireguardOtherServerAction, false);

    orvik::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
    orvikd::ServicePaths paths;
    paths.wireguard = {dir_ / "etc/wireguard", dir_ / "machine-id", dir_ / "no-machine-id"};
    paths.members_server = server.base_url();  // the daemon is built for this server
    auto service = orvikd::BusService::start(runtime, bus_.address(), paths);
    ASSERT_TRUE(service) << service.error().debug();

    // The browser loads the login page and posts what its script posts: the page's origin and
    // the token.
    int callback_port = 0;
    orvik::authentication::LoginOptions options;
    options.base_url = server.base_url();
    options.port = 0;
    options.on_listening = [&callback_port](int port) { callback_port = port; };
    options.opener = [&](const std::string& url, std::stop_token) -> orvik::Result<void> {
        const auto path = url.substr(server.base_url().size());
        httplib::Client page_client("127.0.0.1", server.port());
        const auto page = page_client.Get(path);
        if (!page || page->status != 200) {
            return orvik::fail("browser", "could not load " + url);
        }
        const auto token = orvik::testing::script_constant(page->body, "token");
        if (!token) {
            return orvik::fail("browser", "the login page holds no token");
        }
        const std::string origin = server.base_url();  // window.location.origin
        const nlohmann::json login{{"host", origin}, {"token", *token}};
        httplib::Client callback("127.0.0.1", callback_port);
        const auto posted =
            callback.Post("/", {{"Origin", origin}}, login.dump(), "application/json");
        if (!posted || posted->status != 204) {
            return orvik::fail("browser", "the login callback refused the login");
        }
        return {};
    };
    const auto logged_in =
        runtime.block_on(orvik::authentication::interactive_login(runtime, std::move(options)));
    ASSERT_TRUE(logged_in) << logged_in.error().debug();
    const auto stored = orvik::load_config();
    EXPECT_EQ(stored.host, server.base_url());
    EXPECT_EQ(stored.token, kToken);

    // The renewal of the desktop's start, with what the login stored.
    const auto renewed = runtime.block_on(orvik::desktop::request_wireguard_update(runtime));
    ASSERT_TRUE(renewed) << renewed.error().debug();
    ASSERT_TRUE(polkit_.wait_for_checks(1, kDeadline));
    ASSERT_EQ(polkit_.checks().size(), 1u);
    EXPECT_EQ(polkit_.checks()[0].action_id, "cloud.kelvane.orvik.update-wireguard");
    EXPECT_TRUE(read_text(dir_ / "etc/wireguard/vpn.conf")
                    .starts_with(std::string("# orvik sandbox configuration for ") + kMachineId))
        << read_text(dir_ / "etc/wireguard/vpn.conf");
    EXPECT_TRUE(systemd_.wait_for_restarts(1, kDeadline));
}

}  // namespace
