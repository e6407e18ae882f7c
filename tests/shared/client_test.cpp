#include "http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace orvik::http {
namespace {

using orvik::testing::HttpServer;
using namespace std::chrono_literals;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

TEST(HttpClient, RefusesWhatCannotBeSentBeforeConnecting) {
    const struct {
        const char* url;
        const char* header_value;
    } cases[] = {
        {"/api/relay-vpn/device/id", "Bearer t"},  // relative: an empty host
        {"ftp://127.0.0.1/x", "Bearer t"},
        {"file:///etc/passwd", "Bearer t"},
        {"http://127.0.0.1:1/x", "Bearer a\nInjected: yes"},
        {"http://127.0.0.1:1/x", "Bearer a\rb"},
    };
    for (const auto& c : cases) {
        auto request = get(c.url);
        request.headers.push_back({"authorization", c.header_value, true});
        const auto result = perform(request, {});
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().text(), "builder error") << c.url;
    }
}

TEST(HttpClient, SendsHeadersAndReadsStatusHeadersAndBody) {
    HttpServer server;
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.status = 202;
        response.set_content("payload", "text/plain; charset=utf-8");
    });
    server.start();
    auto request = get(server.base_url() + "/x");
    request.headers.push_back({"authorization", "Bearer ", true});
    const auto response = perform(request, {});
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status, 202);
    EXPECT_EQ(response->body, "payload");
    EXPECT_TRUE(response->body_read);
    EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(server.requests().size(), 1u);
    // The blank after "Bearer" is sent; the server drops trailing blanks of header values.
    EXPECT_EQ(server.requests()[0].authorization, "Bearer");
}

TEST(HttpClient, LeavesAnUnwantedBodyUnread) {
    HttpServer server;
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content(std::string(1 << 20, 'x'), "text/html");
    });
    server.start();
    auto request = get(server.base_url() + "/x");
    request.wants_body = [](long status) { return status == 200; };
    const auto response = perform(request, {});
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status, 404);
    EXPECT_FALSE(response->body_read);
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, NamesTheUrlWhenTheServerCannotBeReached) {
    // Bind a port and close it again, so nothing listens there.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(fd);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    const auto result = perform(get(url), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "error sending request for url (" + url + ")");
    ASSERT_NE(result.error().cause(), nullptr);
}

TEST(HttpClient, FollowsRedirectsOnlyToHttpAndOnlySoOften) {
    HttpServer server;
    server.server().Get("/hop", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/final");
    });
    server.server().Get("/final", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("arrived", "text/plain");
    });
    server.server().Get("/ftp", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("ftp://127.0.0.1/file");
    });
    server.server().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    server.start();

    const auto followed = perform(get(server.base_url() + "/hop"), {});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, "arrived");

    const auto to_ftp = perform(get(server.base_url() + "/ftp"), {});
    ASSERT_FALSE(to_ftp);
    EXPECT_EQ(to_ftp.error().text(), "builder error");

    const auto looping = perform(get(server.base_url() + "/loop"), {});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().text(),
              "error following redirect for url (" + server.base_url() + "/loop)");
}

TEST(HttpClient, BodyThatBreaksOffIsADecodingError) {
    HttpServer server;
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        // Promise more than is sent, then close the connection.
        response.set_content_provider(1000, "text/plain",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write("short", 5);
                                          return false;
                                      });
    });
    server.start();
    const auto result = perform(get(server.base_url() + "/x"), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "error decoding response body");
}

TEST(HttpClient, RunTimeShutdownCancelsARequestThatWaitsForever) {
    HttpServer server;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    server.server().Get("/never", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        response.set_content("late", "text/plain");
    });
    server.start();
    auto runtime = std::make_unique<Runtime>(Runtime::Options{.workers = 1, .blocking_threads = 1});
    std::jthread caller([&server, rt = runtime.get()] {
        // Ends with an exception once the run time is torn down under the waiting task.
        try {
            (void)rt->block_on(send(*rt, get(server.base_url() + "/never")));
        } catch (...) {
        }
    });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    runtime.reset();  // must not hang on the waiting request
    caller.join();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    SUCCEED();
}

}  // namespace
}  // namespace orvik::http
