#include "authentication/interactive_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/records.hpp"
#include "config/settings.hpp"
#include "core/ascii.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#ifndef ORVIK_DEFAULT_SERVER
#error "ORVIK_DEFAULT_SERVER must name the default server base URL"
#endif

namespace orvik::authentication {
namespace {

constexpr std::string_view kTarget = "orvik_desktop::authentication";
// The callback server's own diagnostics.
constexpr std::string_view kServerTarget = "httplib::server";

constexpr const char* kAnyPath = "[\\s\\S]*";
// No login body comes near this; a page cannot make the callback hold more.
constexpr std::size_t kMaxBody = 64 * 1024;
// An idle connection is closed after this, so the stop after a login is not held up long by a
// browser's spare connection.
constexpr time_t kKeepAliveSeconds = 1;

constexpr const char* kCorsForbidden = "CORS request forbidden: ";
constexpr const char* kTextType = "text/plain; charset=utf-8";

std::string error_text(int error) {
    return std::strerror(error);
}

bool is_token(std::string_view text) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

// "application/json", parameters ignored.
bool is_json_media_type(std::string_view value) {
    const auto essence = trim_ascii(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const auto type = essence.substr(0, slash);
    const auto subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || ascii_lower(type) != "application") {
        return false;
    }
    return ascii_lower(subtype) == "json";
}

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

// A header that a request carries at most once. When it comes more than once, which of its
// values cpp-httplib hands out is not said (its header map is unordered), so the request is
// refused as a whole.
enum class Fields { none, one, several };
Fields fields(const httplib::Request& request, const char* name) {
    const auto count = request.get_header_value_count(name);
    return count == 0 ? Fields::none : count == 1 ? Fields::one : Fields::several;
}

CallbackReply text_reply(int status, std::string body) {
    return {status, std::move(body), {}};
}

CallbackReply forbidden(const char* reason) {
    return text_reply(403, kCorsForbidden + std::string(reason));
}

// A request's body as the route sees it.
enum class Body { read, too_large, unreadable };
struct RequestBody {
    Body state = Body::read;
    std::string text;
};

// Reads the body when the route asks for it. The route reads it only once the request could be
// a login: cpp-httplib answers 413 to every request whose body was read past the limit, and the
// route's other answers stand whatever the body's size and form.
using BodyReader = std::function<RequestBody()>;

// cpp-httplib's server with a listening socket of our own: bound without the SO_REUSEPORT that
// cpp-httplib's own binding sets (so a second login cannot share the port), stoppable at any
// time (also before its accept loop has started), and an accept loop that survives an accept
// error after a pause.
class CallbackServer : public httplib::Server {
public:
    CallbackServer(std::optional<std::string> allowed_origin, LoginSender sender)
        : allowed_origin_(std::move(allowed_origin)), sender_(std::move(sender)) {
        set_payload_max_length(kMaxBody);
        set_keep_alive_timeout(kKeepAliveSeconds);

        // Every request is answered here, before cpp-httplib has touched its body, unless it
        // could be a login: the method, the origin and the content type decide first. The
        // library would otherwise read the body of any method ahead of a plain handler and
        // answer a body that is too large or a form it cannot parse itself, without the
        // cross-origin headers.
        set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                const auto reply = route(request, nullptr);
                if (!reply) {
                    return HandlerResponse::Unhandled;
                }
                write(*reply, response);
                return HandlerResponse::Handled;
            });
        // A possible login: with a content reader the route also answers a body that is too
        // large or cannot be read, so the answer carries its cross-origin headers.
        Post(kAnyPath, [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& content) {
            const BodyReader read = [&] { return read_body(content, response); };
            const auto reply = route(request, &read);
            write(reply.value_or(text_reply(400, "")), response);
        });
        // Whatever a handler throws ends in an empty 500: the library's own answer would carry
        // the exception's text.
        set_exception_handler(
            [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
                response.status = 500;
                response.headers.clear();
                response.body.clear();
            });
    }

