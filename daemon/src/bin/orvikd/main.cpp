// orvikd: keeps the computer's packages and WireGuard configuration up to date for the desktop
// application, serving cloud.kelvane.orvik.OrvikKit on the system bus.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "daemon.hpp"
#include "http/libcurl_setup.hpp"
#include "runtime/runtime.hpp"

int main() {
    // Before the run time starts its threads.
    const auto libcurl = orvik::http::LibcurlSetup::create();
    if (!libcurl) {
        fmt::print(stderr, "Error: {}\n", libcurl.error().debug_line());
        return 1;
    }
    std::unique_ptr<orvik::Runtime> runtime;
    try {
        runtime = std::make_unique<orvik::Runtime>();
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        return 1;
    }
    auto result = runtime->block_on(orvikd::run(*runtime));
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error().debug_line());
        return 1;
    }
    return 0;
}
