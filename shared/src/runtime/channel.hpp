#pragma once

// A bounded channel from many senders to one receiver, for records that must never make their
// producer wait. The channel holds at most `capacity` records; a record sent while it is full
// waits in the sender's queue, in order, and moves in as soon as the receiver makes room. So a
// producer (a libalpm callback) never blocks, the channel stays bounded, and the records of one
// channel arrive in the order they were sent.
//
// The channel is closed for the receiver when every sender has been released and nothing is left
// in it. Releasing the receiver discards what is left and makes every later send fail.
//
// Sends and the closing ring the wakeup. One made to ring only when armed (Wakeup::Ring) is rung
// only once its waiter has armed it, that is when the receiver is about to sleep; a receiver that
// is busy, or that looks again by itself soon, then costs the senders no cross-thread wakeup.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wakeup.hpp"

namespace orvik {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    ChannelState(std::size_t room, std::shared_ptr<Wakeup> wake) : capacity(room), wakeup(wake) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> queue;    // what the channel holds (at most `capacity`)
    std::deque<T> waiting;  // sent while the channel was full, in order
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Wakeup> wakeup;
};

}  // namespace detail

// A sending end; copies share the channel, and the channel closes when the last one goes.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Hands `value` over without waiting. False when the receiver is gone (the channel is closed).
    bool send(T value) {
        if (!state_) {
            return false;
        }
        bool armed = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            if (state_->waiting.empty() && state_->queue.size() < state_->capacity) {
                state_->queue.push_back(std::move(value));
            } else {
                state_->waiting.push_back(std::move(value));
            }
            // Read under the lock: a receiver that armed the wakeup before it last looked into
            // this channel is seen armed here, and one that looks later finds the record.
            armed = state_->wakeup->armed();
        }
        if (armed) {
            state_->wakeup->notify_armed();
        }
        return true;
    }

private:
    void attach() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    void detach() noexcept {
        if (!state_) {
            return;
        }
        bool armed = false;
        {
            std::lock_guard lock(state_->mutex);
            armed = --state_->senders == 0 && state_->wakeup->armed();
        }
        if (armed) {
            state_->wakeup->notify_armed();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { release(); }

    // The next record, if one is there; makes room for the first waiting one.
    std::optional<T> try_receive() {
        if (!state_) {
            return std::nullopt;
        }
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        if (!state_->waiting.empty()) {
            state_->queue.push_back(std::move(state_->waiting.front()));
            state_->waiting.pop_front();
        }
        return value;
    }

    // Moves every record that the channel holds (at most its capacity) to the end of `out`, in
    // order, and lets as many waiting ones in; returns how many were taken.
    std::size_t take_into(std::vector<T>& out) {
        if (!state_) {
            return 0;
        }
        std::lock_guard lock(state_->mutex);
        const std::size_t taken = state_->queue.size();
        for (auto& value : state_->queue) {
            out.push_back(std::move(value));
        }
        state_->queue.clear();
        while (!state_->waiting.empty() && state_->queue.size() < state_->capacity) {
            state_->queue.push_back(std::move(state_->waiting.front()));
            state_->waiting.pop_front();
        }
        return taken;
    }

    // Every sender is gone and nothing is left.
    [[nodiscard]] bool closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Records in the channel itself (never more than its capacity).
    [[nodiscard]] std::size_t held() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // Discards what is left; later sends fail. Returns how many records were still waiting for
    // room (their sends fail now; what was in the channel itself is simply dropped).
    std::size_t release() noexcept {
        if (!state_) {
            return 0;
        }
        std::size_t refused = 0;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
            refused = state_->waiting.size();
            state_->waiting.clear();
        }
        state_.reset();
        return refused;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` records whose sends and closing ring `wakeup` (see above).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               std::shared_ptr<Wakeup> wakeup) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(wakeup));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvik
