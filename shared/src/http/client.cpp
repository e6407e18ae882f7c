#include "http/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/unique_fd.hpp"
#include "http/curl.hpp"
#include "http/origin.hpp"
#include "http/status.hpp"
#include "runtime/runtime.hpp"

namespace orvik::http {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";

bool is_token(std::string_view text) {
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !text.empty() && std::ranges::all_of(text, [&](unsigned char c) {
        return c > 0x20 && c < 0x7f && separators.find(static_cast<char>(c)) == separators.npos;
    });
}

bool is_header_value(std::string_view text) {
    return std::ranges::all_of(
        text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
    return !text.empty() && is_ascii_letter(text.front()) && std::ranges::all_of(text, [](char c) {
        return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Whether the text before the first "/" of an authority without "@" can only be the start of a
// user name and password ("user:pa" of "user:pa/ss@host"): a ":" followed by something that is
// no port number. A host with a port ("host:8080") or an IPv6 literal is not.
bool looks_like_user_and_password(std::string_view authority) {
    if (authority.starts_with('[')) {
        return false;
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto port = authority.substr(colon + 1);
    return !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

Error curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        text += fmt::format(": {}", detail);
    }
    return Error("curl", std::move(text));
}

Error body_too_large_error(std::size_t limit, const std::string& url) {
    return Error("http", fmt::format("response body larger than {} bytes for url ({})", limit,
                                     redact_url(url)));
}

// One request's libcurl transfer: the easy handle, its header list and what libcurl's callbacks
// collect. It stays where it was made, because the callbacks point at it.
class Transfer {
public:
    explicit Transfer(Request request) : request_(std::move(request)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Checks the request and sets the transfer up; fails as the request would before sending.
    Result<void> prepare();
    // Lets `stop` abort the transfer (perform only).
    void watch_stop(std::stop_token stop);
    [[nodiscard]] CURL* handle() const noexcept { return easy_.get(); }
    // The outcome, once libcurl has finished with `code`.
    Result<Response> finish(CURLcode code);
    // The outcome of a transfer that libcurl's multi interface could not run.
    Result<Response> fail_to_send(Error cause) const { return fail(send_error(std::move(cause))); }

private:
    [[nodiscard]] Error send_error(Error cause) const {
        return Error("http",
                     fmt::format("error sending request for url ({})", redact_url(request_.url)),
                     std::move(cause));
    }
    [[nodiscard]] bool has_time_limit() const noexcept {
        return request_.limits.total_time.has_value() || request_.limits.low_speed.has_value();
    }

    // Whether the answer in progress may go on: false for a redirect to another origin when the
    // request allows none.
    bool allows_redirect(std::string_view location);

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    Request request_;
    curl::Easy easy_;
    curl::Slist headers_;
    std::array<char, CURL_ERROR_SIZE> detail_{};
    std::stop_token stop_;
    Response response_;
    // The origin of the request's URL, when redirects must stay there.
    std::optional<Origin> origin_;
    // The status of the answer whose headers are coming in.
    long answer_status_ = 0;
    // Where a refused redirect led (already redacted).
    std::optional<std::string> refused_redirect_;
    bool headers_done_ = false;
    bool body_started_ = false;
    bool body_declined_ = false;
    bool body_too_large_ = false;
};

Result<void> Transfer::prepare() {
    if (auto valid = validate(request_); !valid) {
        return fail(std::move(valid.error()));
    }
    if (request_.same_origin_redirects_only) {
        auto origin = url_origin(request_.url);
        if (!origin) {
            return fail(builder_error(origin.error().text()));
        }
        origin_ = std::move(*origin);
    }
    easy_.reset(curl_easy_init());
    if (!easy_) {
        return fail(send_error(Error("curl", "could not create a transfer")));
    }
    CURL* h = easy_.get();

    for (const auto& header : request_.headers) {
        // "name;" is libcurl's way of sending a header with an empty value.
        const std::string line = header.value.empty()
                                     ? fmt::format("{};", header.name)
                                     : fmt::format("{}: {}", header.name, header.value);
        curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
        if (grown == nullptr) {
            return fail(send_error(Error("curl", "out of memory")));
        }
        (void)headers_.release();
        headers_.reset(grown);
    }
    if (request_.body) {
        curl_slist* grown = curl_slist_append(headers_.get(), "Expect:");
        if (grown != nullptr) {
            (void)headers_.release();
            headers_.reset(grown);
        }
    }

    curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail_.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (request_.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body->size()));
    }
    if (request_.method == "GET" && !request_.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request_.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    if (const auto& total = request_.limits.total_time) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long long>(total->count(), 1)));
    }
    if (const auto& low = request_.limits.low_speed) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, low->bytes_per_second);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<long long>(low->period.count(), 1)));
    }
    return {};
}

