#pragma once

// The browser login's part of the reliability run: thousands of hostile requests against the
// login callback, hosted by a child process (`orvik-reliability login-host`), then one valid
// login, which must still be taken.

#include <chrono>
#include <cstddef>
#include <string>

namespace orvik::reliability {

struct LoginStormOptions {
    // This program, started again as the login host.
    std::string self;
    // The server base URL whose origin the callback accepts.
    std::string base_url;
    // The XDG configuration home that the settings file goes to.
    std::string config_home;
    std::size_t requests = 3000;
    std::size_t threads = 16;
    // Connections held open slowly, each for `slow_hold`.
    std::size_t slow_connections = 24;
    std::chrono::milliseconds slow_hold{3000};
    std::chrono::seconds deadline{300};
    std::string results;
};

bool run_login_storm(const LoginStormOptions& options);

// The login host: runs the browser login with a stand-in for the web browser, on any free port of
// 127.0.0.1, and reports on standard error ("listening on port N", "login stored"). Exit status
// 0 once a login has been stored and the callback has stopped.
int run_login_host(const std::string& base_url);

}  // namespace orvik::reliability
