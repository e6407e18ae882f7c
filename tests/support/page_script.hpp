#pragma once

// Reading a web page's script as a browser's user would see it: the login page of the members'
// server declares what it posts as string constants.

#include <optional>
#include <string>
#include <string_view>

namespace orvik::testing {

// The string a line `const <name> = "<JSON string>";` of the page's script holds; none when no
// such line holds a string.
[[nodiscard]] std::optional<std::string> script_constant(std::string_view page,
                                                         std::string_view name);

}  // namespace orvik::testing