void Transfer::watch_stop(std::stop_token stop) {
    stop_ = std::move(stop);
    curl_easy_setopt(easy_.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_.get(), CURLOPT_XFERINFODATA, this);
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim answer): keep only its headers.
        t.response_.headers.clear();
        t.headers_done_ = false;
        // "HTTP/1.1 302 Found", "HTTP/2 302"
        t.answer_status_ = 0;
        if (const auto blank = line.find(' '); blank != line.npos) {
            const auto code = line.substr(blank + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.answer_status_);
        }
    } else if (line.empty()) {
        t.headers_done_ = true;
    } else if (const auto colon = line.find(':'); colon != line.npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        const auto name = line.substr(0, colon);
        if (equals_ignoring_case(name, "location") && !t.allows_redirect(value)) {
            return 0;  // stops the transfer before libcurl follows
        }
        t.response_.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

bool Transfer::allows_redirect(std::string_view location) {
    // libcurl follows the Location of every 3xx answer but 304.
    if (!origin_ || answer_status_ < 300 || answer_status_ > 399 || answer_status_ == 304) {
        return true;
    }
    char* current = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &current);
    const std::string from = current != nullptr ? current : request_.url;
    const auto target = redirect_origin(from, location);
    if (target && *target == *origin_) {
        return true;
    }
    refused_redirect_ = redact_url(location);
    return false;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    const auto& limit = t.request_.limits.max_body_size;
    if (!t.body_started_) {
        t.body_started_ = true;
        long status = 0;
        curl_easy_getinfo(t.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (t.request_.wants_body && !t.request_.wants_body(status)) {
            t.body_declined_ = true;
            return 0;  // stops the transfer
        }
        curl_off_t announced = -1;
        if (limit &&
            curl_easy_getinfo(t.easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) > *limit) {
            t.body_too_large_ = true;
            return 0;
        }
    }
    if (limit && length > *limit - t.response_.body.size()) {
        t.body_too_large_ = true;
        return 0;
    }
    t.response_.body.append(data, length);
    return length;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stop_.stop_requested() ? 1 : 0;
}

Result<Response> Transfer::finish(CURLcode code) {
    CURL* h = easy_.get();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    response_.status = status;
    response_.url = effective != nullptr ? effective : request_.url;

    if (code == CURLE_WRITE_ERROR && body_declined_) {
        response_.body.clear();
        response_.body_read = false;
        return std::move(response_);
    }
    if (code == CURLE_WRITE_ERROR && refused_redirect_) {
        return fail(
            Error("http", fmt::format("error following redirect for url ({}): the redirect to {} "
                                      "leaves the server that was asked",
                                      redact_url(request_.url), *refused_redirect_)));
    }
    if (code == CURLE_WRITE_ERROR && body_too_large_) {
        response_.body.clear();
        return fail(body_too_large_error(*request_.limits.max_body_size, request_.url));
    }
    if (code != CURLE_OK) {
        Error cause = code == CURLE_ABORTED_BY_CALLBACK
                          ? Error("curl", "the transfer was cancelled")
                          : curl_error(code, detail_.data());
        if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            // The first URL was checked before sending, so this is where a redirect led.
            return fail(Error("http", "builder error", std::move(cause)));
        }
        if (code == CURLE_TOO_MANY_REDIRECTS) {
            return fail(Error(
                "http",
                fmt::format("error following redirect for url ({})", redact_url(request_.url)),
                std::move(cause)));
        }
        if (code == CURLE_OPERATION_TIMEDOUT && has_time_limit()) {
            return fail(timeout_error(request_.url, std::move(cause)));
        }
        const bool in_body = body_started_ || code == CURLE_PARTIAL_FILE ||
                             (headers_done_ && status >= 200 && (status < 300 || status >= 400));
        if (in_body && request_.keep_answer_without_body && headers_done_) {
            response_.body.clear();
            response_.body_read = false;
            return std::move(response_);
        }
        if (in_body) {
            return fail(decoding_error(std::move(cause)));
        }
        return fail(send_error(std::move(cause)));
    }
    response_.body_read = !request_.wants_body || request_.wants_body(status);
    if (!response_.body_read) {
        response_.body.clear();
    }
    return std::move(response_);
}

