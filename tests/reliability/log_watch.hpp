#pragma once

// Waiting for lines to show in log files that other processes append to (the stand-ins' and
// orvikd's output): on inotify's word that a file changed, with a deadline, never by polling.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace orvik::reliability {

class LogWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches `paths` from here on; a file that cannot be watched makes wait() judge at once.
    explicit LogWatch(const std::vector<std::string>& paths);

    // Waits until `done()` holds, asking again whenever a watched file changed; returns whether
    // it held by `until`.
    bool wait(const std::function<bool()>& done, Clock::time_point until) const;

    // The lines of `path` that contain `needle`.
    static std::size_t count(const std::string& path, const std::string& needle);

private:
    UniqueFd inotify_;
    bool watching_ = false;
};

}  // namespace orvik::reliability
