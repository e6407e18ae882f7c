// Checks of orvik-server-standin: the desktop application's own readers accept every answer,
// changes of the codes are seen on reload, and the bearer token is checked.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "support/server_standin_process.hpp"

namespace {

using orvik::testing::ServerStandInProcess;
using namespace std::chrono_literals;

// This bounds only the wait for the startup line. The request timeouts in send are set separately.
constexpr auto kDeadline = 10s;
constexpr const char* kToken = "test-token";
// The LoginPagePostsToTheLoginPort test expects this number in the page's callback URL.
constexpr const char* kLoginPort = "47123";

// A status of -1 means no HTTP answer arrived, so it fails every status expectation.
struct Answer {
    int status = -1;
    std::string content_type;
    std::string body;
};

// A running stand-in and a client for it.
class StandIn {
public:
    // SERVER_STANDIN_PATH must be defined for this target at build time.
    explicit StandIn(const std::string& token)
        : server_(SERVER_STANDIN_PATH,
                  {"--print-port", "--token", token, "--login-port", kLoginPort}, kDeadline) {}

    [[nodiscard]] int port() const { return server_.port(); }
    [[nodiscard]] const std::string& stderr_text() const { return server_.stderr_text(); }

    // Sends a request with "Authorization: Bearer <token>" (none when `token` is empty) and, when
    // `body` is not empty, that body as application/json.
    Answer send(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = "") {
        // A new client is made for each request, so no connection state carries over between
        // requests.
        httplib::Client client("127.0.0.1", port());
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        httplib::Request request;
        request.method = method;
        request.path = path;
        // An empty token sends no Authorization header at all, which tests an absent header rather
        // than an empty bearer.
        if (!token.empty()) {
            request.headers.emplace("Authorization", "Bearer " + token);
        }
        // An empty body sends neither a body nor a Content-Type. The device upload test relies on
        // this for its empty-body case.
        if (!body.empty()) {
            request.headers.emplace("Content-Type", "application/json");
            request.body = body;
        }
        const auto result = client.send(request);
        if (!result) {
            return {};
        }
        return {result->status, result->get_header_value("Content-Type"), result->body};
    }

    // GET `path` with the right token; the body of a 200 JSON answer, else a failed expectation.
    std::string get_json(const std::string& path) {
        const Answer answer = send("GET", path, kToken);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.content_type, "application/json") << path;
        return answer.body;
    }

    // On a read failure this records a failed expectation and returns empty lists. Later
    // comparisons then fail instead of the test crashing.
    orvik::api::OneTimePasswords codes() {
        auto codes = orvik::api::read_one_time_passwords(get_json("/api/one-time-password"));
        EXPECT_TRUE(codes.has_value()) << codes.error().text();
        return codes.value_or(orvik::api::OneTimePasswords{});
    }

private:
    ServerStandInProcess server_;
};

class ServerStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        stand_in_ = std::make_unique<StandIn>(kToken);
        ASSERT_GT(stand_in_->port(), 0) << stand_in_->stderr_text();
    }

    std::unique_ptr<StandIn> stand_in_;
};

// The RFC 4648 base32 alphabet without "=" padding. An empty secret fails.
bool is_base32(const std::string& secret) {
    return !secret.empty() && std::ranges::all_of(secret, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    });
}

std::string code_path(std::int64_t id) {
    return "/api/one-time-password/" + std::to_string(id);
}

TEST_F(ServerStandInTest, EveryAnswerReadsWithTheDesktopsReaders) {
    const auto devices = orvik::api::read_devices(stand_in_->get_json("/api/my-orvik"));
    ASSERT_TRUE(devices.has_value()) << devices.error().text();
    for (const std::string type : {"computer", "phone"}) {
        EXPECT_TRUE(std::ranges::any_of(*devices, [&](const auto& d) { return d.type == type; }))
            << type;
    }

    const auto eol = orvik::api::read_eol_devices(stand_in_->get_json("/api/eol"));
    ASSERT_TRUE(eol.has_value()) << eol.error().text();
    // The end-of-support answer is read as pairs, searched by owner name for the user's key "me".
    const auto mine =
        std::ranges::find(*eol, std::string("me"), [](const auto& entry) { return entry.first; });
    ASSERT_NE(mine, eol->end());
    EXPECT_FALSE(mine->second.empty());
    // There must be at least one other owner besides "me".
    EXPECT_GT(eol->size(), 1U);

    const auto owners = orvik::api::read_owners(stand_in_->get_json("/api/owner/other"));
    ASSERT_TRUE(owners.has_value()) << owners.error().text();
    EXPECT_GE(owners->size(), 2U);

    const auto codes = stand_in_->codes();
    ASSERT_FALSE(codes.my_one_time_passwords.empty());
    ASSERT_FALSE(codes.shared_one_time_passwords.empty());
    bool one_shared = false;
    for (const auto& code : codes.my_one_time_passwords) {
        EXPECT_TRUE(is_base32(code.secret_key)) << code.secret_key;
        EXPECT_TRUE(code.can_edit);
        one_shared = one_shared || !code.shared_with.empty();
        // The share dialog maps e-mail addresses back through the list of other members.
        for (const auto& member : code.shared_with) {
            // This holds only because codes and the member list are built from the same member
            // records, so they compare equal field by field.
            EXPECT_NE(std::ranges::find(*owners, member), owners->end()) << member.name;
        }
    }
    EXPECT_TRUE(one_shared);
    for (const auto& code : codes.shared_one_time_passwords) {
        EXPECT_TRUE(is_base32(code.secret_key)) << code.secret_key;
        EXPECT_FALSE(code.can_edit);
    }
}

