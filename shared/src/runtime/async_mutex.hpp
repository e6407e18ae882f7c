#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking a worker,
// and waiters get it in the order they asked for it.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace orvik {

class AsyncMutex {
public:
    // Holds the mutex until it is destroyed.
    class Guard {
    public:
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) {
                mutex_->unlock();
            }
        }

    private:
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                auto resume = [handler = std::move(handler)]() mutable {
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, std::move(handler));
                };
                std::unique_lock lock(state_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    resume();
                } else {
                    waiters_.emplace_back(std::move(resume));
                }
            },
            asio::use_awaitable);
        co_return Guard(*this);
    }

private:
    void unlock() {
        std::unique_lock lock(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The mutex passes straight to the first waiter.
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        next();
    }

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace orvik
