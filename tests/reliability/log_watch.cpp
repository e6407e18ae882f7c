/*
 * Lets a test block until a condition over appended log files holds, waking on inotify modify
 * events rather than on a timer. The constructor registers every path on one non-blocking inotify
 * descriptor. wait asks the caller's predicate again after each batch of events until the
 * deadline. count is a static helper that counts matching lines.
 */
#include "reliability/log_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace orvik::reliability {

LogWatch::LogWatch(const std::vector<std::string>& paths)
    : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // `watching_` stays true only if inotify opened and every path was added. The && stops adding
    // after the first failure, and wait then answers at once.
    watching_ = inotify_.valid();
    for (const auto& path : paths) {
        watching_ = watching_ && ::inotify_add_watch(inotify_.get(), path.c_str(), IN_MODIFY) >= 0;
    }
}

bool LogWatch::wait(const std::function<bool()>& done, Clock::time_point until) const {
    // A change after the watch was added is queued, so one between the question and the poll
    // still wakes it.
    for (;;) {
        if (done()) {
            return true;
        }
        // Rounding up keeps 0.4 ms left as a 1 ms poll instead of ending early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (!watching_ || left <= 0) {
            return false;
        }
        pollfd changed{inotify_.get(), POLLIN, 0};
        const int r = ::poll(&changed, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // EINTR just loops again; any other poll error ends the wait with one last check.
        if (r < 0 && errno != EINTR) {
            return done();
        }
        alignas(inotify_event) char events[4096];
        // Drains every queued event so that the next poll blocks until a new change. On an empty
        // queue the non-blocking read fails, which ends the loop.
        while (::read(inotify_.get(), events, sizeof events) > 0) {
        }
    }
}

std::size_t LogWatch::count(const std::string& path, const std::string& needle) {
    // A file that cannot be opened counts 0; each line counts once, however many matches it holds.
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace orvik::reliability