TEST_F(ServerStandInTest, RenameIsSeenOnReload) {
    const auto before = stand_in_->codes();
    ASSERT_GE(before.my_one_time_passwords.size(), 2U);
    // The second own code is renamed. Comparing against a copy of the whole earlier answer shows
    // that nothing else changed.
    const std::int64_t id = before.my_one_time_passwords[1].id;

    const Answer answer =
        stand_in_->send("PUT", code_path(id), kToken, R"({"accountName":"Jonas Küche"})");
    EXPECT_EQ(answer.status, 204);

    auto expected = before;
    expected.my_one_time_passwords[1].account_name = "Jonas Küche";
    EXPECT_EQ(stand_in_->codes(), expected);
}

TEST_F(ServerStandInTest, ShareAndDeleteAreSeenOnReload) {
    const auto owners = orvik::api::read_owners(stand_in_->get_json("/api/owner/other"));
    ASSERT_TRUE(owners.has_value() && owners->size() >= 2);
    const auto before = stand_in_->codes();
    ASSERT_FALSE(before.my_one_time_passwords.empty());
    const std::int64_t id = before.my_one_time_passwords[0].id;

    // In the order given, each member once.
    const std::string body = R"({"sharedWith":[)" + std::to_string((*owners)[1].id) + "," +
                             std::to_string((*owners)[0].id) + "," +
                             std::to_string((*owners)[1].id) + "]}";
    EXPECT_EQ(stand_in_->send("POST", code_path(id) + "/share", kToken, body).status, 204);
    auto expected = before;
    expected.my_one_time_passwords[0].shared_with = {(*owners)[1], (*owners)[0]};
    EXPECT_EQ(stand_in_->codes(), expected);

    // An empty array is a valid share that clears every member.
    EXPECT_EQ(
        stand_in_->send("POST", code_path(id) + "/share", kToken, R"({"sharedWith":[]})").status,
        204);
    EXPECT_TRUE(stand_in_->codes().my_one_time_passwords[0].shared_with.empty());

    EXPECT_EQ(stand_in_->send("DELETE", code_path(id), kToken).status, 204);
    // The comparison starts from before, so the share changes made earlier must leave no trace
    // once the code is deleted.
    expected = before;
    expected.my_one_time_passwords.erase(expected.my_one_time_passwords.begin());
    EXPECT_EQ(stand_in_->codes(), expected);
}

TEST_F(ServerStandInTest, RefusedChangesLeaveTheCodesAlone) {
    const auto before = stand_in_->codes();
    ASSERT_FALSE(before.my_one_time_passwords.empty());
    ASSERT_FALSE(before.shared_one_time_passwords.empty());
    const std::int64_t own = before.my_one_time_passwords.back().id;
    const std::int64_t foreign = before.shared_one_time_passwords.front().id;
    // The test assumes no code has this id.
    const std::int64_t unknown = 987654321;

    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        int status;
    };
    // The unknown-member case lists a valid id first. The final comparison shows that it was not
    // applied either. 9223372036854775808 is 2^63, one past the largest int64.
    const std::vector<Case> cases = {
        {"rename unknown", "PUT", code_path(unknown), R"({"accountName":"x"})", 404},
        {"rename shared with me", "PUT", code_path(foreign), R"({"accountName":"x"})", 403},
        {"rename without name", "PUT", code_path(own), R"({"name":"x"})", 400},
        {"rename not json", "PUT", code_path(own), "accountName=x", 400},
        {"delete unknown", "DELETE", code_path(unknown), "", 404},
        {"delete shared with me", "DELETE", code_path(foreign), "", 403},
        {"share with unknown member", "POST", code_path(own) + "/share",
         R"({"sharedWith":[2,424242]})", 400},
        {"share with a text", "POST", code_path(own) + "/share", R"({"sharedWith":["2"]})", 400},
        {"share id out of range", "POST", code_path(own) + "/share",
         R"({"sharedWith":[9223372036854775808]})", 400},
        {"share unknown", "POST", code_path(unknown) + "/share", R"({"sharedWith":[2]})", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stand_in_->send(c.method, c.path, kToken, c.body).status, c.status) << c.name;
    }
    // A single comparison after all cases proves that none of the refused requests changed
    // anything.
    EXPECT_EQ(stand_in_->codes(), before);
}

