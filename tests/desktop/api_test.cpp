// The server API client: what each operation sends, and how answers and failures come back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/device.hpp"
#include "api/otp.hpp"
#include "api/owner.hpp"
#include "api/request.hpp"
#include "config/settings.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace orvik::api {
namespace {

namespace fs = std::filesystem;
using orvik::testing::HttpServer;
using namespace std::chrono_literals;

constexpr const char* kOneTimePasswords =
    R"({"myOneTimePasswords":[{"id":-3,"accountName":"a@example.org","accountIssuer":"Issuer",)"
    R"("secretKey":"JBSWY3DP","canEdit":true,"brandIcon":"b","simpleIcon":"s",)"
    R"("brandIconSimilarity":0.5,"simpleIconSimilarity":1,"sharedWith":[]}],)"
    R"("sharedOneTimePasswords":[]})";

// What the server answers to every request of a test.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Promises more body than it sends, then closes the connection.
    bool breaks_off = false;
};

// What the server's handler saw of a request.
struct Received {
    std::string content_type;
    std::string body;
};

// What an operation came back with: nothing on success, the error otherwise.
using Outcome = std::optional<Error>;

template <class T>
Outcome outcome(Runtime& runtime, asio::awaitable<Result<T>> task) {
    auto result = runtime.block_on(std::move(task));
    if (result) {
        return std::nullopt;
    }
    return std::move(result.error());
}

struct Operation {
    const char* name;
    std::function<Outcome(Runtime&)> run;
};

std::vector<Operation> all_operations() {
    return {
        {"fetch_my_devices", [](Runtime& rt) { return outcome(rt, fetch_my_devices(rt)); }},
        {"fetch_eol_devices", [](Runtime& rt) { return outcome(rt, fetch_eol_devices(rt)); }},
        {"fetch_one_time_passwords",
         [](Runtime& rt) { return outcome(rt, fetch_one_time_passwords(rt)); }},
        {"fetch_other_owners", [](Runtime& rt) { return outcome(rt, fetch_other_owners(rt)); }},
        {"delete_one_time_password",
         [](Runtime& rt) { return outcome(rt, delete_one_time_password(rt, 1)); }},
        {"rename_one_time_password",
         [](Runtime& rt) { return outcome(rt, rename_one_time_password(rt, 1, "new")); }},
        {"share_one_time_password",
         [](Runtime& rt) { return outcome(rt, share_one_time_password(rt, 1, {2})); }},
    };
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-api-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);

        const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                // The server's own record is taken before the body arrives.
                received_.push_back({request.get_header_value("Content-Type"), request.body});
                reply = reply_;
            }
            response.status = reply.status;
            if (reply.breaks_off) {
                response.set_content_provider(
                    reply.body.size() + 100, reply.content_type,
                    [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                        sink.write(body.data(), body.size());
                        return false;
                    });
            } else if (!reply.body.empty()) {
                response.set_content(reply.body, reply.content_type);
            }
        };
        const std::string any = ".*";
        server_.server().Get(any, answer);
        server_.server().Delete(any, answer);
        server_.server().Put(any, answer);
        server_.server().Post(any, answer);
        server_.start();
    }
    void TearDown() override { fs::remove_all(root_); }

    static void store(std::string host, std::string token) {
        ASSERT_TRUE(save_config({std::move(host), std::move(token)}));
    }
    void reply(Reply next) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(next);
    }
    Received last_received() {
        std::lock_guard lock(mutex_);
        return received_.empty() ? Received{} : received_.back();
    }

    fs::path root_;
    // Shared with the server's thread, so they outlive the server.
    std::mutex mutex_;
    Reply reply_;
    std::vector<Received> received_;
    HttpServer server_;
    Runtime runtime_{Runtime::Options{.workers = 1, .blocking_threads = 2}};
};

TEST_F(Api, EachOperationSendsItsMethodPathBodyAndBearerToken) {
    store(server_.base_url(), "tok.en-1");
    const struct {
        Operation operation;
        Reply reply;
        const char* method;
        const char* path;
        const char* body;  // with "content-type: application/json" when not empty
    } cases[] = {
        {{"devices", [](Runtime& rt) { return outcome(rt, fetch_my_devices(rt)); }},
         {.body = "[]"},
         "GET",
         "/api/my-orvik",
         ""},
        {{"eol", [](Runtime& rt) { return outcome(rt, fetch_eol_devices(rt)); }},
         {.body = "{}"},
         "GET",
         "/api/eol",
         ""},
        {{"codes", [](Runtime& rt) { return outcome(rt, fetch_one_time_passwords(rt)); }},
         {.body = kOneTimePasswords},
         "GET",
         "/api/one-time-password",
         ""},
        {{"owners", [](Runtime& rt) { return outcome(rt, fetch_other_owners(rt)); }},
         {.body = "[]"},
         "GET",
         "/api/owner/other",
         ""},
        {{"delete", [](Runtime& rt) { return outcome(rt, delete_one_time_password(rt, 42)); }},
         {.status = 204},
         "DELETE",
         "/api/one-time-password/42",
         ""},
        {{"delete negative",
          [](Runtime& rt) { return outcome(rt, delete_one_time_password(rt, -7)); }},
         {.status = 204},
         "DELETE",
         "/api/one-time-password/-7",
         ""},
        {{"rename",
          [](Runtime& rt) {
              return outcome(rt, rename_one_time_password(rt, 5, "Work \"main\" \\ \xc3\xbc\n"));
          }},
         {.status = 200},
         "PUT",
         "/api/one-time-password/5",
         R"({"accountName":"Work \"main\" \\ )"
         "\xc3\xbc"
         R"(\n"})"},
        {{"share",
          [](Runtime& rt) {
              return outcome(rt, share_one_time_password(rt, 9, {3, -4, 3}));
          }},
         {.status = 200},
         "POST",
         "/api/one-time-password/9/share",
         R"({"sharedWith":[3,-4,3]})"},
        {{"share with nobody",
          [](Runtime& rt) { return outcome(rt, share_one_time_password(rt, -9, {})); }},
         {.status = 204},
         "POST",
         "/api/one-time-password/-9/share",
         R"({"sharedWith":[]})"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation.name);
        reply(c.reply);
        const Outcome result = c.operation.run(runtime_);
        EXPECT_FALSE(result) << result->debug();
        ++sent;
        ASSERT_EQ(server_.requests().size(), sent);
        const auto seen = server_.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.authorization, "Bearer tok.en-1");
        const auto received = last_received();
        EXPECT_EQ(received.body, c.body);
        EXPECT_EQ(received.content_type, *c.body == '\0' ? "" : "application/json");
    }
}

TEST_F(Api, FetchesReadTheAnswerIntoTheRecords) {
    store(server_.base_url(), "t");

    reply({.body = R"([{"id":"d1","type":"computer","model":"X1","manufacturer":"M",)"
                   R"("storage":512,"ram":15.5,"cpu":["C"],"os":{"name":"Arch"}}])"});
    const auto devices = runtime_.block_on(fetch_my_devices(runtime_));
    ASSERT_TRUE(devices) << devices.error().debug();
    EXPECT_EQ(*devices, (std::vector<Device>{{"d1",
                                              "computer",
                                              "X1",
                                              "M",
                                              512.0,
                                              15.5,
                                              {"C"},
                                              {std::nullopt, "Arch"},
                                              std::nullopt}}));

    reply({.body = R"({"me":[],"Ann":[["e1","phone","ann-phone","P","V",64,4,"2025-01"]]})"});
    const auto eol = runtime_.block_on(fetch_eol_devices(runtime_));
    ASSERT_TRUE(eol) << eol.error().debug();
    EXPECT_EQ(*eol, (EolDevices{
                        {"me", {}},
                        {"Ann", {{"e1", "phone", "ann-phone", "P", "V", 64.0, 4.0, "2025-01"}}}}));

    reply({.body = R"([{"id":-1,"name":"Bo","email":"bo@example.org","isAdmin":false,)"
                   R"("profilePicture":""}])"});
    const auto owners = runtime_.block_on(fetch_other_owners(runtime_));
    ASSERT_TRUE(owners) << owners.error().debug();
    EXPECT_EQ(*owners, (std::vector<Owner>{{-1, "Bo", "bo@example.org", false, ""}}));
}

