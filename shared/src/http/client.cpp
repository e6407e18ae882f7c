#include "http/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "http/curl.hpp"
#include "http/status.hpp"
#include "runtime/runtime.hpp"

namespace orvik::http {

namespace curl {
void ensure_initialised() {
    static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)once;
}
}  // namespace curl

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

Error curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        text += fmt::format(": {}", detail);
    }
    return Error("curl", std::move(text));
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
    const Request* request = nullptr;
    std::stop_token stop;
    Response response;
    bool headers_done = false;
    bool body_started = false;
    bool body_declined = false;
    CURL* handle = nullptr;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // A new answer begins (after a redirect or an interim answer): keep only its headers.
            t.response.headers.clear();
            t.headers_done = false;
        } else if (line.empty()) {
            t.headers_done = true;
        } else if (const auto colon = line.find(':'); colon != line.npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        if (!t.body_started) {
            t.body_started = true;
            long status = 0;
            curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
            if (t.request->wants_body && !t.request->wants_body(status)) {
                t.body_declined = true;
                return 0;  // stops the transfer
            }
        }
        t.response.body.append(data, size * count);
        return size * count;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->stop.stop_requested() ? 1 : 0;
    }
};

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

Error builder_error(std::string cause) {
    return Error("http", "builder error", Error("curl", std::move(cause)));
}

Error status_error(long status, const std::string& url) {
    const auto phrase = reason_phrase(status);
    const std::string shown =
        phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
    const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    return Error("http", fmt::format("{} ({}) for url ({})", kind, shown, url));
}

Error decoding_error(Error cause) {
    return Error("http", "error decoding response body", std::move(cause));
}

Result<void> validate(const Request& request) {
    curl::ensure_initialised();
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
    if (auto valid = validate(request); !valid) {
        return fail(std::move(valid.error()));
    }
    const auto send_error = [&](Error cause) {
        return fail(Error("http", fmt::format("error sending request for url ({})", request.url),
                          std::move(cause)));
    };

    curl::Easy easy(curl_easy_init());
    if (!easy) {
        return send_error(Error("curl", "could not create a transfer"));
    }
    CURL* h = easy.get();

    curl::Slist headers;
    for (const auto& header : request.headers) {
        // "name;" is libcurl's way of sending a header with an empty value.
        const std::string line = header.value.empty()
                                     ? fmt::format("{};", header.name)
                                     : fmt::format("{}: {}", header.name, header.value);
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            return send_error(Error("curl", "out of memory"));
        }
        (void)headers.release();
        headers.reset(grown);
    }
    if (request.body) {
        curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    }

    Transfer transfer;
    transfer.request = &request;
    transfer.stop = std::move(stop);
    transfer.handle = h;
    std::array<char, CURL_ERROR_SIZE> detail{};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    transfer.response.status = status;
    transfer.response.url = effective != nullptr ? effective : request.url;

    if (rc == CURLE_WRITE_ERROR && transfer.body_declined) {
        transfer.response.body.clear();
        transfer.response.body_read = false;
        return std::move(transfer.response);
    }
    if (rc != CURLE_OK) {
        Error cause = rc == CURLE_ABORTED_BY_CALLBACK ? Error("curl", "the transfer was cancelled")
                                                      : curl_error(rc, detail.data());
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
            // The first URL was checked before sending, so this is where a redirect led.
            return fail(Error("http", "builder error", std::move(cause)));
        }
        if (rc == CURLE_TOO_MANY_REDIRECTS) {
            return fail(Error("http",
                              fmt::format("error following redirect for url ({})", request.url),
                              std::move(cause)));
        }
        const bool in_body =
            transfer.body_started || rc == CURLE_PARTIAL_FILE ||
            (transfer.headers_done && status >= 200 && (status < 300 || status >= 400));
        if (in_body && request.keep_answer_without_body && transfer.headers_done) {
            transfer.response.body.clear();
            transfer.response.body_read = false;
            return std::move(transfer.response);
        }
        if (in_body) {
            return fail(decoding_error(std::move(cause)));
        }
        return send_error(std::move(cause));
    }
    transfer.response.body_read = !request.wants_body || request.wants_body(status);
    if (!transfer.response.body_read) {
        transfer.response.body.clear();
    }
    return std::move(transfer.response);
}

asio::awaitable<Result<Response>> send(Runtime& runtime, Request request) {
    // A named job rather than a temporary inside the co_await: g++ 12 mishandles the lifetime of
    // temporaries with captures in co_await expressions.
    auto job = [request = std::move(request), stop = runtime.stop_token()] {
        return perform(request, stop);
    };
    co_return co_await runtime.blocking(std::move(job));
}

}  // namespace orvik::http
