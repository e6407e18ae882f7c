#pragma once

// Which server a renewal of the WireGuard configuration talks to. The configuration sets the
// machine's routes, DNS and endpoint, so the daemon lets a renewal from the members' server it was
// built for through with the usual authorization and asks more for any other server.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/origin.hpp"

namespace orvik::wireguard {

using http::Origin;
using http::url_origin;

// Whether requests to `url` go to `origin`. A URL that cannot be read goes nowhere known.
bool has_origin(std::string_view url, const Origin& origin);

// A server's base URL, to which the renewal appends "/api/relay-vpn/device/<machine id>".
struct BaseUrl {
    Origin origin;
    // As libcurl sends it, without one trailing "/" ("" for the server's root).
    std::string path;
};

// `url` read as a base URL: an absolute http or https URL without a query or a fragment.
Result<BaseUrl> read_base_url(std::string_view url);

// Whether `url` is the base URL `base`: the same origin and path (one trailing "/" more or less
// does not count) and no "?" or "#" anywhere, since text after either would swallow the path the
// renewal appends. A user name or password in `url` does not count either: it changes nothing
// about where the request goes.
bool is_base_url(std::string_view url, const BaseUrl& base);

}  // namespace orvik::wireguard
