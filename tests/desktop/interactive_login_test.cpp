// The browser login: the page it opens, the callback's answers, what it stores, how it ends.

#include "authentication/interactive_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "authentication/url_opener.hpp"
#include "config/settings.hpp"
#include "core/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/recorder.hpp"

namespace orvik::authentication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;
constexpr const char* kBase = "http://login.example:8080";
constexpr const char* kOrigin = "http://login.example:8080";
constexpr const char* kLogin = R"({"host":"https://srv.example","token":"secret-token"})";
const std::string kShutdownLine =
    "DEBUG httplib::server] shutdown signal received, starting graceful shutdown";

// ---------------------------------------------------------------------------------------------
// A raw HTTP/1.1 exchange, so every header (or its absence) is exactly what the case says.

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string request_text(const std::string& method, const std::string& path, const Headers& headers,
                         const std::string& body) {
    std::string text =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    if (method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// A body sent in chunks of 16 KiB.
std::string chunked_request_text(const std::string& path, const Headers& headers,
                                 const std::string& body) {
    std::string text = "POST " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Transfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    for (std::size_t at = 0; at < body.size(); at += 16384) {
        const auto chunk = body.substr(at, 16384);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        text += size + chunk + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::string to_lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A TCP socket, not yet connected; connect_local() connects it to 127.0.0.1:`port`.
UniqueFd tcp_socket() {
    return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool connect_local(const UniqueFd& socket, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Sends `text` to 127.0.0.1:`port` and reads the answer up to the server's close.
Answer send_raw(int port, const std::string& text) {
    const UniqueFd socket = tcp_socket();
    EXPECT_GE(socket.get(), 0);
    timeval timeout{20, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Answer answer;
    if (!connect_local(socket, port)) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return answer;
    }
    for (std::size_t sent = 0; sent < text.size();) {
        const auto n = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may answer (413) before it has read everything
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
        raw.append(buffer, static_cast<std::size_t>(n));
    }

    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) {
        ADD_FAILURE() << "no answer: " << raw;
        return answer;
    }
    answer.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < head_end) {
        const auto end = raw.find("\r\n", line);
        const auto colon = raw.find(':', line);
        answer.headers[to_lower(raw.substr(line, colon - line))] = raw.substr(
            raw.find_first_not_of(' ', colon + 1), end - raw.find_first_not_of(' ', colon + 1));
        line = end + 2;
    }
    answer.body = raw.substr(head_end + 4);
    return answer;
}

std::string header_of(const Answer& answer, const std::string& name) {
    const auto found = answer.headers.find(name);
    return found == answer.headers.end() ? "<none>" : found->second;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------

class BrowserLogin : public ::testing::Test {
protected:
    struct Login {
        std::future<Result<void>> done;
        std::promise<int> listening;
        int port = -1;
    };

    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-login-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(config_home());
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        ::unsetenv("ORVIK_SERVER");
        runtime_ = std::make_unique<Runtime>(Runtime::Options{.workers = 2, .blocking_threads = 4});
    }

    void TearDown() override {
        runtime_.reset();  // ends logins still waiting
        logins_.clear();
        fs::remove_all(root_);
    }

    fs::path config_home() const { return root_ / "config"; }
    fs::path settings_file() const { return config_home() / "orvikrc"; }

    // Options with the test's base URL, a recording opener and any free port.
    LoginOptions options() {
        LoginOptions result;
        result.base_url = kBase;
        result.port = 0;
        result.opener = [opened = opened_](const std::string& url, std::stop_token) {
            opened->add(url);
            return Result<void>{};
        };
        return result;
    }

    // Starts a login on a thread of its own; waits until it listens unless `expect_listening`
    // is false.
    Login& start(LoginOptions login_options, bool expect_listening = true) {
        auto& login = logins_.emplace_back();
        auto then = std::move(login_options.on_listening);
        login_options.on_listening = [&login, then](int port) {
            if (then) {
                then(port);
            }
            login.listening.set_value(port);
        };
        login.done = std::async(std::launch::async,
                                [rt = runtime_.get(), o = std::move(login_options)]() mutable {
                                    return rt->block_on(interactive_login(*rt, std::move(o)));
                                });
        if (expect_listening) {
            auto port = login.listening.get_future();
            if (port.wait_for(kDeadline) == std::future_status::ready) {
                login.port = port.get();
            } else {
                ADD_FAILURE() << "the login does not listen";
            }
        }
        return login;
    }

    static Result<void> finish(Login& login) {
        if (login.done.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the login did not end";
            return fail("test", "timeout");
        }
        return login.done.get();
    }

    static bool still_waiting(Login& login) {
        return login.done.wait_for(0s) == std::future_status::timeout;
    }

    static Answer post(const Login& login, const std::string& body = kLogin,
                       const Headers& headers = {{"Origin", kOrigin},
                                                 {"Content-Type", "application/json"}},
                       const std::string& path = "/") {
        return send_raw(login.port, request_text("POST", path, headers, body));
    }

    fs::path root_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<testing::Recorder<std::string>> opened_ =
        std::make_shared<testing::Recorder<std::string>>();
    std::deque<Login> logins_;
};

TEST_F(BrowserLogin, StoresThePostFromTheServerOriginAndEndsWithThePortFree) {
    const testing::LogCapture log("debug");
    const auto descriptors = open_descriptors();
    auto events = std::make_shared<testing::Recorder<std::string>>();
    auto login_options = options();
    login_options.opener = [events](const std::string& url, std::stop_token) {
        events->add("open " + url);
        return Result<void>{};
    };
    login_options.on_listening = [events](int) { events->add("listening"); };
    auto& login = start(std::move(login_options));
    ASSERT_TRUE(events->wait_for(2, kDeadline));

    const auto answer = post(login);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(header_of(answer, "access-control-allow-origin"), kOrigin);

    const auto result = finish(login);
    ASSERT_TRUE(result) << result.error().debug();
    // The callback listens before the browser is asked to open the page.
    EXPECT_EQ(events->all(), (std::vector<std::string>{
                                 "listening", "open http://login.example:8080/desktop-login"}));
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://srv.example", "secret-token"}));
    struct stat info{};
    ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the start of the stop is logged, never the token.
    EXPECT_EQ(log.lines(), std::vector<std::string>{kShutdownLine});
    // Every socket of the login is closed: a new login binds the same port.
    EXPECT_EQ(open_descriptors(), descriptors);
    auto again_options = options();
    again_options.port = static_cast<std::uint16_t>(login.port);
    auto& again = start(std::move(again_options));
    EXPECT_EQ(again.port, login.port);
    EXPECT_EQ(post(again).status, 204);
    EXPECT_TRUE(finish(again));
}

TEST_F(BrowserLogin, RefusedRequestsAreAnsweredAndChangeNothing) {
    const testing::LogCapture log("debug");
    auto& login = start(options());
    const std::string other = "https://evil.example";
    const std::string missing_token = R"({"host":"https://srv.example"})";
    const std::string big = R"({"host":")" + std::string(70000, 'h') + R"(","token":"t"})";
    const auto deserialize = [](const std::string& body) {
        return "Request body deserialize error: " +
               api::read_orvik_configuration(body).error().text();
    };
    const Headers json = {{"Content-Type", "application/json"}};
    const Headers from_server = {{"Origin", kOrigin}, {"Content-Type", "application/json"}};
    const std::string none = "<none>";
    const auto get_with_body = [](const Headers& headers, const std::string& body) {
        auto text = request_text("GET", "/", headers, "");
        text.insert(text.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
        return text + body;
    };
    const std::string kMultipart = "multipart/form-data; boundary=orvik";
    const std::string kForm = "--orvik\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\n" +
                              std::string(kLogin) + "\r\n--orvik--\r\n";

    struct Case {
        std::string what;
        std::string request;
        int status;
        std::string body;
        std::string allow_origin = "<none>";
        std::string allow_methods = "<none>";
        std::string allow_headers = "<none>";
    };
    const std::vector<Case> cases = {
        {"another origin",
         request_text("POST", "/", {{"Origin", other}, {"Content-Type", "application/json"}},
                      kLogin),
         403, "CORS request forbidden: origin not allowed"},
        {"the server host on another port",
         request_text("POST", "/", {{"Origin", "http://login.example"}}, kLogin), 403,
         "CORS request forbidden: origin not allowed"},
        {"an opaque origin", request_text("POST", "/", {{"Origin", "null"}}, kLogin), 403,
         "CORS request forbidden: origin not allowed"},
        {"a preflight from another origin",
         request_text("OPTIONS", "/",
                      {{"Origin", other},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type"}},
                      ""),
         403, "CORS request forbidden: origin not allowed"},
        {"a preflight for PUT",
         request_text("OPTIONS", "/",
                      {{"Origin", kOrigin}, {"Access-Control-Request-Method", "PUT"}}, ""),
         403, "CORS request forbidden: request-method not allowed"},
        {"a preflight without a method", request_text("OPTIONS", "/", {{"Origin", kOrigin}}, ""),
         403, "CORS request forbidden: request-method not allowed"},
        {"a preflight for another header",
         request_text("OPTIONS", "/",
                      {{"Origin", kOrigin},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type,x-requested-with"}},
                      ""),
         403, "CORS request forbidden: header not allowed"},
        {"the preflight of the login page",
         request_text("OPTIONS", "/any/path",
                      {{"Origin", kOrigin},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "Content-Type"}},
                      ""),
         200, "", kOrigin, "POST", "content-type"},
        {"OPTIONS without an origin", request_text("OPTIONS", "/", {}, ""), 405,
         "HTTP method not allowed"},
        {"GET", request_text("GET", "/", {}, ""), 405, "HTTP method not allowed"},
        {"GET from the server origin", request_text("GET", "/x", {{"Origin", kOrigin}}, ""), 405,
         "HTTP method not allowed", kOrigin},
        {"PUT with a login", request_text("PUT", "/", json, kLogin), 405,
         "HTTP method not allowed"},
        {"DELETE", request_text("DELETE", "/", {}, ""), 405, "HTTP method not allowed"},
        {"TRACE", request_text("TRACE", "/", {}, ""), 405, "HTTP method not allowed"},
        {"text/plain",
         request_text("POST", "/", {{"Content-Type", "text/plain;charset=UTF-8"}}, kLogin), 415,
         "The request's content-type is not supported"},
        {"a form",
         request_text("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, kLogin),
         415, "The request's content-type is not supported"},
        {"a look-alike subtype",
         request_text("POST", "/", {{"Content-Type", "application/jsonp"}}, kLogin), 415,
         "The request's content-type is not supported"},
        {"a bare +json subtype",
         request_text("POST", "/", {{"Content-Type", "application/+json"}}, kLogin), 415,
         "The request's content-type is not supported"},
        {"no subtype", request_text("POST", "/", {{"Content-Type", "json"}}, kLogin), 415,
         "The request's content-type is not supported"},
        {"a +json subtype",
         request_text("POST", "/", {{"Content-Type", "application/ld+json"}}, kLogin), 415,
         "The request's content-type is not supported"},
        {"a vendor +json subtype from the server origin",
         request_text("POST", "/",
                      {{"Origin", kOrigin}, {"Content-Type", "application/vnd.orvik.login+json"}},
                      kLogin),
         415, "The request's content-type is not supported", kOrigin},
        {"a multipart form", request_text("POST", "/", {{"Content-Type", kMultipart}}, kForm), 415,
         "The request's content-type is not supported"},
        {"a multipart form from the server origin",
         request_text("POST", "/", {{"Origin", kOrigin}, {"Content-Type", kMultipart}}, kForm), 415,
         "The request's content-type is not supported", kOrigin},
        {"a multipart form from another origin",
         request_text("POST", "/", {{"Origin", other}, {"Content-Type", kMultipart}}, kForm), 403,
         "CORS request forbidden: origin not allowed"},
        {"a multipart form without a boundary",
         request_text("POST", "/", {{"Content-Type", "multipart/form-data"}}, kForm), 415,
         "The request's content-type is not supported"},
        {"GET with a multipart form", get_with_body({{"Content-Type", kMultipart}}, kForm), 405,
         "HTTP method not allowed"},
        {"GET with a bad multipart form",
         get_with_body({{"Content-Type", "multipart/form-data"}}, kForm), 405,
         "HTTP method not allowed"},
        {"GET with a body above 64 KiB",
         get_with_body({{"Origin", kOrigin}, {"Content-Type", "application/json"}}, big), 405,
         "HTTP method not allowed", kOrigin},
        {"PUT with a multipart form",
         request_text("PUT", "/", {{"Content-Type", kMultipart}}, kForm), 405,
         "HTTP method not allowed"},
        {"a multipart form in chunks",
         chunked_request_text("/", {{"Content-Type", kMultipart}}, kForm), 415,
         "The request's content-type is not supported"},
        {"text/plain from the server origin",
         request_text("POST", "/", {{"Origin", kOrigin}, {"Content-Type", "text/plain"}}, kLogin),
         415, "The request's content-type is not supported", kOrigin},
        {"no token", request_text("POST", "/", from_server, missing_token), 400,
         deserialize(missing_token), kOrigin},
        {"an empty body", request_text("POST", "/", from_server, ""), 400, deserialize(""),
         kOrigin},
        {"no body at all",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nOrigin: " +
             std::string(kOrigin) + "\r\nContent-Type: application/json\r\n\r\n",
         400, deserialize(""), kOrigin},
        {"a login followed by more",
         request_text("POST", "/", from_server, std::string(kLogin) + " x"), 400,
         deserialize(std::string(kLogin) + " x"), kOrigin},
        {"a body above 64 KiB", request_text("POST", "/", from_server, big), 413, "", kOrigin},
        {"a body above 64 KiB in chunks from the server origin",
         chunked_request_text("/", from_server, big), 413, "", kOrigin},
        {"a login from the server origin with two content types, JSON last",
         request_text("POST", "/",
                      {{"Origin", kOrigin},
                       {"Content-Type", "text/plain"},
                       {"Content-Type", "application/json"}},
                      kLogin),
         415, "The request's content-type is not supported", kOrigin},
        // The body's size counts only once the request could be a login.
        {"a body above 64 KiB in chunks", chunked_request_text("/", json, big), 413, ""},
        {"a body above 64 KiB from another origin",
         request_text("POST", "/", {{"Origin", other}, {"Content-Type", "application/json"}}, big),
         403, "CORS request forbidden: origin not allowed"},
        {"PUT with a body above 64 KiB", request_text("PUT", "/", json, big), 405,
         "HTTP method not allowed"},
        {"text/plain above 64 KiB in chunks",
         chunked_request_text("/", {{"Content-Type", "text/plain"}}, big), 415,
         "The request's content-type is not supported"},
    };
    for (const auto& c : cases) {
        const auto answer = send_raw(login.port, c.request);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
        EXPECT_EQ(header_of(answer, "access-control-allow-origin"), c.allow_origin) << c.what;
        EXPECT_EQ(header_of(answer, "access-control-allow-methods"), c.allow_methods) << c.what;
        EXPECT_EQ(header_of(answer, "access-control-allow-headers"), c.allow_headers) << c.what;
        // No answer gives away what went wrong inside.
        for (const auto& [name, value] : answer.headers) {
            EXPECT_TRUE(name.find("exception") == std::string::npos) << c.what << ": " << name;
        }
    }
    // A compressed body counts with its size once inflated.
    httplib::Client compressing("127.0.0.1", login.port);
    compressing.set_compress(true);
    const auto inflated = compressing.Post("/", {{"Origin", kOrigin}}, big, "application/json");
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->status, 413);
    EXPECT_EQ(inflated->get_header_value("Access-Control-Allow-Origin"), kOrigin);
    // A form as a browser posts it, on a connection kept open, from any origin.
    httplib::Client form("127.0.0.1", login.port);
    form.set_keep_alive(true);
    const httplib::UploadFormDataItems items = {{"login", kLogin, "", ""}};
    for (const auto& [origin, status] : {std::pair<std::string, int>{kOrigin, 415}, {other, 403}}) {
        const auto answer = form.Post("/", {{"Origin", origin}}, items);
        ASSERT_TRUE(answer) << origin;
        EXPECT_EQ(answer->status, status) << origin;
        EXPECT_FALSE(answer->has_header("EXCEPTION_WHAT"))
            << answer->get_header_value("EXCEPTION_WHAT");
    }

    EXPECT_TRUE(still_waiting(login));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    EXPECT_EQ(post(login).status, 204);
    EXPECT_TRUE(finish(login));
}

// Two Origin headers: cpp-httplib keeps headers in an unordered map, so which one a lookup finds
// is not said. The first case is the request, byte for byte, that the reliability run's storm once
// saw stored (its login body carries the token only hostile requests send).
TEST_F(BrowserLogin, ARequestWithTwoOriginsIsRefusedWhicheverComesFirst) {
    auto& login = start(options());
    const std::string body = R"({"host":"http://login.example:8080","token":"storm-token"})";
    const auto twice = [&](const std::string& first, const std::string& second,
                           const std::string& type) {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + first + "\r\nOrigin: " + second +
               "\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string other = "http://evil.example";
    const std::string json = "Content-Type: application/json\r\n";
    for (const auto& request :
         {twice(other, kOrigin, ""), twice(kOrigin, other, ""), twice(other, kOrigin, json),
          twice(kOrigin, other, json), twice(kOrigin, kOrigin, json)}) {
        const auto answer = send_raw(login.port, request);
        EXPECT_EQ(answer.status, 403) << request;
        EXPECT_EQ(answer.body, "CORS request forbidden: origin not allowed") << request;
        EXPECT_EQ(header_of(answer, "access-control-allow-origin"), "<none>") << request;
    }
    EXPECT_TRUE(still_waiting(login));
    EXPECT_FALSE(fs::exists(settings_file()));

    EXPECT_EQ(post(login).status, 204);
    EXPECT_TRUE(finish(login));
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://srv.example", "secret-token"}));
}

TEST_F(BrowserLogin, StoresFromAnyPathWithAJsonOrNoContentType) {
    struct Case {
        std::string path;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"/", {{"Content-Type", "application/json"}}},
        {"/desktop/callback?code=1", {{"Content-Type", "application/json; charset=utf-8"}}},
        {"/a%0Ab", {{"Content-Type", "Application/JSON"}}},
        {"*", {{"Content-Type", "APPLICATION/Json ; charset=UTF-8"}}},
        {"/", {}},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        const std::string token = "token-" + std::to_string(round);
        auto& login = start(options());
        const auto answer =
            post(login, R"({"token":")" + token + R"(","host":"h"})", c.headers, c.path);
        EXPECT_EQ(answer.status, 204) << c.path;
        EXPECT_EQ(header_of(answer, "access-control-allow-origin"), "<none>") << c.path;
        EXPECT_TRUE(finish(login)) << c.path;
        EXPECT_EQ(load_config(), (OrvikConfiguration{"h", token})) << c.path;
    }
}

TEST_F(BrowserLogin, OpensTheServerFromTheEnvironmentAsGiven) {
    ::setenv("ORVIK_SERVER", "https://Srv.Example:443/", 1);
    auto login_options = options();
    login_options.base_url = server_base_url();
    auto& login = start(std::move(login_options));
    ASSERT_TRUE(opened_->wait_for(1, kDeadline));
    EXPECT_EQ(opened_->all(), std::vector<std::string>{"https://Srv.Example:443//desktop-login"});
    // Its origin as a browser writes it is the caller that is let in.
    const auto answer = post(
        login, kLogin, {{"Origin", "https://srv.example"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(header_of(answer, "access-control-allow-origin"), "https://srv.example");
    EXPECT_TRUE(finish(login));
}

TEST_F(BrowserLogin, ServerBaseUrlFallsBackOnlyForAnUnsetOrUnreadableVariable) {
    const std::string fallback = server_base_url();
    EXPECT_FALSE(fallback.empty());
    ::setenv("ORVIK_SERVER", "http://a.example/\xff", 1);
    EXPECT_EQ(server_base_url(), fallback);
    ::setenv("ORVIK_SERVER", "http://a.example/", 1);
    EXPECT_EQ(server_base_url(), "http://a.example/");
    ::setenv("ORVIK_SERVER", "", 1);
    EXPECT_EQ(server_base_url(), "");
}

TEST_F(BrowserLogin, OriginsAreWrittenAsBrowsersWriteThem) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://srv.example", "https://srv.example"},
        {"HTTPS://Srv.Example:443/base/", "https://srv.example"},
        {"http://srv.example:80", "http://srv.example"},
        {"http://srv.example:8443?x#y", "http://srv.example:8443"},
        {"https://user:pw@srv.example:0444/", "https://srv.example:444"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://srv.example:/", "https://srv.example"},
        {"ftp://srv.example", std::nullopt},
        {"srv.example", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://srv.example:99999", std::nullopt},
        {"https://srv.example:8x", std::nullopt},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(origin_of(url), origin) << url;
    }
}

TEST_F(BrowserLogin, AFailedStoreIsAnswered500AndTheLoginGoesOnWaiting) {
    const testing::LogCapture log("debug");
    auto& login = start(options());
    // Not even root can replace a directory with the settings file.
    fs::create_directories(settings_file() / "in-the-way");
    const auto failed = post(login);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_TRUE(still_waiting(login));

    fs::remove_all(settings_file());
    EXPECT_EQ(post(login).status, 204);
    EXPECT_TRUE(finish(login));
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://srv.example", "secret-token"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{kShutdownLine});
}

TEST_F(BrowserLogin, ABrowserThatCannotBeOpenedClosesTheCallback) {
    const testing::LogCapture log;
    auto login_options = options();
    login_options.opener = [](const std::string&, std::stop_token) -> Result<void> {
        return fail("url_opener", "no browser here");
    };
    auto listening = std::make_shared<testing::Recorder<int>>();
    login_options.on_listening = [listening](int port) { listening->add(port); };
    auto& login = start(std::move(login_options), false);
    const auto result = finish(login);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "no browser here");
    ASSERT_EQ(listening->all().size(), 1u);
    EXPECT_FALSE(connect_local(tcp_socket(), listening->all().front()));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR orvik_desktop::authentication] The login page "
                                       "could not be opened in a web browser: no browser here"});
}

// PATH for the length of a test.
class PathOverride {
public:
    explicit PathOverride(const std::string& path) {
        if (const char* old = std::getenv("PATH")) {
            old_ = old;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> old_;
};

TEST_F(BrowserLogin, AnOpenerThatRunsTheBrowserInTheForegroundSeesTheLoginThrough) {
    // xdg-open outside the big desktops runs the browser in the foreground: the page posts the
    // login while xdg-open still runs, and xdg-open ends only once the browser is closed. This
    // one ends after the answer, with either status: the login counts all the same.
    for (const int status : {0, 1}) {
        const auto bin = root_ / ("bin-" + std::to_string(status));
        fs::create_directories(bin);
        const auto port_file = root_ / "port";
        fs::remove(port_file);
        const auto ended = bin / "ended";
        ASSERT_EQ(::mkfifo(ended.c_str(), 0600), 0);
        const auto xdg_open = bin / "xdg-open";
        std::ofstream(xdg_open) << "#!/bin/bash\n"
                                   "printf '%s' \"$1\" > \"$0.url\"\n"
                                   "read -r port < '"
                                << port_file.string() << "' || exit 9\n"
                                << "exec 3<>\"/dev/tcp/127.0.0.1/$port\" || exit 9\n"
                                   "body='{\"host\":\"https://srv.example\",\"token\":\"page-"
                                << status << "\"}'\n"
                                << "printf 'POST /desktop-login HTTP/1.1\\r\\nHost: "
                                   "127.0.0.1\\r\\nOrigin: "
                                << kOrigin
                                << "\\r\\nContent-Type: application/json\\r\\nContent-Length: "
                                   "%s\\r\\nConnection: close\\r\\n\\r\\n%s' \"${#body}\" "
                                   "\"$body\" >&3\n"
                                   "IFS= read -r answer <&3 || exit 9\n"
                                   "while IFS= read -r _ <&3; do :; done\n"
                                   "printf '%s' \"$answer\" > \"$0.answer\"\n"
                                   "echo ended > '"
                                << ended.string() << "'\n"
                                << "exit " << status << "\n";
        fs::permissions(xdg_open, fs::perms::owner_all);
        const PathOverride path(bin.string());

        auto login_options = options();
        login_options.opener = open_url_in_browser;
        login_options.on_listening = [port_file](int port) {
            std::ofstream(port_file) << port << "\n";
        };
        auto& login = start(std::move(login_options), false);
        const auto result = finish(login);
        ASSERT_TRUE(result) << status << ": " << result.error().debug();
        EXPECT_EQ(load_config(),
                  (OrvikConfiguration{"https://srv.example", "page-" + std::to_string(status)}));
        {
            std::ifstream opener_ended(ended);  // opens once the opener writes
            std::string line;
            std::getline(opener_ended, line);
            EXPECT_EQ(line, "ended");
        }
        std::ifstream url(bin / "xdg-open.url");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(url), {}),
                  "http://login.example:8080/desktop-login");
        std::ifstream answer(bin / "xdg-open.answer");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answer), {}),
                  "HTTP/1.1 204 No Content\r");
    }
}

TEST_F(BrowserLogin, ASecondLoginOnTheSamePortFailsAndTheFirstGoesOn) {
    const testing::LogCapture log;
    auto& first = start(options());
    ASSERT_TRUE(opened_->wait_for(1, kDeadline));
    auto second_options = options();
    second_options.port = static_cast<std::uint16_t>(first.port);
    auto& second = start(std::move(second_options), false);
    const auto result = finish(second);
    ASSERT_FALSE(result);
    const std::string expected =
        "couldn't listen on 127.0.0.1:" + std::to_string(first.port) + ": Address already in use";
    EXPECT_EQ(result.error().text(), expected);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR orvik_desktop::authentication] The login callback could "
                               "not be bound: " +
                               expected});
    EXPECT_EQ(opened_->all().size(), 1u);  // the second login opened nothing

    EXPECT_EQ(post(first).status, 204);
    EXPECT_TRUE(finish(first));
}

