#include "wireguard/server_origin.hpp"

#include <string>

namespace orvik::wireguard {

bool has_origin(std::string_view url, const Origin& origin) {
    const auto found = url_origin(url);
    return found && *found == origin;
}

Result<BaseUrl> read_base_url(std::string_view url) {
    if (url.find_first_of("?#") != std::string_view::npos) {
        return fail("url", "the base URL has a query or a fragment");
    }
    auto origin = url_origin(url);
    if (!origin) {
        return fail(std::move(origin.error()));
    }
    auto path = http::url_path(url);
    if (!path) {
        return fail(std::move(path.error()));
    }
    if (path->ends_with('/')) {
        path->pop_back();
    }
    return BaseUrl{.origin = std::move(*origin), .path = std::move(*path)};
}

bool is_base_url(std::string_view url, const BaseUrl& base) {
    const auto found = read_base_url(url);
    return found && found->origin == base.origin && found->path == base.path;
}

}  // namespace orvik::wireguard
