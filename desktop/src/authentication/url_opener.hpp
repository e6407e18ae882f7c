#pragma once

// Opening a URL in the user's web browser through the desktop's URL openers (xdg-open and the
// like). Each opener runs as a program of its own with an argument vector, never through a
// shell, so nothing in the URL is interpreted on the way.

#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orvik::authentication {

// One opener: a program (looked up in PATH) and the arguments that come before the URL.
struct UrlOpenerCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// xdg-open, then "gio open", kde-open and gnome-open.
std::vector<UrlOpenerCommand> default_url_openers();

// Runs `openers` in turn, each to its end, until one exits with status 0. The child gets the
// environment of the process, /dev/null as standard input and output, our standard error, and
// none of our other file descriptors. A URL that does not begin with a scheme ("https:") is
// refused before anything runs, so it can never be taken for an option. When `stop` is
// requested while an opener runs, the opener is killed and the call fails at once.
//
// Fails with "couldn't open <url> in a web browser: " followed by what became of each opener
// ("xdg-open exited with status 3", "gio could not be started: No such file or directory"),
// separated by "; ".
Result<void> open_url(std::string_view url, std::span<const UrlOpenerCommand> openers,
                      std::stop_token stop = {});

// open_url with the default openers.
Result<void> open_url_in_browser(const std::string& url, std::stop_token stop);

// How the browser login opens its page; tests put in an opener of their own.
using UrlOpener = std::function<Result<void>(const std::string& url, std::stop_token stop)>;

}  // namespace orvik::authentication