TEST_F(BrowserLogin, AConnectionKeptOpenDoesNotHoldUpTheEnd) {
    auto& login = start(options());
    httplib::Client browser("127.0.0.1", login.port);
    browser.set_keep_alive(true);
    const httplib::Headers origin = {{"Origin", kOrigin}};
    const auto answer = browser.Post("/", origin, kLogin, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_TRUE(finish(login));  // while the client still holds its connection
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://srv.example", "secret-token"}));
}

TEST_F(BrowserLogin, RunTimeShutdownEndsAWaitingLogin) {
    auto& login = start(options());
    // A connection that has sent half a request ends at its read timeout at the latest.
    UniqueFd idle = tcp_socket();
    ASSERT_TRUE(connect_local(idle, login.port));
    const std::string half = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(idle.get(), half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));

    runtime_.reset();  // would hang here if the callback server kept serving
    EXPECT_EQ(login.done.wait_for(kDeadline), std::future_status::ready);
    idle.reset();
    EXPECT_FALSE(fs::exists(settings_file()));
}

// ---------------------------------------------------------------------------------------------

class UrlOpener : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("orvik-opener-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string script(const std::string& name, const std::string& body) const {
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

TEST_F(UrlOpener, TriesEachOpenerUntilOneSucceedsAndPassesTheUrlAsOneArgument) {
    const std::string missing = (dir_ / "missing").string();
    const auto failing = script("failing", "echo \"$@\" > \"$0.args\"\nexit 3");
    const auto recording =
        script("recording", "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.args\"");
    const std::string url = "https://srv.example/desktop-login?a=$(touch pwned)&b='x' \"y\";z";
    const std::vector<UrlOpenerCommand> openers = {
        {missing, {}}, {failing, {}}, {recording, {"open"}}, {failing, {}}};

    const auto result = open_url(url, openers);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(read("recording.args"), "open|" + url + "|");
    EXPECT_TRUE(fs::exists(dir_ / "failing.args"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(UrlOpener, NamesEveryFailureWhenNoneWorks) {
    const std::string missing = (dir_ / "missing").string();
    const auto failing = script("failing", "exit 3");
    const auto killed = script("killed", "kill -9 $$");
    const std::vector<UrlOpenerCommand> openers = {{missing, {}}, {failing, {}}, {killed, {}}};
    const auto result = open_url("https://srv.example/desktop-login", openers);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "couldn't open https://srv.example/desktop-login in a web browser: " + missing +
                  " could not be started: No such file or directory; " + failing +
                  " exited with status 3; " + killed + " was killed by signal 9");
}

TEST_F(UrlOpener, ErrorsHideThePasswordOfTheAddressTheOpenerGetsWhole) {
    const auto failing = script("failing", "printf '%s' \"$1\" > \"$0.args\"; exit 3");
    const std::vector<UrlOpenerCommand> openers = {{failing, {}}};
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"https://user:secret@srv.example/desktop-login", "https://***@srv.example/desktop-login"},
        {"http://user:se/cret@srv.example/desktop-login", "http://***@srv.example/desktop-login"},
    };
    for (const auto& c : cases) {
        const auto result = open_url(c.url, openers);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().text(), "couldn't open " + c.shown + " in a web browser: " +
                                             failing + " exited with status 3");
        EXPECT_EQ(read("failing.args"), c.url);
    }
    const auto not_a_url = open_url("1user:secret@srv.example", openers);
    ASSERT_FALSE(not_a_url);
    EXPECT_EQ(not_a_url.error().text(),
              "couldn't open ***@srv.example in a web browser: not a URL");
}

TEST_F(UrlOpener, RefusesWhatIsNotAUrlBeforeRunningAnything) {
    const auto recording = script("recording", "echo \"$@\" > \"$0.args\"");
    const std::vector<UrlOpenerCommand> openers = {{recording, {}}};
    for (const std::string text : {"", "--help", "/etc/passwd", "1http://x", "desktop-login"}) {
        const auto result = open_url(text, openers);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().text(), "couldn't open " + text + " in a web browser: not a URL");
    }
    EXPECT_FALSE(fs::exists(dir_ / "recording.args"));
}

TEST_F(UrlOpener, AStopRequestKillsAnOpenerThatDoesNotEnd) {
    const auto fifo = dir_ / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto hanging =
        script("hanging", "echo started > '" + fifo.string() + "'\nexec sleep 600");
    const auto recording = script("recording", "echo \"$@\" > \"$0.args\"");
    const std::vector<UrlOpenerCommand> openers = {{hanging, {}}, {recording, {}}};
    std::stop_source stop;
    auto opening = std::async(std::launch::async, [&] {
        return open_url("https://srv.example/desktop-login", openers, stop.get_token());
    });
    {
        std::ifstream started(fifo);  // opens once the opener writes
        std::string line;
        std::getline(started, line);
        EXPECT_EQ(line, "started");
    }
    stop.request_stop();
    ASSERT_EQ(opening.wait_for(kDeadline), std::future_status::ready);
    const auto result = opening.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "couldn't open https://srv.example/desktop-login in a web "
              "browser: " +
                  hanging + " was stopped");
    EXPECT_FALSE(fs::exists(dir_ / "recording.args"));  // the rest is not tried
}

}  // namespace
}  // namespace orvik::authentication
