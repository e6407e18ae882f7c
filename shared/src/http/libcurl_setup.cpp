#include "http/libcurl_setup.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace orvik::http {

Result<LibcurlSetup> LibcurlSetup::create() {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return fail("curl", fmt::format("could not set up libcurl: {}", curl_easy_strerror(code)));
    }
    // Made now, so that a refusal below cleans the set-up up again.
    LibcurlSetup setup;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if ((info->features & CURL_VERSION_THREADSAFE) == 0) {
        return fail("curl", fmt::format("libcurl {} is not thread-safe: orvik needs libcurl 7.84 "
                                        "or later, built with thread-safe set-up",
                                        info->version));
    }
    return setup;
}

LibcurlSetup::LibcurlSetup() noexcept : held_(true) {}

LibcurlSetup::LibcurlSetup(LibcurlSetup&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

LibcurlSetup::~LibcurlSetup() {
    if (held_) {
        curl_global_cleanup();
    }
}

}  // namespace orvik::http
