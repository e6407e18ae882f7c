#pragma once

#include <string>

namespace orvik {

// Where the server is and how to authenticate there: the base URL and the access token.
struct OrvikConfiguration {
    std::string host;
    std::string token;

    bool operator==(const OrvikConfiguration&) const = default;
};

}  // namespace orvik
