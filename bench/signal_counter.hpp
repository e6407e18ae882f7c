#pragma once

// A client subscribed to the package interface's signals of one object, reading each one the way
// the desktop application does and counting them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "timing.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace orvik::testing {
class PrivateBus;
}

namespace orvik::bench {

struct SignalCounts {
    std::size_t log = 0;
    std::size_t download = 0;
    std::size_t update = 0;
    std::size_t finished = 0;
    std::size_t failure = 0;

    [[nodiscard]] std::size_t ends() const { return finished + failure; }
    [[nodiscard]] SignalCounts since(const SignalCounts& earlier) const {
        return {log - earlier.log, download - earlier.download, update - earlier.update,
                finished - earlier.finished, failure - earlier.failure};
    }
};

class SignalCounter {
public:
    // Subscribes on a connection of its own to the signals that `sender` (a bus name) emits from
    // `path`, and handles them on that connection's thread.
    SignalCounter(const testing::PrivateBus& bus, const std::string& sender,
                  const std::string& path);
    ~SignalCounter();

    SignalCounter(const SignalCounter&) = delete;
    SignalCounter& operator=(const SignalCounter&) = delete;

    [[nodiscard]] SignalCounts counts() const;

    // Waits until Finished and Failure have arrived `ends` times together; false when the deadline
    // passed first.
    bool wait_for_ends(std::size_t ends, std::chrono::milliseconds deadline) const;

    // Waits until `updates` Update signals have arrived; false when the deadline passed first.
    bool wait_for_updates(std::size_t updates, std::chrono::milliseconds deadline) const;

    // When the latest Finished or Failure arrived.
    [[nodiscard]] Clock::time_point last_end() const;
    // When the latest Update arrived.
    [[nodiscard]] Clock::time_point last_update() const;

private:
    void ended(bool finished);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SignalCounts counts_;
    Clock::time_point last_end_{};
    Clock::time_point last_update_{};

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace orvik::bench
