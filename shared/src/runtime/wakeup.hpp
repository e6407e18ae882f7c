#pragma once

// Wakes one waiting coroutine. A notification that comes while nobody waits is kept, so the next
// wait returns at once: nothing is lost between a check and the wait that follows it. A wait also
// ends when `stop` is requested (the run time's shutdown), so no waiter is left behind.
//
// A wakeup made to ring only when armed spares producers the wakeups that the waiter does not
// need: the waiter arms it, then looks for work once more, then waits; a producer that publishes
// work and finds the wakeup armed (under the same lock that guards the work, see
// runtime/channel.hpp) calls notify_armed(), and only the first of them notifies. A plain wakeup
// counts as armed all the time, so every notify_armed() notifies.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>

namespace orvik {

class Wakeup {
public:
    enum class Ring { always, when_armed };

    Wakeup() = default;
    explicit Wakeup(Ring ring) : when_armed_(ring == Ring::when_armed) {}

    void notify() {
        std::unique_lock lock(mutex_);
        if (waiter_) {
            auto resume = std::move(waiter_);
            waiter_ = nullptr;
            lock.unlock();
            resume();
        } else {
            pending_ = true;
        }
    }

    // Asks the producers to notify at their next piece of work.
    void arm() noexcept { armed_.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool armed() const noexcept {
        return !when_armed_ || armed_.load(std::memory_order_relaxed);
    }
    // Notifies if the wakeup is still armed, and disarms it.
    void notify_armed() {
        if (!when_armed_ || armed_.exchange(false, std::memory_order_acq_rel)) {
            notify();
        }
    }

    asio::awaitable<void> wait(std::stop_token stop) {
        const std::stop_callback wake_on_stop(std::move(stop), [this] { notify(); });
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                auto resume = [handler = std::move(handler)]() mutable {
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, std::move(handler));
                };
                std::unique_lock lock(mutex_);
                if (pending_) {
                    pending_ = false;
                    lock.unlock();
                    resume();
                } else {
                    waiter_ = std::move(resume);
                }
            },
            asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::move_only_function<void()> waiter_;
    const bool when_armed_ = false;
    std::atomic<bool> armed_{false};
};

}  // namespace orvik
