#include "http/origin.hpp"

#include <charconv>
#include <string>

#include "core/ascii.hpp"
#include "http/curl.hpp"

namespace orvik::http {
namespace {

Result<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* raw = nullptr;
    if (const auto rc = curl_url_get(url, which, &raw, flags); rc != CURLUE_OK) {
        return fail("url", curl_url_strerror(rc));
    }
    const curl::String text(raw);
    return std::string(text.get());
}

// Sets `text` on `url`: the whole URL, or a reference resolved against the one `url` holds.
Result<void> set(CURLU* url, std::string_view text, unsigned int flags) {
    // libcurl reads a C string: a NUL would end the URL early.
    if (text.find('\0') != std::string_view::npos) {
        return fail("url", "the URL contains a NUL character");
    }
    const std::string copy(text);
    if (const auto rc = curl_url_set(url, CURLUPART_URL, copy.c_str(), flags); rc != CURLUE_OK) {
        return fail("url", curl_url_strerror(rc));
    }
    return {};
}

Result<curl::Url> new_url() {
    curl::Url url(curl_url());
    if (!url) {
        return fail("url", "out of memory");
    }
    return url;
}

Result<Origin> origin_of(CURLU* url) {
    auto scheme = part(url, CURLUPART_SCHEME, 0);
    auto host = part(url, CURLUPART_HOST, 0);
    auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return fail("url", "the URL names no scheme, host or port");
    }
    Origin origin{.scheme = ascii_lower(*scheme), .host = ascii_lower(*host), .port = 0};
    if (origin.scheme != "http" && origin.scheme != "https") {
        return fail("url", "the URL's scheme is neither http nor https");
    }
    const auto [end, error] =
        std::from_chars(port->data(), port->data() + port->size(), origin.port);
    if (error != std::errc{} || end != port->data() + port->size()) {
        return fail("url", "the URL's port is not a number");
    }
    return origin;
}

}  // namespace

Result<Origin> url_origin(std::string_view url) {
    auto parsed = new_url();
    if (!parsed) {
        return fail(std::move(parsed.error()));
    }
    if (auto done = set(parsed->get(), url, 0); !done) {
        return fail(std::move(done.error()));
    }
    return origin_of(parsed->get());
}

Result<std::string> url_path(std::string_view url) {
    auto parsed = new_url();
    if (!parsed) {
        return fail(std::move(parsed.error()));
    }
    if (auto done = set(parsed->get(), url, 0); !done) {
        return fail(std::move(done.error()));
    }
    if (auto origin = origin_of(parsed->get()); !origin) {
        return fail(std::move(origin.error()));
    }
    return part(parsed->get(), CURLUPART_PATH, 0);
}

Result<Origin> redirect_origin(std::string_view from, std::string_view location) {
    auto parsed = new_url();
    if (!parsed) {
        return fail(std::move(parsed.error()));
    }
    if (auto done = set(parsed->get(), from, 0); !done) {
        return fail(std::move(done.error()));
    }
    // The flags libcurl itself resolves a Location header with.
    if (auto done = set(parsed->get(), location, CURLU_URLENCODE | CURLU_ALLOW_SPACE); !done) {
        return fail(std::move(done.error()));
    }
    return origin_of(parsed->get());
}

}  // namespace orvik::http
