#include "wireguard/server_origin.hpp"

#include <charconv>
#include <string>

#include "core/ascii.hpp"
#include "http/curl.hpp"

namespace orvik::wireguard {
namespace {

Result<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* raw = nullptr;
    if (const auto rc = curl_url_get(url, which, &raw, flags); rc != CURLUE_OK) {
        return fail("url", curl_url_strerror(rc));
    }
    const http::curl::String text(raw);
    return std::string(text.get());
}

}  // namespace

Result<Origin> url_origin(std::string_view url) {
    http::curl::ensure_initialised();
    const http::curl::Url parsed(curl_url());
    if (!parsed) {
        return fail("url", "out of memory");
    }
    // libcurl reads a C string: a NUL would end the URL early.
    if (url.find('\0') != std::string_view::npos) {
        return fail("url", "the URL contains a NUL character");
    }
    const std::string text(url);
    if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK) {
        return fail("url", curl_url_strerror(rc));
    }
    auto scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
    auto host = part(parsed.get(), CURLUPART_HOST, 0);
    auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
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

bool has_origin(std::string_view url, const Origin& origin) {
    const auto found = url_origin(url);
    return found && *found == origin;
}

}  // namespace orvik::wireguard