TEST_F(ServerStandInTest, RequestsWithoutTheTokenGet401) {
    const auto before = stand_in_->codes();
    ASSERT_FALSE(before.my_one_time_passwords.empty());
    const std::int64_t id = before.my_one_time_passwords[0].id;

    struct Route {
        std::string method;
        std::string path;
        std::string body;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/my-orvik", ""},
        {"GET", "/api/eol", ""},
        {"GET", "/api/one-time-password", ""},
        {"GET", "/api/owner/other", ""},
        {"GET", "/api/relay-vpn/device/5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d", ""},
        {"PUT", code_path(id), R"({"accountName":"x"})"},
        {"DELETE", code_path(id), ""},
        {"POST", code_path(id) + "/share", R"({"sharedWith":[]})"},
        {"POST", "/api/device/computer", R"({"id":"x"})"},
    };
    // Besides a wrong and an absent token, a longer and a shorter variant of the right token must
    // fail, so the check has to be an exact match and not a prefix test.
    for (const std::string token : {"wrong-token", "", "test-token2", "test-toke"}) {
        for (const auto& route : routes) {
            EXPECT_EQ(stand_in_->send(route.method, route.path, token, route.body).status, 401)
                << route.method << " " << route.path << " with \"" << token << "\"";
        }
    }
    // Refused writes must leave the codes unchanged.
    EXPECT_EQ(stand_in_->codes(), before);
}

TEST_F(ServerStandInTest, DeviceUploadWantsADeviceRecord) {
    EXPECT_EQ(stand_in_
                  ->send("POST", "/api/device/computer", kToken,
                         R"({"id":"5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d","model":"Unbekannt"})")
                  .status,
              204);
    // A JSON array and an empty body are both refused, so the upload needs a JSON object.
    EXPECT_EQ(stand_in_->send("POST", "/api/device/computer", kToken, R"([1,2])").status, 400);
    EXPECT_EQ(stand_in_->send("POST", "/api/device/computer", kToken, "").status, 400);
}

TEST_F(ServerStandInTest, IconsNeedNoToken) {
    for (const std::string path :
         {"/api/icons/github", "/static/img/default.svg", "/static/img/profile/anna.svg"}) {
        // The empty token sends no Authorization header, so these routes must answer without one.
        const Answer answer = stand_in_->send("GET", path, "");
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.content_type, "image/svg+xml") << path;
        EXPECT_TRUE(answer.body.starts_with("<svg ")) << path;
    }
}

TEST_F(ServerStandInTest, LoginPagePostsToTheLoginPort) {
    const Answer answer = stand_in_->send("GET", "/desktop-login", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    EXPECT_NE(answer.body.find(R"(const callbackUrl = "http://127.0.0.1:47123/";)"),
              std::string::npos);
    EXPECT_NE(answer.body.find(R"(const token = "test-token";)"), std::string::npos);
    // The page takes the host from its own origin instead of having it written in by the server.
    EXPECT_NE(answer.body.find("host: window.location.origin"), std::string::npos);
    EXPECT_NE(answer.body.find(R"("Content-Type": "application/json")"), std::string::npos);
}

TEST(ServerStandInPage, TokenCannotCloseTheScript) {
    StandIn stand_in(R"(a"</script><script>alert(1)</script>)");
    ASSERT_GT(stand_in.port(), 0) << stand_in.stderr_text();
    const Answer answer = stand_in.send("GET", "/desktop-login", "");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("alert(1)</script>"), std::string::npos);
    EXPECT_NE(answer.body.find(R"(const token = "a\"\u003c/script\u003e)"), std::string::npos);
}

}  // namespace