    ~CallbackServer() override { close_listener(); }

    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    // Binds and listens on `address` (IPv4) and `port`; returns the bound port.
    Result<int> bind(const std::string& address, std::uint16_t port) {
        const std::string where = fmt::format("{}:{}", address, port);
        sockaddr_in socket_address{};
        socket_address.sin_family = AF_INET;
        socket_address.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr) != 1) {
            return fail("authentication",
                        fmt::format("couldn't listen on {}: not an IPv4 address", where));
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return fail("authentication",
                        fmt::format("couldn't listen on {}: {}", where, error_text(errno)));
        }
        std::lock_guard lock(mutex_);
        listener_.reset(fd);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr* generic = reinterpret_cast<sockaddr*>(&socket_address);
        socklen_t length = sizeof socket_address;
        if (::bind(fd, generic, length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
            ::getsockname(fd, generic, &length) != 0) {
            const int error = errno;
            listener_.reset();
            return fail("authentication",
                        fmt::format("couldn't listen on {}: {}", where, error_text(error)));
        }
        return static_cast<int>(ntohs(socket_address.sin_port));
    }

    // Serves connections until stop() or `stop` is requested, then waits for every connection
    // to finish its exchange and close, and closes the listening socket.
    void serve(std::stop_token stop) {
        const std::stop_callback on_stop(std::move(stop), [this] { this->stop(); });
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    break;
                }
                // cpp-httplib closes its descriptor when an accept fails, so it gets a copy.
                const int copy = ::fcntl(listener_.get(), F_DUPFD_CLOEXEC, 0);
                svr_sock_ = copy;
                if (copy < 0) {
                    accept_errno_ = errno;
                }
            }
            // The accept loop ends with false only after an accept error, having closed its
            // descriptor; when stop() takes the descriptor away first, it is left open.
            bool closed_by_library = false;
            if (svr_sock_ >= 0) {
                errno = 0;
                closed_by_library = !listen_after_bind();
                accept_errno_ = errno;
            }
            std::unique_lock lock(mutex_);
            if (taken_ >= 0) {
                if (!closed_by_library) {
                    ::close(taken_);
                }
                taken_ = -1;
            }
            svr_sock_ = INVALID_SOCKET;
            if (stopping_) {
                break;
            }
            log::error(kServerTarget, "accept error: {}",
                       accept_errno_ != 0 ? error_text(accept_errno_) : "unknown error");
            stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); });
        }
        close_listener();
    }

    // Stops accepting: connections finish their current exchange and close; serve() returns
    // once they are all gone. Safe from any thread, any number of times.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            // Connections that see no listening socket end after their current exchange.
            taken_ = svr_sock_.exchange(INVALID_SOCKET);
            if (listener_.get() >= 0) {
                ::shutdown(listener_.get(), SHUT_RDWR);  // wakes a waiting accept
            }
        }
        stopped_.notify_all();
    }

    // Whether a login has been stored; final once serve() has returned.
    bool login_stored() const { return login_stored_.load(); }

private:
    void close_listener() {
        std::lock_guard lock(mutex_);
        listener_.reset();
    }

    // Reads the whole body. cpp-httplib stops any body at the payload limit, also one sent in
    // chunks or compressed (counted as it is inflated), and sets 413 then.
    static RequestBody read_body(const httplib::ContentReader& content,
                                 const httplib::Response& response) {
        RequestBody body;
        const bool read = content([&body](const char* data, std::size_t size) {
            body.text.append(data, size);
            return true;
        });
        if (!read) {
            body.state = response.status == 413 ? Body::too_large : Body::unreadable;
            body.text.clear();
        }
        return body;
    }

    // The cross-origin policy around the login route. Without `read`, a request that could be a
    // login gets no answer: its body decides.
    std::optional<CallbackReply> route(const httplib::Request& request, const BodyReader* read) {
        const auto origins = fields(request, "Origin");
        if (origins == Fields::none) {
            return login_route(request, read);
        }
        const auto origin = header(request, "Origin");
        if (origins == Fields::several || !allowed_origin_ || *origin != *allowed_origin_) {
            return forbidden("origin not allowed");
        }
        if (request.method == "OPTIONS") {
            const auto method = header(request, "Access-Control-Request-Method");
            if (!method || *method != "POST") {
                return forbidden("request-method not allowed");
            }
            if (const auto names = header(request, "Access-Control-Request-Headers")) {
                std::string_view rest = *names;
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    const auto name = trim_ascii(rest.substr(0, comma));
                    if (!name.empty() && !equals_ignoring_case(name, "content-type")) {
                        return forbidden("header not allowed");
                    }
                    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
                }
            }
            return CallbackReply{200,
                                 "",
                                 {{"Access-Control-Allow-Origin", *origin},
                                  {"Access-Control-Allow-Methods", "POST"},
                                  {"Access-Control-Allow-Headers", "content-type"}}};
        }
        auto reply = login_route(request, read);
        if (reply) {
            reply->headers.emplace_back("Access-Control-Allow-Origin", *origin);
        }
        return reply;
    }

    // POST only, a JSON body (a request without a content type is read as JSON), then the login
    // itself.
    std::optional<CallbackReply> login_route(const httplib::Request& request,
                                             const BodyReader* read) {
        if (request.method != "POST") {
            return text_reply(405, "HTTP method not allowed");
        }
        if (const auto types = fields(request, "Content-Type");
            types == Fields::several ||
            (types == Fields::one &&
             !is_json_media_type(request.get_header_value("Content-Type")))) {
            return text_reply(415, "The request's content-type is not supported");
        }
        if (read == nullptr) {
            return std::nullopt;
        }
        const auto body = (*read)();
        if (body.state == Body::too_large) {
            return text_reply(413, "");
        }
        if (body.state == Body::unreadable) {
            return text_reply(400, "");
        }
        auto config = api::read_orvik_configuration(body.text);
        if (!config) {
            return text_reply(400, "Request body deserialize error: " + config.error().text());
        }
        auto reply = handle_login_callback(std::move(*config), sender_);
        if (reply.status == 204) {
            login_stored_ = true;
        }
        return reply;
    }

    static void write(const CallbackReply& reply, httplib::Response& response) {
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            response.set_header(name, value);
        }
        if (!reply.body.empty()) {
            response.set_content(reply.body, kTextType);
        }
    }

    const std::optional<std::string> allowed_origin_;
    const LoginSender sender_;

    std::mutex mutex_;
    std::condition_variable stopped_;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> login_stored_ = false;
    UniqueFd listener_;
    int taken_ = -1;
    int accept_errno_ = 0;
};

