#pragma once

// The pages and images of orvik-server-standin that are not JSON: the browser login page and the
// code icons.

#include <string>
#include <string_view>

namespace orvik::testing {

// The page "/desktop-login": once loaded, and again on each click of its button, it posts
// {"host": <the page's origin>, "token": `token`} as application/json to the desktop's login
// callback at http://127.0.0.1:`login_port`/ and shows the outcome.
std::string desktop_login_page(std::string_view token, int login_port);

// A small SVG icon: a rounded square in a colour taken from `name`, with the name's first letter
// (a question mark when it does not start with a letter or digit).
std::string icon_svg(std::string_view name);

}  // namespace orvik::testing
