// The inventory upload against a local server.

#include "collector/sender.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/device_info.hpp"
#include "config/settings.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace orvik::collector {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "/api/device/computer";

class Sender : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-sender-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");

        // A small system: fixed id, everything else unreadable.
        paths_.proc = root_ / "proc";
        paths_.sys = root_ / "sys";
        paths_.etc = root_ / "etc";
        paths_.dbus_machine_id = root_ / "machine-id";
        paths_.etc_machine_id = root_ / "etc/machine-id";
        std::ofstream(paths_.dbus_machine_id) << "0123456789abcdef0123456789abcdef\n";

        capture("info");
        server_.server().Post(kPath,
                              [this](const httplib::Request& request, httplib::Response& response) {
                                  std::lock_guard lock(mutex_);
                                  content_type_ = request.get_header_value("Content-Type");
                                  posted_ = request.body;
                                  response.status = status_;
                                  if (!body_.empty()) {
                                      response.set_content(body_, reply_type_);
                                  }
                              });
        server_.start();
    }
    void TearDown() override { fs::remove_all(root_); }

    void capture(const char* filter) { log_.emplace(filter); }
    void login(const std::string& host, const std::string& token = "tok-123") {
        ASSERT_TRUE(save_config({host, token}));
    }
    void serve(int status, std::string body = "", std::string type = "text/plain") {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        reply_type_ = std::move(type);
    }
    Result<void> upload() { return runtime_.block_on(send_device_info(runtime_, paths_)); }

    // The captured records: "INFO  target] message".
    std::vector<std::string> lines() const { return log_->lines(); }
    static std::string info(const std::string& message) {
        return "INFO  liborvik::collector::sender] " + message;
    }
    static std::string error(const std::string& message) {
        return "ERROR liborvik::collector::sender] " + message;
    }

    fs::path root_;
    SystemPaths paths_;
    std::optional<testing::LogCapture> log_;
    testing::HttpServer server_;
    Runtime runtime_;
    std::mutex mutex_;
    int status_ = 204;
    std::string body_;
    std::string reply_type_;
    std::string content_type_;
    std::string posted_;
};

TEST_F(Sender, NoContentIsSuccessAndTheRecordIsPostedWithTheToken) {
    login(server_.base_url(), "tok-123");
    serve(204);
    const auto result = upload();
    ASSERT_TRUE(result) << result.error().debug();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kPath);
    EXPECT_EQ(requests[0].authorization, "Bearer tok-123");
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(content_type_, "application/json");
        EXPECT_EQ(posted_, to_json(detect_device(paths_)));
        EXPECT_TRUE(posted_.starts_with(R"({"id":"0123456789abcdef0123456789abcdef",)"));
    }
    EXPECT_EQ(lines(),
              (std::vector<std::string>{info("Collecting device info"), info("Sending device info"),
                                        info("Response: 204"), info("Device info sent")}));
}

TEST_F(Sender, EveryOtherStatusFailsAndLogsStatusAndBody) {
    login(server_.base_url());
    const struct {
        int status;
        const char* body;
        const char* type;
        const char* status_line;
        const char* body_line;
    } cases[] = {
        {200, "{\"ok\":true}", "application/json", "200 OK", "{\"ok\":true}"},
        {201, "created", "text/plain", "201 Created", "created"},
        {404, "<h1>no</h1>", "text/html", "404 Not Found", "<h1>no</h1>"},
        {500, "", "text/plain", "500 Internal Server Error", ""},
        {599, "odd", "text/plain", "599 <unknown status code>", "odd"},
        {400, "caf\xe9 \x80", "text/plain; charset=windows-1252", "400 Bad Request",
         "caf\xc3\xa9 \xe2\x82\xac"},
        {400, "bad \xff", "text/plain", "400 Bad Request", "bad \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        capture("info");
        serve(c.status, c.body, c.type);
        const auto result = upload();
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().text(), "Error sending device info");
        EXPECT_EQ(lines(), (std::vector<std::string>{info("Collecting device info"),
                                                     info("Sending device info"),
                                                     info("Response: " + std::to_string(c.status)),
                                                     error(c.status_line), error(c.body_line)}))
            << c.status;
    }
    EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(Sender, WithTheDefaultFilterOnlyTheErrorLinesAreWritten) {
    login(server_.base_url());
    capture("");
    serve(200, "refused");
    EXPECT_FALSE(upload());
    EXPECT_EQ(lines(), (std::vector<std::string>{error("200 OK"), error("refused")}));

    capture("");
    serve(204);
    EXPECT_TRUE(upload());
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(Sender, AnAnswerWhoseBodyBreaksOffIsLoggedWithAnEmptyBody) {
    server_.server().Post("/broken/api/device/computer", [](const httplib::Request&,
                                                            httplib::Response& response) {
        response.status = 502;
        // Promises 100 bytes, sends 3, then closes the connection.
        response.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, auto& sink) {
            sink.write("abc", 3);
            return false;
        });
    });
    login(server_.base_url() + "/broken");
    const auto result = upload();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Error sending device info");
    EXPECT_EQ(lines(), (std::vector<std::string>{info("Collecting device info"),
                                                 info("Sending device info"), info("Response: 502"),
                                                 error("502 Bad Gateway"), error("")}));
}

TEST_F(Sender, WithLoggingOffAFailureIsStillReturned) {
    login(server_.base_url());
    capture("off");
    serve(500, "details");
    const auto result = upload();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Error sending device info");
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Sender, AnUnusableRequestFailsBeforeAnythingIsSent) {
    const struct {
        std::string host;
        std::string token;
    } cases[] = {
        {"", "tok"},                      // logged out
        {server_.base_url(), "tok\x7f"},  // a token that cannot stand in a header
    };
    for (const auto& c : cases) {
        capture("info");
        login(c.host, c.token);
        const auto result = upload();
        ASSERT_FALSE(result) << c.host;
        EXPECT_EQ(result.error().text(), "builder error");
        EXPECT_EQ(lines(), (std::vector<std::string>{info("Collecting device info"),
                                                     info("Sending device info")}));
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace orvik::collector
