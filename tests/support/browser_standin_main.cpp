// orvik-browser-standin: the user's web browser for the local sandbox, where there is none.
//
// The sandbox links it as `xdg-open` first on orvik-desktop's PATH. It does what a browser showing
// orvik-server-standin's login page does: it loads the page, reads the login callback's address
// and the token from the page's script, and posts {"host": <page origin>, "token": <token>} to the
// callback. Like xdg-open on the big desktops, the stand-in ends as soon as the page is loaded;
// it posts from a detached process, trying again for a few seconds while the callback cannot be
// reached, as the page does.
//
// The detached process is made first and does all the HTTP work: cpp-httplib resolves names
// through glibc's getaddrinfo_a, whose helper thread a forked process does not get, so a process
// that forks after using a client cannot connect anywhere in the child.

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/unique_fd.hpp"
#include "support/page_script.hpp"

namespace {

constexpr std::string_view kPrefix = "orvik-browser-standin: ";
constexpr std::string_view kUsage = "usage: orvik-browser-standin http://HOST[:PORT]/PATH";
constexpr int kLoginAttempts = 5;
constexpr auto kBetweenAttempts = std::chrono::seconds(1);

void say(std::string_view text) {
    std::cerr << kPrefix << text << std::endl;
}

// An http:// URL cut into the parts the client wants.
struct HttpUrl {
    std::string origin;  // "http://host[:port]"
    std::string path;    // "/..." with the query, without the fragment
};

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) {
        return std::nullopt;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path(rest.substr(authority_end, rest.find('#') - authority_end));
    if (!path.starts_with('/')) {
        path.insert(0, "/");
    }
    return HttpUrl{std::string(kScheme) + std::string(authority), std::move(path)};
}

// What the login page tells the browser.
struct LoginPage {
    std::string page_origin;
    std::string callback_url;
    HttpUrl callback;
    std::string token;
};

// Posts the login the way the page does and tells how it went.
int post_login(const LoginPage& page) {
    httplib::Client client(page.callback.origin);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Headers headers{{"Origin", page.page_origin}};
    const std::string body =
        nlohmann::json{{"host", page.page_origin}, {"token", page.token}}.dump();

    httplib::Result result = client.Post(page.callback.path, headers, body, "application/json");
    for (int attempt = 1; attempt < kLoginAttempts && !result; ++attempt) {
        std::this_thread::sleep_for(kBetweenAttempts);
        result = client.Post(page.callback.path, headers, body, "application/json");
    }
    if (!result) {
        say(page.callback_url + " could not be reached");
        return 1;
    }
    if (result->status != 204) {
        std::string text =
            "the application refused the login (HTTP " + std::to_string(result->status) + ")";
        std::string_view answer = result->body;
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
            answer.remove_suffix(1);
        }
        if (!answer.empty()) {
            text += ": " + std::string(answer);
        }
        say(text);
        return 1;
    }
    say("logged in at " + page.callback_url);
    return 0;
}

// Loads the login page at `url` and reads it; the exit status after saying why it failed.
std::expected<LoginPage, int> load_login_page(const std::string& url, const HttpUrl& page_url) {
    httplib::Client client(page_url.origin);
    if (!client.is_valid()) {
        say(kUsage);
        return std::unexpected(2);
    }
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    const auto page = client.Get(page_url.path);
    if (!page) {
        say("could not load " + url + " (" + httplib::to_string(page.error()) + " error)");
        return std::unexpected(1);
    }
    if (page->status != 200) {
        say(url + " answered HTTP " + std::to_string(page->status));
        return std::unexpected(1);
    }
    auto callback_url = orvik::testing::script_constant(page->body, "callbackUrl");
    auto token = orvik::testing::script_constant(page->body, "token");
    if (!callback_url || !token) {
        say(url + " is not a login page: it has no callbackUrl and token");
        return std::unexpected(1);
    }
    auto callback = parse_http_url(*callback_url);
    if (!callback) {
        say("the login page's callback " + *callback_url + " is not an http:// URL");
        return std::unexpected(1);
    }
    say("opened " + url);
    return LoginPage{page_url.origin, std::move(*callback_url), std::move(*callback),
                     std::move(*token)};
}

// Waits for the detached process to report how loading the page went; its exit status.
int wait_for_report(const orvik::UniqueFd& report) {
    unsigned char status = 1;
    ssize_t read = 0;
    do {
        read = ::read(report.get(), &status, 1);
    } while (read < 0 && errno == EINTR);
    return read == 1 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto page_url = argc == 2 ? parse_http_url(argv[1]) : std::nullopt;
    if (!page_url) {
        say(kUsage);
        return 2;
    }
    const std::string url = argv[1];

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        say("could not detach the login: pipe failed");
        return 1;
    }
    orvik::UniqueFd read_end(ends[0]);
    orvik::UniqueFd write_end(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        say("could not detach the login: fork failed");
        return 1;
    }
    if (child > 0) {
        write_end.reset();  // so that the read ends if the detached process dies
        return wait_for_report(read_end);
    }
    read_end.reset();
    ::setsid();
    const auto page = load_login_page(url, *page_url);
    const unsigned char status = page ? 0 : static_cast<unsigned char>(page.error());
    [[maybe_unused]] const auto written = ::write(write_end.get(), &status, 1);
    write_end.reset();
    if (!page) {
        return status;
    }
    return post_login(*page);
}
