#include "http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace orvik::http {
namespace {

using orvik::testing::HttpServer;
using namespace std::chrono_literals;

// Runs `action` when it goes out of scope.
struct AtScopeEnd {
    std::function<void()> action;
    ~AtScopeEnd() { action(); }
};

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

TEST(HttpClient, RedactsTheUserInformationOfUrls) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:secret@host/x", "http://***@host/x"},
        {"https://token@host", "https://***@host"},
        {"HTTP://user:secret@host:8080/api?q=1", "HTTP://***@host:8080/api?q=1"},
        {"http://a@b:c@host/x", "http://***@host/x"},        // up to the last "@" of the authority
        {"http://user:pa?s#s@host/x", "http://***@host/x"},  // unencoded "?" and "#" too
        {"//user:pw@host/x", "//***@host/x"},
        {"https:/user:pw@host/x", "https:/***@host/x"},  // libcurl takes one slash as well
        {"http:///user:pw@host", "http:///***@host"},
        {"http:user:pw@host", "***@host"},
        {"user:secret@host/api", "***@host/api"},  // no scheme: still not shown
        {"http://u:p/w@host", "http://***@host"},  // a "/" in the password
        {"http://u:p/w@host/x?mail=a@b", "http://***@host/x?mail=a@b"},
        {"https://u:a/b/c@d@host:8080/api", "https://***@host:8080/api"},
        {"http://host/path/a@b", "http://host/path/a@b"},
        {"http://host:8080/path/a@b", "http://host:8080/path/a@b"},
        {"http://[::1]:8080/path/a@b", "http://[::1]:8080/path/a@b"},
        {"http://host/x?mail=a@b", "http://host/x?mail=a@b"},
        {"http://127.0.0.1:1/api/relay-vpn/device/id",
         "http://127.0.0.1:1/api/relay-vpn/device/id"},
        {"/api/relay-vpn/device/id", "/api/relay-vpn/device/id"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
    }
}

TEST(HttpClient, ErrorTextsNeverShowAPassword) {
    HttpServer server;
    server.server().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    server.start();
    const std::string port = std::to_string(server.port());

    const auto looping = perform(get("http://user:secret@127.0.0.1:" + port + "/loop"), {});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().text(),
              "error following redirect for url (http://***@127.0.0.1:" + port + "/loop)");

    const auto refused = perform(get("http://user:secret@127.0.0.1:1/x"), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "error sending request for url (http://***@127.0.0.1:1/x)");
    EXPECT_EQ(refused.error().debug().find("secret"), std::string::npos) << refused.error().debug();

    EXPECT_EQ(status_error(404, "http://user:secret@host/x").text(),
              "HTTP status client error (404 Not Found) for url (http://***@host/x)");
}

// Bounded transfers, each tried on the calling thread (perform) and on a run time (send).
class BoundedTransfer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // "/sized/N": N bytes with their length announced; "/chunked/N": the same, chunked.
        server_.server().Get(R"(/sized/(\d+))", [](const httplib::Request& request,
                                                   httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
        });
        server_.server().Get(
            R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                const std::size_t total = std::stoul(request.matches[1]);
                response.set_chunked_content_provider(
                    "text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                        const std::string chunk(std::min<std::size_t>(1000, total - offset), 'x');
                        if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) {
                            return false;
                        }
                        if (offset + chunk.size() == total) {
                            sink.done();
                        }
                        return true;
                    });
            });
        // A body that never ends; counts what the client took before it hung up.
        server_.server().Get("/endless",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_chunked_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                         const std::string chunk(64 * 1024, 'x');
                                         if (stopping_ || !sink.write(chunk.data(), chunk.size())) {
                                             return false;
                                         }
                                         endless_sent_ += chunk.size();
                                         return true;
                                     });
                             });
        // One byte every 20 milliseconds, without end: a very slow link.
        server_.server().Get("/trickle",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_chunked_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(20ms);  // the link's pace
                                         return !stopping_ && sink.write("x", 1);
                                     });
                             });
        // Sends the headers and then nothing until the test ends.
        server_.server().Get("/stalled",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_chunked_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink&) {
                                         std::unique_lock lock(mutex_);
                                         released_.wait(lock, [this] { return stopping_.load(); });
                                         return false;
                                     });
                             });
        server_.start();
    }

    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
    }

    Result<Response> fetch(Request request) {
        if (!GetParam()) {
            return perform(request, {});
        }
        return runtime_.block_on(send(runtime_, std::move(request)));
    }

    std::string url(const std::string& path) const { return server_.base_url() + path; }

    HttpServer server_;
    Runtime runtime_{{.workers = 2, .blocking_threads = 1}};
    std::atomic<std::size_t> endless_sent_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    std::atomic<bool> stopping_ = false;
};

