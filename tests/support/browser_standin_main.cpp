// orvik-browser-standin: the user's web browser for the local sandbox, where there is none.
//
// The sandbox links it as `xdg-open` first on orvik-desktop's PATH. It does what a browser showing
// orvik-server-standin's login page does: it loads the page, reads the login callback's address
// and the token from the page's script, and posts {"host": <page origin>, "token": <token>} to the
// callback. The desktop waits for its URL opener to end before its callback listens, so the
// stand-in ends at once and posts from a detached process, trying again for a few seconds while
// the callback cannot be reached, as the page does.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// The string a line `const <name> = "<JSON string>";` of the page's script holds.
std::optional<std::string> script_constant(std::string_view page, std::string_view name) {
    const std::string start = "const " + std::string(name) + " = ";
    while (!page.empty()) {
        const auto line_end = std::min(page.find('\n'), page.size());
        std::string_view line = page.substr(0, line_end);
        page.remove_prefix(std::min(line_end + 1, page.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(start) || !line.ends_with(';')) {
            continue;
        }
        line.remove_prefix(start.size());
        line.remove_suffix(1);
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_string()) {
            return value.get<std::string>();
        }
    }
    return std::nullopt;
}

// Posts the login the way the page does and tells how it went.
int post_login(const std::string& callback_url, const HttpUrl& callback, const std::string& origin,
               const std::string& token) {
    httplib::Client client(callback.origin);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Headers headers{{"Origin", origin}};
    const std::string body = nlohmann::json{{"host", origin}, {"token", token}}.dump();

    httplib::Result result = client.Post(callback.path, headers, body, "application/json");
    for (int attempt = 1; attempt < kLoginAttempts && !result; ++attempt) {
        std::this_thread::sleep_for(kBetweenAttempts);
        result = client.Post(callback.path, headers, body, "application/json");
    }
    if (!result) {
        say(callback_url + " could not be reached");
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
    say("logged in at " + callback_url);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto page_url = argc == 2 ? parse_http_url(argv[1]) : std::nullopt;
    if (!page_url) {
        say(kUsage);
        return 2;
    }
    const std::string url = argv[1];

    httplib::Client client(page_url->origin);
    if (!client.is_valid()) {
        say(kUsage);
        return 2;
    }
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    const auto page = client.Get(page_url->path);
    if (!page) {
        say("could not load " + url + " (" + httplib::to_string(page.error()) + " error)");
        return 1;
    }
    if (page->status != 200) {
        say(url + " answered HTTP " + std::to_string(page->status));
        return 1;
    }
    const auto callback_url = script_constant(page->body, "callbackUrl");
    const auto token = script_constant(page->body, "token");
    if (!callback_url || !token) {
        say(url + " is not a login page: it has no callbackUrl and token");
        return 1;
    }
    const auto callback = parse_http_url(*callback_url);
    if (!callback) {
        say("the login page's callback " + *callback_url + " is not an http:// URL");
        return 1;
    }
    say("opened " + url);

    // The desktop listens for the login only once this process has ended.
    const pid_t child = ::fork();
    if (child < 0) {
        say("could not detach the login: fork failed");
        return 1;
    }
    if (child > 0) {
        return 0;
    }
    ::setsid();
    return post_login(*callback_url, *callback, page_url->origin, *token);
}
