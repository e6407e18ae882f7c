#pragma once

// What a stand-in was asked, kept in arrival order, with a way to wait for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace orvik::testing {

template <class T>
class Recorder {
public:
    void add(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }

    [[nodiscard]] std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

    // Waits until at least `count` items are there; false at the deadline.
    bool wait_for(std::size_t count, std::chrono::milliseconds deadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return items_.size() >= count; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace orvik::testing
