#pragma once

// libcurl's set-up for a test program, made first in its main as the programs make theirs (see
// http/libcurl_setup.hpp).

#include <cstdio>
#include <optional>
#include <utility>

#include "http/libcurl_setup.hpp"

namespace orvik::testing {

// Sets libcurl up; prints the reason to standard error and gives nothing when it cannot.
inline std::optional<http::LibcurlSetup> set_up_libcurl() {
    auto setup = http::LibcurlSetup::create();
    if (!setup) {
        std::fprintf(stderr, "Error: %s\n", setup.error().debug_line().c_str());
        return std::nullopt;
    }
    return std::move(*setup);
}

}  // namespace orvik::testing
