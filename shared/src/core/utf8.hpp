#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart,
// as browsers and the Unicode standard recommend).
std::string to_valid_utf8(std::string_view text);

// `text` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text) noexcept;

}  // namespace orvik
