#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace orvik {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::post(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    if (joining_) {
        return;
    }
    queue_.push_back(std::move(work));
    // Each idle thread takes one piece of work; what is left over needs a thread of its own.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
            if (threads_.empty()) {
                queue_.pop_back();
                throw;
            }
            // The threads there are take it in turn.
        }
    }
    lock.unlock();
    ready_.notify_one();
}

void BlockingPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty() || joining_; });
        --idle_;
        if (queue_.empty()) {
            return;  // joining, and nothing is left
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what the work holds goes before the next wait
        lock.lock();
    }
}

void BlockingPool::join() noexcept {
    std::vector<std::thread> threads;
    {
        const std::scoped_lock lock(mutex_);
        joining_ = true;
        threads = std::move(threads_);
        threads_.clear();
    }
    ready_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

std::size_t BlockingPool::thread_count() const {
    const std::scoped_lock lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    const std::scoped_lock lock(mutex_);
    return idle_;
}

}  // namespace orvik