TEST_P(BoundedTransfer, BodyUpToTheLimitIsTakenAndABodyOverItFails) {
    constexpr std::size_t limit = 10'000;
    const struct {
        std::string path;
        bool taken;
    } cases[] = {
        {"/sized/10000", true},    {"/chunked/10000", true},  {"/sized/10001", false},
        {"/chunked/10001", false}, {"/sized/5000000", false},
    };
    for (const auto& c : cases) {
        auto request = get(url(c.path));
        request.limits.max_body_size = limit;
        const auto result = fetch(std::move(request));
        if (c.taken) {
            ASSERT_TRUE(result) << c.path << ": " << result.error().debug();
            EXPECT_EQ(result->body.size(), limit) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().text(),
                      "response body larger than 10000 bytes for url (" + url(c.path) + ")");
        }
    }
}

TEST_P(BoundedTransfer, BodyThatNeverEndsStopsAtTheLimit) {
    auto request = get(url("/endless"));
    request.limits.max_body_size = 1024 * 1024;
    const auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "response body larger than 1048576 bytes for url (" + url("/endless") + ")");
    // The client hung up: what the server could still send is what the sockets hold.
    EXPECT_LT(endless_sent_.load(), 64u * 1024 * 1024);
}

TEST_P(BoundedTransfer, TimeLimitEndsATransferThatTrickles) {
    auto request = get(url("/trickle"));
    request.limits.total_time = 300ms;
    request.limits.low_speed = Limits::LowSpeed{.bytes_per_second = 1, .period = 30s};
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetch(std::move(request));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "operation timed out for url (" + url("/trickle") + ")");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 20s);
}

TEST_P(BoundedTransfer, LowSpeedLimitEndsATransferThatStalls) {
    auto request = get(url("/stalled"));
    request.limits.low_speed = Limits::LowSpeed{.bytes_per_second = 1, .period = 1s};
    const auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "operation timed out for url (" + url("/stalled") + ")");
    EXPECT_NE(result.error().debug().find("too slow"), std::string::npos) << result.error().debug();
}

INSTANTIATE_TEST_SUITE_P(OnBothPaths, BoundedTransfer, ::testing::Bool(),
                         [](const auto& param_info) {
                             return param_info.param ? "send" : "perform";
                         });

TEST(HttpClient, WaitingTransfersHoldNoThread) {
    HttpServer server;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    server.server().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        response.set_content("late", "text/plain");
    });
    server.server().Get("/fast", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("fast", "text/plain");
    });
    server.start();
    const auto open_gate = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
    };
    // The held handlers end before the server goes, also when an assertion fails.
    const AtScopeEnd gate_at_end{open_gate};

    // One worker and one blocking thread, and more held transfers than threads.
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    constexpr std::size_t held_count = 6;
    std::vector<std::future<Result<Response>>> held;
    for (std::size_t i = 0; i < held_count; ++i) {
        held.push_back(asio::co_spawn(
            runtime.executor(), send(runtime, get(server.base_url() + "/held")), asio::use_future));
    }
    ASSERT_TRUE(server.wait_for_requests(held_count, 10s));

    auto fast = asio::co_spawn(runtime.executor(), send(runtime, get(server.base_url() + "/fast")),
                               asio::use_future);
    const bool served = fast.wait_for(10s) == std::future_status::ready;
    open_gate();
    ASSERT_TRUE(served) << "a request waited for the transfers that wait for the server";
    const auto answer = fast.get();
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->body, "fast");

    for (auto& each : held) {
        const auto late = each.get();
        ASSERT_TRUE(late) << late.error().debug();
        EXPECT_EQ(late->body, "late");
    }
}

}  // namespace
}  // namespace orvik::http