// Runs one transfer through libcurl's multi interface on asio. libcurl says through two callbacks
// which sockets it waits for (and in which direction) and when it next needs to run; asio waits
// for exactly that and hands each event back to libcurl. Every member runs on one strand.
//
// asio's reactor reports a socket when it becomes ready, while libcurl expects to hear about a
// socket for as long as it is ready (it may leave data unread). So after each wait is set up, a
// poll() without a time-out looks at the socket once more, and what is ready already is handed
// to libcurl straight away.
//
// The driver is owned by the coroutine that waits for it; the waits it sets up hold it only
// weakly, so dropping the coroutine (when the run time shuts down) releases the transfer.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    Driver(const asio::any_io_executor& strand, std::shared_ptr<Transfer> transfer)
        : strand_(strand), transfer_(std::move(transfer)), timer_(strand), finished_(strand) {
        finished_.expires_at(asio::steady_timer::time_point::max());
    }
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Hands the transfer to libcurl, which asks for its first run right away.
    Result<void> start();
    [[nodiscard]] bool done() const noexcept { return done_; }
    // Waits end, cancelled, when the transfer is done.
    [[nodiscard]] asio::steady_timer& finished() noexcept { return finished_; }
    Result<Response> outcome();

private:
    struct Watch {
        // A duplicate of libcurl's socket, so that libcurl may close its own at any time.
        asio::posix::stream_descriptor descriptor;
        std::uint64_t id = 0;
        // What libcurl waits for: CURL_POLL_IN and CURL_POLL_OUT bits.
        int wanted = 0;
        bool reading = false;
        bool writing = false;
    };

    static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept;
    static int on_timer(CURLM*, long timeout_ms, void* self) noexcept;

    void watch(curl_socket_t socket, int what);
    void arm(curl_socket_t socket);
    void waited(curl_socket_t socket, std::uint64_t id, int direction, const asio::error_code& ec);
    void ready(curl_socket_t socket, std::uint64_t id, int events);
    void schedule(long timeout_ms);
    void act(curl_socket_t socket, int events);
    void end(std::optional<Error> failure);

    asio::any_io_executor strand_;
    std::shared_ptr<Transfer> transfer_;
    curl::Multi multi_;
    asio::steady_timer timer_;
    asio::steady_timer finished_;
    std::unordered_map<curl_socket_t, Watch> watches_;
    std::uint64_t next_id_ = 0;
    std::uint64_t timer_generation_ = 0;
    bool added_ = false;
    bool done_ = false;
    CURLcode code_ = CURLE_OK;
    std::optional<Error> failure_;
};

Driver::~Driver() {
    if (multi_) {
        // libcurl must not call back into a driver that is going away.
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, nullptr);
        if (added_) {
            curl_multi_remove_handle(multi_.get(), transfer_->handle());
        }
        multi_.reset();
    }
}

Result<void> Driver::start() {
    multi_.reset(curl_multi_init());
    if (!multi_) {
        return fail(Error("curl", "could not create a transfer"));
    }
    CURLM* m = multi_.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    if (const CURLMcode rc = curl_multi_add_handle(m, transfer_->handle()); rc != CURLM_OK) {
        return fail(Error("curl", curl_multi_strerror(rc)));
    }
    added_ = true;
    return {};
}

Result<Response> Driver::outcome() {
    if (failure_) {
        return transfer_->fail_to_send(std::move(*failure_));
    }
    return transfer_->finish(code_);
}

