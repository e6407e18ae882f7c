#include "dbus/polkit.hpp"

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <map>

#include "dbus/async_call.hpp"
#include "dbus/bus_connection.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

}  // namespace

asio::awaitable<Result<void>> check_authorization(BusConnection& bus, const std::string& bus_name,
                                                  const std::string& action_id,
                                                  std::stop_token stop,
                                                  std::chrono::microseconds time_limit) {
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::MethodCall call;
    try {
        proxy =
            sdbus::createProxy(bus.get(), sdbus::ServiceName{kService}, sdbus::ObjectPath{kPath});
        call = proxy->createMethodCall(sdbus::InterfaceName{kInterface},
                                       sdbus::MethodName{"CheckAuthorization"});
        const sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>> subject{
            "system-bus-name", {{"name", sdbus::Variant(bus_name)}}};
        call << subject << action_id << std::map<std::string, std::string>{}
             << kAllowUserInteraction << std::string{};
    } catch (const sdbus::Error& e) {
        co_return fail("polkit", "could not ask polkit for authorization: " + e.getMessage());
    }

    const auto timeout = static_cast<std::uint64_t>(std::max<std::int64_t>(time_limit.count(), 1));
    auto reply = co_await call_method(*proxy, call, timeout, std::move(stop));
    if (!reply) {
        co_return fail("polkit", "could not ask polkit for authorization: " + reply.error().text());
    }
    sdbus::Struct<bool, bool, std::map<std::string, std::string>> answer;
    try {
        *reply >> answer;
    } catch (const sdbus::Error& e) {
        co_return fail("polkit", "polkit gave an answer that cannot be read: " + e.getMessage());
    }
    if (!std::get<0>(answer)) {
        co_return fail("polkit", "not authorized for " + action_id);
    }
    co_return Result<void>{};
}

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

}  // namespace orvik::dbus
