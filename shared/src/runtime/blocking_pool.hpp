#pragma once

// The threads for blocking work of a run time. None runs before the first piece of work: a
// thread is started when work arrives and every thread is busy, up to the pool's bound; past the
// bound, work waits in arrival order for the next thread that becomes free. Threads, once
// started, stay until the pool is joined.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik {

class BlockingPool {
public:
    // `max_threads` is at least 1.
    explicit BlockingPool(std::size_t max_threads);
    // Joins.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `work` (which must not throw) and starts a thread for it when none is free and the
    // bound allows one. Throws std::system_error when a thread is needed, none exists yet and it
    // cannot be started; the work is then not queued. After join() the work is dropped.
    void post(std::move_only_function<void()> work);

    // Runs the work queued so far to its end and stops the threads. Later calls do nothing.
    void join() noexcept;

    // Threads started so far, and those of them waiting for work.
    [[nodiscard]] std::size_t thread_count() const;
    [[nodiscard]] std::size_t idle_count() const;

private:
    void serve();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool joining_ = false;
};

}  // namespace orvik
