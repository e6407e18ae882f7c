// The configuration download of the WireGuard update against a local server: its bounds and what
// it logs. Every case here fails before the restart, so no bus is involved.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "dbus/clients/systemd.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "wireguard/update.hpp"

namespace orvik::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::HttpServer;
using orvik::testing::LogCapture;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

class WireguardDownload : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("orvik-wgd-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc/wireguard");
        paths_ = {root_ / "etc/wireguard", root_ / "machine-id", root_ / "etc-machine-id"};
        std::ofstream(paths_.dbus_machine_id) << kMachineId << "\n";

        // "/big": one byte more than the limit of these tests.
        server_.server().Get("/big/api/relay-vpn/device/.*",
                             [](const httplib::Request&, httplib::Response& response) {
                                 response.set_content(std::string(1001, '#'), "text/plain");
                             });
        // "/endless": a body that never ends.
        server_.server().Get("/endless/api/relay-vpn/device/.*",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_chunked_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                         const std::string chunk(4096, '#');
                                         return !stopping_ &&
                                                sink.write(chunk.data(), chunk.size());
                                     });
                             });
        // "/trickle": one byte every 20 milliseconds, without end.
        server_.server().Get("/trickle/api/relay-vpn/device/.*",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_chunked_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(20ms);  // the link's pace
                                         return !stopping_ && sink.write("#", 1);
                                     });
                             });
        server_.server().Get(
            "/missing/api/relay-vpn/device/.*",
            [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
        server_.start();
    }

    void TearDown() override {
        stopping_ = true;
        fs::remove_all(root_);
    }

    // Runs one update with the short limits of these tests; empty on success, else the error.
    std::string update(const std::string& host) {
        http::Limits limits;
        limits.max_body_size = 1000;
        limits.total_time = 500ms;
        Updater updater(runtime_, paths_, dbus::restart_unit, limits);
        const OrvikConfiguration config{host, "secret"};
        const auto result = runtime_.block_on(updater.update_wireguard(config));
        return result ? std::string() : result.error().text();
    }

    std::string device_url(const std::string& prefix) const {
        return server_.base_url() + prefix + "/api/relay-vpn/device/" + kMachineId;
    }

    fs::path root_;
    Paths paths_;
    HttpServer server_;
    std::atomic<bool> stopping_ = false;
    Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
};

TEST_F(WireguardDownload, BoundsTheDownloadAndWritesNothingPastThem) {
    const struct {
        std::string prefix;
        std::string error;
    } cases[] = {
        {"/big", "response body larger than 1000 bytes for url (" + device_url("/big") + ")"},
        {"/endless",
         "response body larger than 1000 bytes for url (" + device_url("/endless") + ")"},
        {"/trickle", "operation timed out for url (" + device_url("/trickle") + ")"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(update(server_.base_url() + c.prefix), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.prefix;
        EXPECT_TRUE(fs::is_empty(paths_.config_dir)) << c.prefix;
    }
}

TEST_F(WireguardDownload, NeverLogsOrReturnsThePasswordOfTheHost) {
    const LogCapture log("info");
    const std::string port = std::to_string(server_.port());

    // A refused status: the URL is only logged.
    EXPECT_EQ(update("http://user:secret@127.0.0.1:" + port + "/missing"),
              "Failed to download Wireguard config: 404 Not Found");
    EXPECT_EQ(log.count("INFO  liborvik::wireguard] Downloading Wireguard config from  "
                        "http://***@127.0.0.1:" +
                        port + "/missing/api/relay-vpn/device/" + kMachineId),
              1);

    // A server that cannot be reached: the URL is in the error as well.
    EXPECT_EQ(update("http://user:secret@127.0.0.1:1"),
              std::string("error sending request for url (http://***@127.0.0.1:1"
                          "/api/relay-vpn/device/") +
                  kMachineId + ")");
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(WireguardDownload, DownloadsBeyondTheCapWaitForATurn) {
    const LogCapture log("liborvik::wireguard=debug");
    // "held" answers (404, so that nothing is written or restarted) once the test lets it, and
    // counts the requests it serves at once.
    HttpServer held;
    std::promise<void> answer;
    const auto answered = answer.get_future().share();
    std::atomic<int> serving = 0;
    std::atomic<int> most_serving = 0;
    held.server().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        const int now = ++serving;
        int most = most_serving.load();
        while (now > most && !most_serving.compare_exchange_weak(most, now)) {
        }
        answered.wait_for(30s);
        --serving;
        response.status = 404;
    });
    held.start();
    http::Limits limits;
    limits.total_time = 60s;
    Updater updater(runtime_, paths_, dbus::restart_unit, limits, kRestartTimeLimit, 1);
    const auto run = [&](const std::string& host) {
        const auto result = runtime_.block_on(updater.update_wireguard({host, "secret"}));
        return result ? std::string() : result.error().text();
    };
    // Declared before the answer below, so that the calls end before their futures wait for
    // them, also when an assertion fails.
    std::future<std::string> first;
    std::future<std::string> second;
    struct AtEnd {
        std::promise<void>& answer;
        ~AtEnd() {
            try {
                answer.set_value();
            } catch (const std::future_error&) {
            }
        }
    } const answer_at_end{answer};

    first = std::async(std::launch::async, [&] { return run(held.base_url()); });
    ASSERT_TRUE(held.wait_for_requests(1, 10s));
    second = std::async(std::launch::async, [&] { return run(held.base_url()); });
    // The second waits for the first's turn rather than asking the server.
    ASSERT_TRUE(
        log.wait_for("DEBUG liborvik::wireguard] Waiting for a turn to download, 1 "
                     "downloads run",
                     10s));
    EXPECT_EQ(held.requests().size(), 1u);

    answer.set_value();
    // Both downloads are served, one after the other.
    EXPECT_EQ(first.get(), "Failed to download Wireguard config: 404 Not Found");
    EXPECT_EQ(second.get(), "Failed to download Wireguard config: 404 Not Found");
    EXPECT_EQ(held.requests().size(), 2u);
    EXPECT_EQ(most_serving.load(), 1);
}

}  // namespace
}  // namespace orvik::wireguard
