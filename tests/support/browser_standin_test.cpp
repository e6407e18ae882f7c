// Checks of orvik-browser-standin against orvik-server-standin's login page: the login reaches the
// desktop's callback as a browser would send it, also when the callback listens only after the
// opener ended, and bad invocations fail.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/recorder.hpp"
#include "support/server_standin_process.hpp"

namespace {

using orvik::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kDeadline = 15s;
// Characters the page has to escape in its script.
constexpr const char* kToken = R"(t<o>k&e"n\é)";

std::string local_url(int port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A port on 127.0.0.1 held by a socket of the test: connections to it are refused until
// reset_one_connection() listens, and it is free again once the holder is gone.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    [[nodiscard]] int port() const { return port_; }

    // Listens, accepts one connection and breaks it off with a reset; false at the deadline.
    bool reset_one_connection() {
        pollfd watched{fd_, POLLIN, 0};
        if (::listen(fd_, 8) != 0 || ::poll(&watched, 1, static_cast<int>(kDeadline / 1ms)) != 1) {
            return false;
        }
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return false;
        }
        const linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
        return true;
    }

private:
    int fd_;
    int port_ = 0;
};

struct Login {
    std::string origin;
    std::string content_type;
    std::string body;
};

// The desktop's login callback: records each POST to "/" and answers it with `status` and `body`.
class Callback {
public:
    Callback(int status, std::string body) {
        server_.Post("/", [this, status, body](const httplib::Request& request,
                                               httplib::Response& response) {
            response.status = status;
            if (!body.empty()) {
                response.set_content(body, "text/plain");
            }
            logins_.add({request.get_header_value("Origin"),
                         request.get_header_value("Content-Type"), request.body});
        });
    }
    ~Callback() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    // Listens on `port` of 127.0.0.1 (a free one for 0); the port, or a value <= 0.
    int listen(int port) {
        const int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                    : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound > 0) {
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            // Stopping works only once the accept loop runs.
            while (!server_.is_running()) {
                std::this_thread::yield();
            }
        }
        return bound;
    }

    // The first login, once it arrived.
    std::optional<Login> wait_for_login() {
        if (!logins_.wait_for(1, kDeadline)) {
            return std::nullopt;
        }
        return logins_.all().front();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    orvik::testing::Recorder<Login> logins_;
};

// A running orvik-server-standin whose login page posts to `login_port`.
class ServerStandIn : public orvik::testing::ServerStandInProcess {
public:
    explicit ServerStandIn(int login_port)
        : ServerStandInProcess(
              SERVER_STANDIN_PATH,
              {"--print-port", "--token", kToken, "--login-port", std::to_string(login_port)},
              kDeadline) {}

    [[nodiscard]] std::string login_page() const { return local_url(port(), "/desktop-login"); }
};

ChildProcess start_browser(const std::vector<std::string>& args) {
    return ChildProcess(BROWSER_STANDIN_PATH, args, {});
}

// Waits for the process `pid` to end without reaping it; false at the deadline.
bool wait_for_end(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) {
        return false;
    }
    pollfd watched{pidfd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(kDeadline / 1ms));
    ::close(pidfd);
    return ready == 1;
}

void expect_login(const std::optional<Login>& login, int server_port) {
    ASSERT_TRUE(login.has_value());
    const std::string origin = local_url(server_port, "");
    EXPECT_EQ(login->origin, origin);
    EXPECT_EQ(login->content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(login->body, nullptr, false),
              (nlohmann::json{{"host", origin}, {"token", kToken}}))
        << login->body;
}

// The stand-in's own process has ended at once with status 0; its detached part reported
// `outcome` and ended as well (standard error is closed only then), never showing the token.
void expect_finished(ChildProcess& browser, const std::string& page, const std::string& outcome) {
    EXPECT_TRUE(browser.wait_for_output("orvik-browser-standin: " + outcome + "\n", kDeadline))
        << browser.stderr_text();
    EXPECT_EQ(browser.wait_for_exit(kDeadline), 0) << browser.stderr_text();
    EXPECT_NE(browser.stderr_text().find("orvik-browser-standin: opened " + page + "\n"),
              std::string::npos)
        << browser.stderr_text();
    EXPECT_EQ(browser.stderr_text().find(kToken), std::string::npos);
}

TEST(BrowserStandInTest, PostsTheLoginAndReportsTheAnswer) {
    struct Case {
        int status;
        std::string body;
        std::string outcome;  // after the callback's address
    };
    const std::vector<Case> cases = {
        {204, "", "logged in at "},
        {403, "wrong token\n", "the application refused the login (HTTP 403): wrong token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Callback callback(c.status, c.body);
        const int callback_port = callback.listen(0);
        ASSERT_GT(callback_port, 0);
        const ServerStandIn server(callback_port);
        ASSERT_GT(server.port(), 0) << server.stderr_text();

        auto browser = start_browser({server.login_page()});
        expect_login(callback.wait_for_login(), server.port());
        const std::string outcome =
            c.status == 204 ? c.outcome + local_url(callback_port, "/") : c.outcome;
        expect_finished(browser, server.login_page(), outcome);
    }
}

TEST(BrowserStandInTest, LogsInWhenTheCallbackListensOnlyAfterTheOpenerEnded) {
    auto held = std::make_unique<HeldPort>();
    const int callback_port = held->port();
    ASSERT_GT(callback_port, 0);
    const ServerStandIn server(callback_port);
    ASSERT_GT(server.port(), 0) << server.stderr_text();

    auto browser = start_browser({server.login_page()});
    // Like the desktop: listen only once the opener has ended. The first attempt fails for sure.
    ASSERT_TRUE(held->reset_one_connection());
    ASSERT_TRUE(wait_for_end(browser.pid()));
    held.reset();
    Callback callback(204, "");
    ASSERT_EQ(callback.listen(callback_port), callback_port);

    expect_login(callback.wait_for_login(), server.port());
    expect_finished(browser, server.login_page(), "logged in at " + local_url(callback_port, "/"));
}

TEST(BrowserStandInTest, BadInvocationsFail) {
    orvik::testing::HttpServer pages;
    pages.server().Get("/plain", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!DOCTYPE html><p>const token = 1;</p>", "text/html");
    });
    pages.start();
    const HeldPort nobody;
    const std::string missing = pages.base_url() + "/missing";

    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 2},
        {{missing, missing}, 2},
        {{"https://127.0.0.1/desktop-login"}, 2},
        {{missing}, 1},
        {{pages.base_url() + "/plain"}, 1},
        {{local_url(nobody.port(), "/desktop-login")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        auto browser = start_browser(c.args);
        EXPECT_EQ(browser.wait_for_exit(kDeadline), c.status) << browser.stderr_text();
        EXPECT_TRUE(browser.stderr_text().starts_with("orvik-browser-standin: "))
            << browser.stderr_text();
        EXPECT_EQ(browser.stderr_text().find("opened"), std::string::npos);
    }
}

}  // namespace
