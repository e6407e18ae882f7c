#pragma once

// Which server a renewal of the WireGuard configuration talks to. The configuration sets the
// machine's routes, DNS and endpoint, so the daemon lets a renewal from the members' server it was
// built for through with the usual authorization and asks more for any other server.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::wireguard {

// Where a URL's requests go: scheme, host and port.
struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // in lower case, as libcurl connects to it
    long port = 0;       // the one written, else the scheme's default
    friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of `url`, read by libcurl's own URL parser, the one the download goes through, so
// that user names ("https://members.example@other.example" goes to other.example), percent
// escapes, numeric hosts and default ports come out as the connection sees them. An error when
// `url` is not an absolute http or https URL.
Result<Origin> url_origin(std::string_view url);

// Whether requests to `url` go to `origin`. A URL that cannot be read goes nowhere known.
bool has_origin(std::string_view url, const Origin& origin);

}  // namespace orvik::wireguard