int Driver::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    auto& driver = *static_cast<Driver*>(self);
    try {
        if (what == CURL_POLL_REMOVE) {
            driver.watches_.erase(socket);
        } else {
            driver.watch(socket, what);
        }
        return 0;
    } catch (...) {
        return -1;  // libcurl fails the transfer
    }
}

int Driver::on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    try {
        static_cast<Driver*>(self)->schedule(timeout_ms);
        return 0;
    } catch (...) {
        return -1;
    }
}

void Driver::watch(curl_socket_t socket, int what) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) {
        UniqueFd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) {
            throw std::system_error(errno, std::system_category(), "dup");
        }
        Watch fresh{asio::posix::stream_descriptor(strand_), ++next_id_};
        asio::error_code ec;
        fresh.descriptor.assign(copy.get(), ec);
        if (ec) {
            throw std::system_error(ec);
        }
        (void)copy.release();
        it = watches_.emplace(socket, std::move(fresh)).first;
    }
    it->second.wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    arm(socket);
}

void Driver::arm(curl_socket_t socket) {
    const auto it = watches_.find(socket);
    if (it == watches_.end()) {
        return;
    }
    Watch& w = it->second;
    const auto weak = weak_from_this();
    short events = 0;
    if ((w.wanted & CURL_POLL_IN) != 0) {
        events |= POLLIN;
        if (!w.reading) {
            w.reading = true;
            w.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [weak, socket, id = w.id](const asio::error_code& ec) {
                                        if (auto self = weak.lock()) {
                                            self->waited(socket, id, CURL_CSELECT_IN, ec);
                                        }
                                    });
        }
    }
    if ((w.wanted & CURL_POLL_OUT) != 0) {
        events |= POLLOUT;
        if (!w.writing) {
            w.writing = true;
            w.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                    [weak, socket, id = w.id](const asio::error_code& ec) {
                                        if (auto self = weak.lock()) {
                                            self->waited(socket, id, CURL_CSELECT_OUT, ec);
                                        }
                                    });
        }
    }
    if (events == 0) {
        return;
    }
    pollfd probe{w.descriptor.native_handle(), events, 0};
    if (::poll(&probe, 1, 0) <= 0 || probe.revents == 0) {
        return;
    }
    int ready_events = 0;
    if ((probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (w.wanted & CURL_POLL_IN) != 0) {
        ready_events |= CURL_CSELECT_IN;
    }
    if ((probe.revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && (w.wanted & CURL_POLL_OUT) != 0) {
        ready_events |= CURL_CSELECT_OUT;
    }
    if (ready_events != 0) {
        asio::post(strand_, [weak, socket, id = w.id, ready_events] {
            if (auto self = weak.lock()) {
                self->ready(socket, id, ready_events);
            }
        });
    }
}

void Driver::waited(curl_socket_t socket, std::uint64_t id, int direction,
                    const asio::error_code& ec) {
    const auto it = watches_.find(socket);
    if (it == watches_.end() || it->second.id != id) {
        return;  // a wait of a socket that libcurl has given up since
    }
    (direction == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
    if (!ec) {
        act(socket, direction);
    }
}

void Driver::ready(curl_socket_t socket, std::uint64_t id, int events) {
    const auto it = watches_.find(socket);
    if (it != watches_.end() && it->second.id == id) {
        act(socket, events);
    }
}

void Driver::schedule(long timeout_ms) {
    ++timer_generation_;
    timer_.cancel();
    if (timeout_ms < 0) {
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(
        [weak = weak_from_this(), generation = timer_generation_](const asio::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self && self->timer_generation_ == generation) {
                self->act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
}

void Driver::act(curl_socket_t socket, int events) {
    if (done_) {
        return;
    }
    int running = 0;
    if (const CURLMcode rc = curl_multi_socket_action(multi_.get(), socket, events, &running);
        rc != CURLM_OK) {
        end(Error("curl", curl_multi_strerror(rc)));
        return;
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == transfer_->handle()) {
            code_ = message->data.result;
            end(std::nullopt);
            return;
        }
    }
    if (socket != CURL_SOCKET_TIMEOUT) {
        // The wait that brought us here is used up; wait again for what libcurl still wants.
        arm(socket);
    }
}

void Driver::end(std::optional<Error> failure) {
    done_ = true;
    failure_ = std::move(failure);
    timer_.cancel();
    watches_.clear();
    finished_.cancel();
}

asio::awaitable<Result<Response>> drive(std::shared_ptr<Transfer> transfer) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const auto driver = std::make_shared<Driver>(strand, transfer);
    if (auto started = driver->start(); !started) {
        co_return transfer->fail_to_send(std::move(started.error()));
    }
    while (!driver->done()) {
        asio::error_code ec;
        const auto until_finished = asio::redirect_error(asio::use_awaitable, ec);
        co_await driver->finished().async_wait(until_finished);
    }
    co_return driver->outcome();
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    // The authority follows "scheme:" and slashes (libcurl takes one to three), or leading
    // slashes alone; without either, the text is read as an authority from its start.
    std::size_t start = 0;
    if (const auto colon = url.find(':'); colon != std::string_view::npos &&
                                          is_scheme(url.substr(0, colon)) &&
                                          url.substr(colon + 1).starts_with('/')) {
        start = colon + 1;
    }
    while (start < url.size() && (url[start] == '/' || url[start] == '\\')) {
        ++start;
    }
    // Up to the first "/": a "?" or "#" that a password holds unencoded is hidden with it.
    auto end = std::min(url.find('/', start), url.size());
    auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos &&
        looks_like_user_and_password(url.substr(start, end - start))) {
        // "user:pa/ss@host": a password with an unencoded "/" runs on to an "@" after it.
        if (const auto next = url.find('@', end); next != std::string_view::npos) {
            end = std::min(url.find('/', next), url.size());
            at = url.substr(start, end - start).rfind('@');
        }
    }
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

Error builder_error(std::string cause) {
    return Error("http", "builder error", Error("curl", std::move(cause)));
}

Error status_error(long status, const std::string& url) {
    const auto phrase = reason_phrase(status);
    const std::string shown =
        phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
    const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    return Error("http", fmt::format("{} ({}) for url ({})", kind, shown, redact_url(url)));
}

Error timeout_error(const std::string& url, Error cause) {
    return Error("http", fmt::format("operation timed out for url ({})", redact_url(url)),
                 std::move(cause));
}

Error decoding_error(Error cause) {
    return Error("http", "error decoding response body", std::move(cause));
}

Result<void> validate(const Request& request) {
    // libcurl's URL parser needs no set-up; TLS is set up with the first transfer.
    curl::Url url(curl_url());
    if (!url) {
        return fail(builder_error("out of memory"));
    }
    if (const auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
        rc != CURLUE_OK) {
        return fail(builder_error(curl_url_strerror(rc)));
    }
    char* raw_scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
        return fail(builder_error("URL has no scheme"));
    }
    const curl::String scheme(raw_scheme);
    if (!equals_ignoring_case(scheme.get(), "http") &&
        !equals_ignoring_case(scheme.get(), "https")) {
        return fail(builder_error(fmt::format("URL scheme is not allowed: {}", scheme.get())));
    }
    for (const auto& header : request.headers) {
        if (!is_token(header.name)) {
            return fail(builder_error("invalid HTTP header name"));
        }
        if (!is_header_value(header.value)) {
            return fail(builder_error("failed to parse header value"));
        }
    }
    if (!is_token(request.method)) {
        return fail(builder_error("invalid HTTP method"));
    }
    return {};
}

Result<Response> perform(const Request& request, std::stop_token stop) {
    Transfer transfer(request);
    if (auto prepared = transfer.prepare(); !prepared) {
        return fail(std::move(prepared.error()));
    }
    transfer.watch_stop(std::move(stop));
    return transfer.finish(curl_easy_perform(transfer.handle()));
}

asio::awaitable<Result<Response>> send(Runtime& runtime, Request request) {
    auto transfer = std::make_shared<Transfer>(std::move(request));
    if (auto prepared = transfer->prepare(); !prepared) {
        co_return fail(std::move(prepared.error()));
    }
    // The transfer's callbacks and its waits take turns on a strand of their own.
    const asio::any_io_executor strand = asio::make_strand(runtime.executor());
    auto task = drive(std::move(transfer));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace orvik::http