// Why the login page could not be opened, once all openers have failed.
class OpenFailure {
public:
    void set(Error error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    std::optional<Error> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Error> error_;
};

// Opens the login page while the callback is already listening: an opener may keep running
// for as long as the browser it started (xdg-open does so outside the big desktops), and the
// page posts to the callback meanwhile. When no opener succeeds, the callback is stopped. The
// task owns what it uses, as it may outlive the login.
asio::awaitable<void> open_login_page(Runtime& runtime, UrlOpener opener, std::string page,
                                      std::weak_ptr<CallbackServer> server,
                                      std::shared_ptr<OpenFailure> failure) {
    auto open = [opener = std::move(opener), page = std::move(page), stop = runtime.stop_token()] {
        return opener(page, stop);
    };
    auto opened = co_await runtime.blocking(std::move(open));
    if (opened) {
        co_return;
    }
    failure->set(std::move(opened.error()));
    if (const auto alive = server.lock()) {
        alive->stop();
    }
}

// Stops the callback server once the first login has been stored.
asio::awaitable<void> stop_after_login(LoginReceiver receiver, std::weak_ptr<CallbackServer> server,
                                       std::stop_token stop) {
    const bool stored = co_await login_shutdown_signal(std::move(receiver), std::move(stop));
    if (!stored) {
        co_return;
    }
    log::debug(kServerTarget, "shutdown signal received, starting graceful shutdown");
    if (const auto alive = server.lock()) {
        alive->stop();
    }
}

}  // namespace

std::string server_base_url() {
    if (const char* value = std::getenv("ORVIK_SERVER"); value != nullptr && is_valid_utf8(value)) {
        return value;
    }
    return ORVIK_DEFAULT_SERVER;
}

std::optional<std::string> origin_of(std::string_view base_url) {
    const auto separator = base_url.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string scheme = ascii_lower(base_url.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    auto authority = base_url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return std::nullopt;
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    std::string origin = scheme + "://" + ascii_lower(host);
    if (port.empty()) {
        return origin;
    }
    unsigned long number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > 65535) {
            return std::nullopt;
        }
    }
    const unsigned long default_port = scheme == "http" ? 80 : 443;
    if (number != default_port) {
        origin += fmt::format(":{}", number);
    }
    return origin;
}

std::pair<LoginSender, LoginReceiver> make_login_channel() {
    auto wakeup = std::make_shared<Wakeup>();
    auto [sender, receiver] = make_channel<LoginStored>(1, wakeup);
    return {std::move(sender), LoginReceiver{std::move(receiver), std::move(wakeup)}};
}

CallbackReply handle_login_callback(OrvikConfiguration config, LoginSender sender) {
    if (!save_config(std::move(config))) {
        return {500, "", {}};
    }
    // A closed channel means a login was stored before and the server is stopping.
    sender.send(LoginStored{});
    return {204, "", {}};
}

asio::awaitable<bool> login_shutdown_signal(LoginReceiver receiver, std::stop_token stop) {
    for (;;) {
        if (receiver.channel.try_receive()) {
            co_return true;
        }
        if (receiver.channel.closed() || stop.stop_requested()) {
            co_return false;
        }
        co_await receiver.wakeup->wait(stop);
    }
}

asio::awaitable<Result<void>> interactive_login(Runtime& runtime, LoginOptions options) {
    auto [sender, receiver] = make_login_channel();
    auto server = std::make_shared<CallbackServer>(origin_of(options.base_url), std::move(sender));
    if (!options.opener) {
        options.opener = open_url_in_browser;
    }

    // The callback listens before the browser is started, so the page can post at once.
    auto port = server->bind(options.address, options.port);
    if (!port) {
        log::error(kTarget, "The login callback could not be bound: {}", port.error());
        co_return fail(Error("authentication", std::move(port.error())));
    }
    if (options.on_listening) {
        options.on_listening(*port);
    }

    auto open_failure = std::make_shared<OpenFailure>();
    runtime.spawn(open_login_page(runtime, std::move(options.opener),
                                  options.base_url + "/desktop-login", server, open_failure));
    runtime.spawn(stop_after_login(std::move(receiver), server, runtime.stop_token()));
    auto serve = [raw = server.get(), stop = runtime.stop_token()] { raw->serve(stop); };
    co_await runtime.blocking(std::move(serve));
    const bool stored = server->login_stored();
    server.reset();
    if (runtime.stop_token().stop_requested()) {
        co_return fail("authentication", "login cancelled");
    }
    // A login stored before the last opener gave up counts.
    if (!stored) {
        if (auto failure = open_failure->get()) {
            log::error(kTarget, "The login page could not be opened in a web browser: {}",
                       *failure);
            co_return fail(Error("authentication", std::move(*failure)));
        }
    }
    co_return Result<void>{};
}

}  // namespace orvik::authentication