TEST_F(Api, FetchesReadTheBodyWhateverTheStatus) {
    store(server_.base_url(), "t");
    const struct {
        const char* name;
        Reply reply;
        bool succeeds;
    } cases[] = {
        {"error page",
         {.status = 404, .body = "<html>Not Found</html>", .content_type = "text/html"},
         false},
        {"valid body on a server error", {.status = 500, .body = kOneTimePasswords}, true},
        {"not the expected record", {.body = "[]"}, false},
        {"trailing garbage", {.body = std::string(kOneTimePasswords) + " x"}, false},
        {"empty body", {.status = 204}, false},
        {"broken off", {.body = kOneTimePasswords, .breaks_off = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply);
        const auto codes = runtime_.block_on(fetch_one_time_passwords(runtime_));
        if (c.succeeds) {
            ASSERT_TRUE(codes) << codes.error().debug();
            ASSERT_EQ(codes->my_one_time_passwords.size(), 1u);
            EXPECT_EQ(codes->my_one_time_passwords[0].id, -3);
            EXPECT_EQ(codes->my_one_time_passwords[0].simple_icon_similarity, 1.0);
        } else {
            ASSERT_FALSE(codes);
            EXPECT_EQ(codes.error().kind(), "http");
            EXPECT_EQ(codes.error().text(), "error decoding response body");
        }
    }
}

TEST_F(Api, OtherOwnersKeepTheTextUnderTheApplicationError) {
    store(server_.base_url(), "t");
    reply({.status = 404, .body = "<html></html>", .content_type = "text/html"});
    const auto owners = runtime_.block_on(fetch_other_owners(runtime_));
    ASSERT_FALSE(owners);
    EXPECT_EQ(owners.error().kind(), "application");
    EXPECT_EQ(owners.error().text(), "error decoding response body");
    ASSERT_NE(owners.error().cause(), nullptr);
    EXPECT_EQ(owners.error().cause()->kind(), "http");
}

TEST_F(Api, ChangesFailOnlyOnClientAndServerErrorStatuses) {
    store(server_.base_url(), "t");
    const std::string url = server_.base_url() + "/api/one-time-password/12";
    const struct {
        int status;
        std::string error;  // empty: success
    } cases[] = {
        {200, ""},
        {204, ""},
        {399, ""},
        {400, "HTTP status client error (400 Bad Request) for url (" + url + ")"},
        {404, "HTTP status client error (404 Not Found) for url (" + url + ")"},
        {503, "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
        {599, "HTTP status server error (599) for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A body the client has no use for; it is not read.
        reply({.status = c.status, .body = std::string(1 << 20, 'x'), .content_type = "text/html"});
        const auto deleted = runtime_.block_on(delete_one_time_password(runtime_, 12));
        if (c.error.empty()) {
            EXPECT_TRUE(deleted) << deleted.error().debug();
        } else {
            ASSERT_FALSE(deleted);
            EXPECT_EQ(deleted.error().text(), c.error);
        }
    }
}

TEST_F(Api, RequestsThatCannotBeBuiltFailWithoutSending) {
    // Logged out: a relative URL. A token with a control character cannot be a header value.
    const OrvikConfiguration stored[] = {{"", "t"}, {server_.base_url(), "a\x01b"}};
    for (const auto& config : stored) {
        store(config.host, config.token);
        ASSERT_EQ(load_config(), config);
        for (const auto& operation : all_operations()) {
            SCOPED_TRACE(operation.name);
            const Outcome result = operation.run(runtime_);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->text(), "builder error");
        }
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST(ApiRequest, TokenWithALineFeedIsRefusedByTheClient) {
    // The settings file cannot hold a line feed, so this is checked on the request itself.
    const auto request = api_request("GET", "http://127.0.0.1:1", "a\nb", "/api/eol");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].value, "Bearer a\nb");
    EXPECT_TRUE(request.headers[0].sensitive);
    const auto valid = http::validate(request);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text(), "builder error");
}

TEST_F(Api, HostIsTakenAsStoredAndReloadedForEveryRequest) {
    reply({.body = "{}"});
    store(server_.base_url() + "/", "first");
    ASSERT_TRUE(runtime_.block_on(fetch_eol_devices(runtime_)));
    store(server_.base_url(), "second");
    ASSERT_TRUE(runtime_.block_on(fetch_eol_devices(runtime_)));

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "//api/eol");
    EXPECT_EQ(seen[0].authorization, "Bearer first");
    EXPECT_EQ(seen[1].path, "/api/eol");
    EXPECT_EQ(seen[1].authorization, "Bearer second");
}

TEST(ApiBodies, AreCompactJsonWithEscapedTexts) {
    EXPECT_EQ(account_name_body(""), R"({"accountName":""})");
    EXPECT_EQ(account_name_body("a\"b\\c/d\te\x01"), R"({"accountName":"a\"b\\c/d\te\u0001"})");
    // Not UTF-8: sent as U+FFFD rather than failing.
    EXPECT_EQ(account_name_body("x\xff"), "{\"accountName\":\"x\xef\xbf\xbd\"}");
    const std::int64_t extremes[] = {INT64_MIN, 0, INT64_MAX};
    EXPECT_EQ(shared_with_body(extremes),
              R"({"sharedWith":[-9223372036854775808,0,9223372036854775807]})");
}

}  // namespace
}  // namespace orvik::api
