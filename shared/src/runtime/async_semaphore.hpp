#pragma once

// A counting semaphore for coroutines: at most `count` holders at a time; the others wait without
// blocking a worker, get their turn in the order they asked, and give up at a deadline.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvik {

class AsyncSemaphore {
public:
    // One turn, given back when it is destroyed.
    class Permit {
    public:
        explicit Permit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
        Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (semaphore_ != nullptr) {
                semaphore_->release();
            }
        }

    private:
        AsyncSemaphore* semaphore_;
    };

    explicit AsyncSemaphore(std::size_t count) : available_(count) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A turn when one is free now, else nothing.
    std::optional<Permit> try_acquire() {
        std::lock_guard lock(state_);
        if (available_ == 0) {
            return std::nullopt;
        }
        --available_;
        return Permit(*this);
    }

    // A turn, or nothing when `deadline` passes first. The semaphore must outlive every waiter.
    asio::awaitable<std::optional<Permit>> acquire(std::chrono::steady_clock::time_point deadline) {
        const auto executor = co_await asio::this_coro::executor;
        const bool granted =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
                [this, executor, deadline](auto handler) {
                    auto resume = [handler = std::move(handler)](bool got) mutable {
                        auto ex = asio::get_associated_executor(handler);
                        asio::post(ex, [handler = std::move(handler), got]() mutable {
                            std::move(handler)(got);
                        });
                    };
                    std::unique_lock lock(state_);
                    if (available_ > 0) {
                        --available_;
                        lock.unlock();
                        resume(true);
                        return;
                    }
                    auto waiter = std::make_shared<Waiter>(std::move(resume), executor, deadline);
                    waiters_.push_back(waiter);
                    // The timer is only touched under the lock.
                    waiter->timer.async_wait([this, weak = std::weak_ptr<Waiter>(waiter)](
                                                 const std::error_code&) { expire(weak); });
                },
                asio::use_awaitable);
        if (!granted) {
            co_return std::nullopt;
        }
        co_return Permit(*this);
    }

private:
    struct Waiter {
        Waiter(std::move_only_function<void(bool)> wake, const asio::any_io_executor& executor,
               std::chrono::steady_clock::time_point deadline)
            : resume(std::move(wake)), timer(executor, deadline) {}
        std::move_only_function<void(bool)> resume;
        asio::steady_timer timer;
        bool done = false;
    };

    void expire(const std::weak_ptr<Waiter>& weak) {
        // A waiter that is gone went with the semaphore: `this` must not be touched then.
        const auto waiter = weak.lock();
        if (!waiter) {
            return;
        }
        std::unique_lock lock(state_);
        if (waiter->done) {
            return;  // granted before the deadline: the wait was cancelled
        }
        waiter->done = true;
        std::erase(waiters_, waiter);
        auto resume = std::move(waiter->resume);
        lock.unlock();
        resume(false);
    }

    void release() {
        std::unique_lock lock(state_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        // The turn passes straight to the first waiter.
        const auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->done = true;
        next->timer.cancel();
        auto resume = std::move(next->resume);
        lock.unlock();
        resume(true);
    }

    std::mutex state_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvik
