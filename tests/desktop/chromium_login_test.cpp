// The browser login with a real browser: headless Chromium loads a login page from a test server
// and posts the login to the callback with fetch(), as the server's page does. Skipped where
// Chromium is not installed.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "authentication/interactive_login.hpp"
#include "config/settings.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/recorder.hpp"

namespace orvik::authentication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr auto kDeadline = 60s;

// The login page: posts the login to the callback, then reports how that went to its own server
// under /outcome/.
std::string login_page(int callback_port) {
    return R"(<!doctype html>
<html><head><title>login</title></head><body><script>
fetch("http://127.0.0.1:)" +
           std::to_string(callback_port) + R"(/", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({host: "https://srv.example", token: "from-chromium"}),
}).then(answer => String(answer.status), () => "failed")
  .then(outcome => fetch("/outcome/" + outcome));
</script></body></html>
)";
}

class ChromiumLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kChromium, X_OK) != 0) {
            GTEST_SKIP() << kChromium << " is not installed";
        }
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-chromium-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);

        pages_.Get("/desktop-login", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(login_page(callback_port_.load()), "text/html; charset=utf-8");
        });
        pages_.Get("/outcome/(.*)",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       outcomes_->add(request.matches[1].str());
                       response.status = 204;
                   });
        page_port_ = pages_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(page_port_, 0);
        serving_ = std::thread([this] { pages_.listen_after_bind(); });
        pages_.wait_until_ready();
        runtime_ = std::make_unique<Runtime>(Runtime::Options{.workers = 2, .blocking_threads = 4});
    }

    void TearDown() override {
        runtime_.reset();  // ends a login still waiting
        if (login_.valid()) {
            login_.wait();
        }
        pages_.stop();
        if (serving_.joinable()) {
            serving_.join();
        }
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    // Starts the login for the base URL `base_url` and returns once its callback listens.
    void start_login(const std::string& base_url) {
        LoginOptions options;
        options.base_url = base_url;
        options.port = 0;
        options.opener = [](const std::string&, std::stop_token) { return Result<void>{}; };
        auto listening = std::make_shared<std::promise<int>>();
        auto port = listening->get_future();
        options.on_listening = [listening](int bound) { listening->set_value(bound); };
        login_ = std::async(std::launch::async, [rt = runtime_.get(), o = std::move(options)] {
            return rt->block_on(interactive_login(*rt, o));
        });
        ASSERT_EQ(port.wait_for(kDeadline), std::future_status::ready);
        callback_port_ = port.get();
    }

    // Runs Chromium on `page` until the page has reported its outcome; returns the outcome.
    std::string run_chromium(const std::string& page) {
        const auto profile = root_ / ("profile-" + std::to_string(++profiles_));
        fs::create_directories(profile);
        testing::ChildProcess chromium(
            kChromium,
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.string(), page},
            {});
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        // Chromium's standard error is read on the way, so it never blocks on a full pipe.
        while (!outcomes_->wait_for(1, 0ms) && std::chrono::steady_clock::now() < deadline &&
               chromium.running()) {
            chromium.wait_for_output("\x01", 200ms);
        }
        const auto outcomes = outcomes_->all();
        outcomes_->clear();
        if (outcomes.empty()) {
            ADD_FAILURE() << "the page reported nothing; Chromium said:\n"
                          << chromium.stderr_text();
            return {};
        }
        return outcomes.front();
    }

    fs::path root_;
    httplib::Server pages_;
    int page_port_ = -1;
    std::thread serving_;
    std::atomic<int> callback_port_ = -1;
    std::shared_ptr<testing::Recorder<std::string>> outcomes_ =
        std::make_shared<testing::Recorder<std::string>>();
    int profiles_ = 0;
    std::unique_ptr<Runtime> runtime_;
    std::future<Result<void>> login_;
};

TEST_F(ChromiumLogin, ThePageOnTheServerOriginLogsIn) {
    const std::string base = "http://127.0.0.1:" + std::to_string(page_port_);
    start_login(base);
    // The preflight is let through, so the page sees the POST's answer.
    EXPECT_EQ(run_chromium(base + "/desktop-login"), "204");
    ASSERT_EQ(login_.wait_for(kDeadline), std::future_status::ready);
    const auto result = login_.get();
    EXPECT_TRUE(result) << result.error().debug();
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://srv.example", "from-chromium"}));
}

TEST_F(ChromiumLogin, APageOnAnotherOriginIsRefused) {
    start_login("http://127.0.0.1:" + std::to_string(page_port_));
    // The same page under another origin: the preflight is refused, so fetch() fails.
    EXPECT_EQ(run_chromium("http://localhost:" + std::to_string(page_port_) + "/desktop-login"),
              "failed");
    EXPECT_EQ(login_.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(root_ / "config" / "orvikrc"));
}

}  // namespace
}  // namespace orvik::authentication
