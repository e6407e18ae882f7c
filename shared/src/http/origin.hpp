#pragma once

// Where a URL's requests go, read by libcurl's own URL parser, the one every transfer goes
// through, so that user names ("https://members.example@other.example" goes to other.example),
// percent escapes, numeric hosts and default ports come out as the connection sees them.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::http {

// Where a URL's requests go: scheme, host and port.
struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // in lower case, as libcurl connects to it
    long port = 0;       // the one written, else the scheme's default
    friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of `url`. An error when `url` is not an absolute http or https URL.
Result<Origin> url_origin(std::string_view url);

// The path of the absolute http or https URL `url` as libcurl sends it ("/" when none is
// written; dot segments removed, percent escapes kept as written).
Result<std::string> url_path(std::string_view url);

// The origin that `location` (a Location header: an absolute or a relative reference) leads to
// from the page at `from`, resolved as libcurl resolves a redirect.
Result<Origin> redirect_origin(std::string_view from, std::string_view location);

}  // namespace orvik::http
