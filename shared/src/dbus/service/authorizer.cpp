#include "dbus/service/authorizer.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/bus/method_call.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

}  // namespace

// A check's place among those out at polkit; leaving it hands it to the next check in turn.
class Authorizer::Turn {
public:
    explicit Turn(Authorizer& authorizer) : authorizer_(authorizer) {}
    ~Turn() { authorizer_.finished(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    Authorizer& authorizer_;
};

Authorizer::Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus, Options options)
    : runtime_(runtime),
      bus_(std::move(bus)),
      options_(options),
      on_stop_(runtime.stop_token(), [this] { stop(); }) {}

asio::awaitable<Result<void>> Authorizer::check(std::string bus_name, std::string action_id) {
    if (!co_await wait_for_turn(bus_name)) {
        co_return fail("polkit", "could not ask polkit for authorization: the daemon is stopping");
    }
    const Turn turn(*this);
    std::stop_token stop = runtime_.stop_token();
    co_return co_await check_authorization(*bus_, bus_name, action_id, std::move(stop),
                                           options_.time_limit);
}

asio::awaitable<bool> Authorizer::wait_for_turn(const std::string& bus_name) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, &bus_name](auto handler) {
            Resume resume = [handler = std::move(handler)](bool granted) mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), granted]() mutable {
                    std::move(handler)(granted);
                });
            };
            std::unique_lock lock(mutex_);
            if (stopped_ || pending_ < options_.max_pending) {
                // Checks wait only while every place is taken, so nobody is passed over here.
                const bool granted = !stopped_;
                pending_ += granted ? 1 : 0;
                lock.unlock();
                resume(granted);
                return;
            }
            auto& line = waiting_[bus_name];
            if (line.empty()) {
                turns_.push_back(bus_name);
            }
            line.push_back(std::move(resume));
        },
        asio::use_awaitable);
}

void Authorizer::finished() {
    std::unique_lock lock(mutex_);
    if (stopped_ || turns_.empty()) {
        --pending_;
        return;
    }
    // The place passes straight to the first check of the caller whose turn it is, and that
    // caller goes to the back of the round when it has more waiting.
    std::string caller = std::move(turns_.front());
    turns_.pop_front();
    const auto line = waiting_.find(caller);
    Resume next = std::move(line->second.front());
    line->second.pop_front();
    if (line->second.empty()) {
        waiting_.erase(line);
    } else {
        turns_.push_back(std::move(caller));
    }
    lock.unlock();
    next(true);
}

void Authorizer::stop() {
    std::map<std::string, std::deque<Resume>> waiting;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        waiting.swap(waiting_);
        turns_.clear();
    }
    for (auto& [caller, line] : waiting) {
        for (auto& resume : line) {
            resume(false);
        }
    }
}

asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                std::string action_id) {
    const std::string sender = sender_of(call);
    auto allowed = co_await authorizer.check(sender, action_id);
    if (allowed) {
        co_return true;
    }
    log::warn(kTarget, "Refused {} from {}: {}", call.getMemberName(), sender,
              allowed.error().text());
    reply_error(call, kAccessDenied, allowed.error().text());
    co_return false;
}

}  // namespace orvik::dbus
