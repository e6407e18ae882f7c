/*
 * Runs the "login callback" phase. It starts `options.self` as a login host waiting for a login,
 * floods its callback port with hostile and slow HTTP exchanges from many threads, then sends one
 * valid login and checks that exactly that was stored. run_login_host is the child's side.
 * run_login_storm reads the port from the child's stderr, deals weighted cases to threads, and
 * tallies each outcome against the case's expected set. It then checks the process exit, the
 * settings file and its permissions. The case sets come from hostile_requests and slow_requests.
 */
#include "reliability/login_storm.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "authentication/interactive_login.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "reliability/http_exchange.hpp"
#include "reliability/tally.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"

namespace orvik::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These stderr markers are written by run_login_host and searched for by run_login_storm, so both
// sides must spell them the same.
constexpr const char* kListening = "login-host: listening on port ";
// Ends the line that names the port, so that the port is read only once it is all there.
constexpr const char* kWaiting = ", waiting for the login";
constexpr const char* kStored = "login-host: login stored";
const std::string kOpened = "login-host: opened ";
// The token of the one login that must end up in the settings file.
constexpr const char* kFinalToken = "reliability-final-token";
constexpr std::size_t kKiB = 1024;

// `expected` holds every outcome text accepted for the case; `weight` is how many copies of it one
// round of deal adds.
struct HttpCase {
    std::string label;
    Exchange exchange;
    std::set<std::string> expected;
    int weight = 1;
};

const std::string kNoAnswer = "dropped without an answer";
const std::string kHeldOpen = "dropped held open";

// Uses the same 2xx split as run_exchange: 204 gives "served 204" and 403 gives "refused 403".
std::string status(int code) {
    return (code >= 200 && code < 300 ? "served " : "refused ") + std::to_string(code);
}

// `or_no_answer` also accepts a close without a reply, for requests the server may cut off before
// answering.
std::set<std::string> statuses(std::initializer_list<int> codes, bool or_no_answer = false) {
    std::set<std::string> set;
    for (const int code : codes) {
        set.insert(status(code));
    }
    if (or_no_answer) {
        set.insert(kNoAnswer);
    }
    return set;
}

// Values are inserted unescaped. A token written "a\\nb" in the source is the JSON escape \n,
// which decodes to a line feed.
std::string login_body(const std::string& host, const std::string& token) {
    return fmt::format(R"({{"host":"{}","token":"{}"}})", host, token);
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// plain sends and keeps the write side open; half_closed shuts it after sending, so a request that
// can never complete ends in an end of input rather than a wait.
Exchange plain(std::string bytes) {
    return Exchange{.bytes = std::move(bytes)};
}

Exchange half_closed(std::string bytes) {
    return Exchange{.bytes = std::move(bytes), .half_close = true};
}

// Every request here must be refused: none may store a login (a stored login would stop the
// callback and fail the run). A well-formed login body therefore only goes out together with a
// reason to refuse it that comes before the body is read. A request that names an Origin must name
// the server's, and only it; a Content-Type, if there is one, must be JSON, and only it.
std::vector<HttpCase> hostile_requests(const std::string& base_url, const std::string& origin) {
    std::vector<HttpCase> cases;
    // `login` is a well-formed login for the base URL and `no_token` one that lacks its token.
    // `from_server` holds the headers a legitimate page sends.
    const std::string login = login_body(base_url, "storm-token");
    const std::string no_token = R"({"host":"https://srv.example"})";
    const Headers from_server = {{"Origin", origin}, {"Content-Type", "application/json"}};
    const auto post = [](const Headers& headers, const std::string& body) {
        return request_text("POST", "/", headers, body);
    };
    const auto add = [&cases](std::string label, Exchange exchange, std::set<std::string> expected,
                              int weight = 1) {
        cases.push_back({std::move(label), std::move(exchange), std::move(expected), weight});
    };

    // Origins other than the server's.
    for (const auto& [label, other] : std::vector<std::pair<std::string, std::string>>{
             {"another origin", "http://evil.example"},
             {"an opaque origin", "null"},
             {"the server's host on another port", "http://127.0.0.1:1"},
             {"the server's origin over https", "https" + origin.substr(origin.find(':'))},
             {"the server's origin with a path", origin + "/"},
             {"the server's origin in upper case", "HTTP" + origin.substr(origin.find(':'))},
             {"an origin of 6 KiB", "http://" + std::string(6 * kKiB, 'o') + ".example"},
         }) {
        add("POST from " + label,
            plain(post({{"Origin", other}, {"Content-Type", "application/json"}}, login)),
            statuses({403}), 3);
    }
    // Which of two Origins cpp-httplib hands out is not said: both orders are refused.
    add("POST from two origins, a foreign one first",
        plain(post({{"Origin", "http://evil.example"}, {"Origin", origin}}, login)),
        statuses({403}));
    add("POST from two origins, the server's first",
        plain(post({{"Origin", origin}, {"Origin", "http://evil.example"}}, login)),
        statuses({403}));
    // The non-UTF-8 origin may also fail at parsing, hence 400.
    add("POST from an origin that is not UTF-8",
        plain(post({{"Origin", "http://\xff\xfe.example"}}, login)), statuses({403, 400}));

    // Methods other than POST.
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE", "TRACE"}) {
        // Each of these methods carries a valid login body but must be refused with 405 all the
        // same.
        add(std::string(method) + " from the server's origin",
            plain(request_text(method, "/", from_server, login)), statuses({405}), 2);
    }
    // `head` tells run_exchange not to skip a body after the 405.
    add("HEAD from the server's origin",
        Exchange{.bytes = request_text("HEAD", "/", from_server, ""), .head = true},
        statuses({405}));
    for (const auto& [label, method] : std::vector<std::pair<std::string, std::string>>{
             {"CONNECT", "CONNECT"},
             {"PROPFIND", "PROPFIND"},
             {"\"post\"", "post"},
             {"a method with a control character", "P\x01ST"},
         }) {
        // These may fail as unparsable (400) or as unknown methods (405), or be closed without an
        // answer.
        add(label + " from the server's origin",
            plain(request_text(method, "/", from_server, login)), statuses({405, 400}, true));
    }

    // Preflights.
    const auto preflight = [&](const Headers& headers) {
        // Preflights are OPTIONS requests without a body; only the request method and request
        // headers vary.
        return plain(request_text("OPTIONS", "/", headers, ""));
    };
    add("a preflight for PUT",
        preflight({{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}}), statuses({403}),
        2);
    add("a preflight for \"post\"",
        preflight({{"Origin", origin}, {"Access-Control-Request-Method", "post"}}),
        statuses({403}));
    add("a preflight without a method", preflight({{"Origin", origin}}), statuses({403}));
    add("a preflight for the header authorization",
        preflight({{"Origin", origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type, authorization"}}),
        statuses({403}), 2);
    add("a preflight for 300 headers",
        preflight({{"Origin", origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", repeat("x-custom-header,", 300)}}),
        statuses({403}));
    add("a preflight from another origin",
        preflight({{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}),
        statuses({403}));
    // With no Origin the OPTIONS is no preflight, so it gets 405 rather than 403.
    add("OPTIONS without an origin", preflight({}), statuses({405}));
    // The one answer that is not a refusal: it stores nothing.
    add("a preflight from the server's origin",
        preflight({{"Origin", origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "Content-Type"}}),
        statuses({200}));

    // Content types that are not JSON, or not one.
    for (const char* type :
         {"text/plain", "text/json", "application/x-www-form-urlencoded",
          "multipart/form-data; boundary=x", "application/jsonx", "json", "application/", "/json",
          "application/json+evil", "application / json"}) {
        // Each type differs from "application/json" by a little, so only an exact match may pass.
        add(fmt::format("POST with Content-Type \"{}\"", type),
            plain(post({{"Origin", origin}, {"Content-Type", type}}, login)), statuses({415}), 2);
    }
    // cpp-httplib refuses a header value with a control character itself.
    add("POST with Content-Type \"application/json<DEL>\"",
        plain(post({{"Origin", origin}, {"Content-Type", "application/json\x7f"}}, login)),
        statuses({415, 400}), 2);
    // Both fields are sent; the JSON one last must not win.
    add("POST with two Content-Types, JSON last",
        plain(post({{"Origin", origin},
                    {"Content-Type", "text/plain"},
                    {"Content-Type", "application/json"}},
                   login)),
        statuses({415}));

    // cpp-httplib drops a header whose value is empty, so an empty Content-Type reads as none
    // (the body is taken for JSON) and an empty Origin as none (not a cross-origin request);
    // the body lacks its token, so nothing is stored either way.
    add("POST with an empty Content-Type",
        plain(post({{"Origin", origin}, {"Content-Type", ""}}, no_token)), statuses({415, 400}));
    // no_token keeps either reading of the empty header harmless.
    add("POST with an empty Origin",
        plain(post({{"Origin", ""}, {"Content-Type", "application/json"}}, no_token)),
        statuses({403, 400}));

    // Bodies that are not a login.
    const auto deserialize = statuses({400});
    // Every body here must fail to decode (400), whatever the parser's limits on depth, size or
    // encoding.
    for (const auto& [label, body] : std::vector<std::pair<std::string, std::string>>{
             {"an empty body", ""},
             {"an unfinished object", "{"},
             {"an empty array", "[]"},
             {"null", "null"},
             {"no token", no_token},
             {"no host", R"({"token":"t"})"},
             {"a number for the host", R"({"host":1,"token":"t"})"},
             {"a repeated key", R"({"host":"a","host":"b","token":"t"})"},
             {"text after the object", login + "x"},
             {"two objects", login + login},
             {"a one-element array", R"(["https://srv.example"])"},
             {"50000 nested arrays", R"({"host":"h","x":)" + std::string(50000, '[')},
             {"10000 nested objects", repeat(R"({"a":)", 10000)},
             {"bytes that are not UTF-8", "{\"host\":\"\xff\xfe\"}"},
             {"a NUL byte", std::string("{\"host\":\"h\"\0}", 13)},
             {"a raw control character", "{\"host\":\"a\x01\"}"},
             {"a huge number", R"({"host":"h","n":1e999999999})"},
             {"a lone surrogate escape and no token", R"({"host":"\ud800"})"},
         }) {
        // The string for "a NUL byte" is built with an explicit length of 13 so the NUL and
        // closing brace are kept.
        add("POST with " + label, plain(post(from_server, body)), deserialize, 2);
    }
    // Well-formed logins the settings file cannot take: nothing is stored.
    add("POST with a line feed in the token",
        plain(post(from_server, login_body(base_url, "a\\nb"))), statuses({500}), 2);
    add("POST with a carriage return in the host",
        plain(post(from_server, login_body(base_url + "\\r[evil]", "t"))), statuses({500}));

    // Bodies above the limit.
    const std::string padded_70k = fmt::format(R"({{"pad":"{}","host":"{}","token":"t"}})",
                                               std::string(70 * kKiB, 'p'), base_url);
    // padded_70k is a complete login for the base URL with over 70 KiB of padding. It must be
    // refused by size, since decoding it would store a login.
    add("POST of 70 KiB", plain(post(from_server, padded_70k)), statuses({413}, true), 2);
    add("POST of 1 MiB",
        plain(post(from_server, fmt::format(R"({{"pad":"{}"}})", std::string(1024 * kKiB, 'p')))),
        statuses({413}, true));
    // Only the head and a short no_token body are sent, then the write side is shut.
    add("POST announcing 100 MB",
        half_closed(fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {}\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: 100000000\r\nConnection: close\r\n\r\n",
                                origin) +
                    no_token),
        // The body ends long before its announced length: a framing error to cpp-httplib 0.41.
        statuses({413, 400}, true));
    // Three padded bodies, over 210 KiB in all, are sent in 4096-byte chunks, so the size shows
    // only while chunks are read.
    add("POST of 200 KiB in chunks",
        plain(chunked_request_text(from_server, padded_70k + padded_70k + padded_70k, 4096)),
        statuses({413}, true));

    // Broken framing, in requests that could be a login until their body is read.
    const std::string head = fmt::format(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {}\r\nContent-Type: application/json\r\n",
        origin);
    // `head` lacks the blank line; each case appends its own framing fields and the end of the
    // head.
    add("a chunk size that is not hexadecimal",
        half_closed(head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + no_token + "\r\n0\r\n\r\n"),
        statuses({400}, true));
    add("a chunk size beyond 64 bits",
        half_closed(head + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n" +
                    no_token + "\r\n0\r\n\r\n"),
        statuses({400, 413}, true));
    add("chunks without the last one",
        half_closed(head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n"),
        statuses({400}, true));
    add("a chunked body without a token", plain(chunked_request_text(from_server, no_token, 3)),
        deserialize);
    add("a Content-Length beyond the body",
        half_closed(head + "Content-Length: 500\r\n\r\n" + no_token), statuses({400}, true));
    add("a Content-Length that is not a number",
        half_closed(head + "Content-Length: abc\r\n\r\n" + no_token), statuses({400, 413}, true));
    add("a negative Content-Length", half_closed(head + "Content-Length: -5\r\n\r\n" + no_token),
        statuses({400, 413}, true));
    add("two different Content-Lengths",
        half_closed(
            head + fmt::format("Content-Length: {}\r\nContent-Length: 3\r\n\r\n", no_token.size()) +
            no_token),
        statuses({400}, true));
    add("both Content-Length and chunks",
        half_closed(head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", no_token.size(), no_token)),
        statuses({400}, true));
    // Content-Length 10 takes only `{"host":"h` as the body. The rest of no_token would then be
    // read as a second request.
    add("a short Content-Length with a second request behind it",
        half_closed(head + "Content-Length: 10\r\n\r\n" + no_token), statuses({400}, true));

    // Not HTTP at all, or HTTP broken beyond repair.
    std::mt19937 random(4242);
    // The fixed seed makes the noise the same on every run; each byte is the low 8 bits of one
    // draw.
    std::string noise(1024, '\0');
    for (auto& byte : noise) {
        byte = static_cast<char>(random() & 0xffU);
    }
    add("1 KiB of random bytes", half_closed(noise), statuses({400}, true), 3);
    add("an empty request", half_closed("\r\n\r\n"), statuses({400}, true));
    add("the HTTP/2 preface", half_closed("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        statuses({400, 405, 505}, true));
    add("a TLS ClientHello",
        half_closed(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) +
                    std::string(64, '\x42')),
        statuses({400}, true));
    std::string future = request_text("POST", "/", from_server, no_token);
    // Only the version in the request line changes; the rest stays a valid request.
    future.replace(future.find("HTTP/1.1"), 8, "HTTP/9.9");
    add("HTTP/9.9", half_closed(future), statuses({400, 505}, true));
    add("a 100 KiB path",
        half_closed(request_text("POST", "/" + std::string(100 * kKiB, 'a'), from_server, login)),
        statuses({414, 400}, true));
    add("a 20 KiB header line",
        half_closed(request_text("POST", "/", {{"X-Long", std::string(20 * kKiB, 'h')}}, no_token)),
        statuses({400, 431}, true));
    {
        // 500 distinct short fields, so the count and not any single length is what is tested.
        Headers many;
        for (int i = 0; i < 500; ++i) {
            many.emplace_back(fmt::format("X-Header-{}", i), "value");
        }
        add("500 headers", half_closed(request_text("POST", "/", many, no_token)),
            statuses({400}, true));
    }
    // Every line ends in a bare LF, the blank line included.
    add("bare line feeds",
        half_closed(fmt::format("POST / HTTP/1.1\nHost: 127.0.0.1\nContent-Type: "
                                "application/json\nContent-Length: {}\n\n{}",
                                no_token.size(), no_token)),
        statuses({400}, true));
    add("a NUL byte in a header",
        half_closed(request_text("POST", "/", {{"X-Nul", std::string("a\0b", 3)}}, no_token)),
        statuses({400}, true));
    add("a header without a colon",
        half_closed(head + "Not a header\r\nContent-Length: 2\r\n\r\n{}"), statuses({400}, true));

    // Two refused requests on one connection, the first one keeping it open.
    std::string first = request_text("POST", "/", {{"Origin", "http://evil.example"}}, login);
    // Dropping "Connection: close" from the first request lets the server keep the connection for
    // the second: 403 for the foreign origin, then 405 for the GET.
    first.erase(first.find("Connection: close\r\n"), std::strlen("Connection: close\r\n"));
    add("two requests on one connection",
        half_closed(first + request_text("GET", "/", from_server, "")), statuses({403, 405}, true));
    return cases;
}

// Exchanges that take their time: they hold a connection open for `hold`, then give up.
std::vector<HttpCase> slow_requests(const std::string& origin, std::chrono::milliseconds hold) {
    // At 100 ms per byte, over 4000 bytes would take over 400 s, so `hold` ends each slow send.
    // Then "held open", a close by the server, or a 400 are all accepted.
    const auto slow = [hold](std::string bytes) {
        return Exchange{.bytes = std::move(bytes), .pace = 100ms, .hold = hold};
    };
    std::vector<HttpCase> cases;
    cases.push_back({"headers a byte at a time",
                     slow("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(4096, 'x')),
                     {kHeldOpen, kNoAnswer, status(400)},
                     2});
    cases.push_back({"a body a byte at a time",
                     slow(fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {}\r\n"
                                      "Content-Type: application/json\r\n"
                                      "Content-Length: 4096\r\n\r\n{}",
                                      origin, std::string(4096, ' '))),
                     {kHeldOpen, kNoAnswer, status(400)},
                     1});
    // Nothing is sent and nothing shut down, so the server must close the connection itself before
    // the deadline.
    cases.push_back({"a connection that sends nothing",
                     Exchange{.bytes = "", .half_close = false},
                     {kNoAnswer},
                     1});
    return cases;
}

// The cases by weight, repeated to at least `count` exchanges.
std::vector<const HttpCase*> deal(const std::vector<HttpCase>& cases, std::size_t count) {
    // Adds whole rounds until `count` is reached, so it can overshoot: weights summing to 10 with
    // count 25 give 30. No cases or count 0 give nothing. The pointers refer into `cases`, which
    // must outlive the result.
    std::vector<const HttpCase*> dealt;
    while (dealt.size() < count && !cases.empty()) {
        for (const auto& one : cases) {
            for (int i = 0; i < one.weight; ++i) {
                dealt.push_back(&one);
            }
        }
    }
    return dealt;
}

// The regular files under `directory`.
std::vector<std::string> files_under(const std::string& directory) {
    // An error, such as a missing directory, ends the listing quietly. Paths are relative, and
    // every entry that is not a directory is kept, so the final check can compare with
    // {"orvikrc"}.
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_directory()) {
            files.push_back(fs::relative(it->path(), directory).string());
        }
    }
    return files;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string result;
    for (const auto& text : texts) {
        result += (result.empty() ? "" : ", ") + text;
    }
    // "none" keeps an empty list readable in a check's detail.
    return result.empty() ? "none" : result;
}

}  // namespace

// The child's side. It runs the interactive login and exits 0 only once a login was stored. The
// opener opens nothing and only announces the URL on stderr, where the parent waits for it.
int run_login_host(const std::string& base_url) {
    log::init_from_env();
    Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 8});
    authentication::LoginOptions options;
    options.base_url = base_url;
    options.port = 0;
    options.opener = [](const std::string& url, std::stop_token) {
        std::cerr << kOpened << url << std::endl;
        return Result<void>{};
    };
    // The flush lets the parent see the whole port line at once; kWaiting marks its end.
    options.on_listening = [](int port) {
        std::cerr << fmt::format("{}{}{}\n", kListening, port, kWaiting) << std::flush;
    };
    auto result = runtime.block_on(authentication::interactive_login(runtime, std::move(options)));
    if (!result) {
        std::cerr << "login-host: " << result.error().debug() << std::endl;
        return 1;
    }
    std::cerr << kStored << std::endl;
    return 0;
}

bool run_login_storm(const LoginStormOptions& options) {
    const std::string phase = "login callback";
    // Every check name is prefixed with the phase.
    const auto check = [&](const std::string& name, bool passed, const std::string& detail) {
        return write_check(options.results, phase + ": " + name, passed, detail);
    };
    const auto origin = authentication::origin_of(options.base_url);
    // With no origin no case can be built, so the phase fails at once.
    if (!origin) {
        return check("the base URL has an origin", false, options.base_url);
    }
    const std::string settings = (fs::path(options.config_home) / "orvikrc").string();
    // Both the host and the reading of its settings below use this configuration home.
    ::setenv("XDG_CONFIG_HOME", options.config_home.c_str(), 1);

    testing::ChildProcess host(options.self, {"login-host", "--base-url", options.base_url},
                               {{"XDG_CONFIG_HOME", options.config_home}});
    // Waiting for kWaiting, not kListening, ensures every digit of the port has arrived.
    if (!host.wait_for_output(kWaiting, 60s)) {
        return check("the login host listens", false, host.stderr_text());
    }
    const auto& text = host.stderr_text();
    // atoi reads the digits after kListening and stops at the comma: "port 41234, waiting" gives
    // 41234.
    const int port = std::atoi(text.c_str() + text.find(kListening) + std::strlen(kListening));
    // The page is opened once the callback listens, by a task of its own: its line may follow
    // the port's, and arrive in pieces.
    const bool opened = host.wait_for_output(kOpened + options.base_url + "/desktop-login\n", 60s);

    // The trailing "\n" on the opened line keeps a partial URL from matching; `opened` is judged
    // only later.
    const auto hostile = hostile_requests(options.base_url, *origin);
    const auto slow = slow_requests(*origin, options.slow_hold);
    const auto dealt = deal(hostile, options.requests);
    const auto slow_dealt = deal(slow, options.slow_connections);
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline);

    Tally tally;
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> next_slow = 0;
    // Each thread takes the next index by atomic post-increment, so each dealt exchange runs once,
    // on one thread, and a thread stops once the index passes the end.
    const auto work = [&](const std::vector<const HttpCase*>& list, std::atomic<std::size_t>& at) {
        for (std::size_t i; (i = at++) < list.size();) {
            for (const auto& outcome : run_exchange(port, list[i]->exchange, deadline)) {
                tally.add(list[i]->label, outcome, list[i]->expected);
            }
        }
    };
    {
        // One thread per slow exchange keeps all slow connections open at once alongside the
        // hostile ones. The jthreads join at the end of this block, so every exchange has finished
        // before the checks below.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < slow_dealt.size(); ++t) {
            threads.emplace_back([&] { work(slow_dealt, next_slow); });
        }
        for (std::size_t t = 0; t < options.threads; ++t) {
            threads.emplace_back([&] { work(dealt, next); });
        }
    }

    // Nothing of that may have been stored, nor ended the login.
    const bool waiting = host.running();
    // Taken before the valid login, so any file here came from a hostile request.
    const auto stored_early = files_under(options.config_home);

    // The valid login from the server's origin.
    const std::string final_host = options.base_url;
    // The only request that should store anything; 204 is its one accepted answer.
    const auto answers = run_exchange(
        port,
        plain(request_text("POST", "/", {{"Origin", *origin}, {"Content-Type", "application/json"}},
                           login_body(final_host, kFinalToken))),
        deadline);
    for (const auto& outcome : answers) {
        tally.add("the valid login from the server's origin", outcome, {status(204)});
    }
    const int exit_status = host.wait_for_exit(60s);
    // Any exit status but 0 counts as a crash in the tally.
    tally.set_crashed(exit_status == 0 ? 0 : 1);

    std::cout << fmt::format("== {}\n{}  the login host's output:\n{}", phase, tally.breakdown(),
                             host.stderr_text());
    tally.write_row(options.results, phase);

    // load_config reads the settings through the XDG_CONFIG_HOME set above.
    const auto config = load_config();
    struct stat info{};
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0600; a failed stat counts as not private.
    const bool private_file =
        ::stat(settings.c_str(), &info) == 0 && (info.st_mode & 07777) == 0600;
    const auto stored_after = files_under(options.config_home);

    // `&=` does not short-circuit, so every check is still written after an earlier one fails.
    bool ok = tally.unexpected() == 0 && tally.lost() == 0;
    ok &= check("the login page was opened", opened, options.base_url + "/desktop-login");
    ok &= check("the callback kept waiting through the hostile requests", waiting,
                waiting ? "" : host.stderr_text());
    ok &= check("nothing stored before the valid login", stored_early.empty(),
                "files: " + joined(stored_early));
    ok &= check(
        "the login host ended after the valid login with status 0", exit_status == 0,
        exit_status == 0 ? "" : fmt::format("status {}: {}", exit_status, host.stderr_text()));
    // The token shows only as "as sent" when it matches; otherwise the stored value is shown.
    ok &= check("the settings file holds exactly the valid login",
                config.host == final_host && config.token == kFinalToken &&
                    stored_after == std::vector<std::string>{"orvikrc"},
                fmt::format("host {}, token {}, files: {}", config.host,
                            config.token == kFinalToken ? "as sent" : "'" + config.token + "'",
                            joined(stored_after)));
    ok &= check("the settings file is readable by its owner only", private_file, settings);
    return ok;
}

}  // namespace orvik::reliability
