#pragma once

#include <string>
#include <string_view>

namespace orvik::http {

// The registered reason phrase of an HTTP status code, or an empty view when it has none.
std::string_view reason_phrase(long code);

// A status as people read it: "404 Not Found"; "<unknown status code>" stands in for a code
// without a registered phrase.
std::string status_display(long code);

}  // namespace orvik::http
