#include "dbus/service/authorizer.hpp"

#include <fmt/format.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "dbus/bus/method_call.hpp"
#include "dbus/clients/bus_driver.hpp"
#include "dbus/service/service_stop.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

}  // namespace

// A check's place among those out at polkit; leaving it hands it to the next check in turn.
class Authorizer::Turn {
public:
    Turn(Authorizer& authorizer, uid_t uid) : authorizer_(authorizer), uid_(uid) {}
    ~Turn() { authorizer_.finished(uid_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    Authorizer& authorizer_;
    uid_t uid_;
};

Authorizer::Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus, Options options)
    : runtime_(runtime),
      bus_(std::move(bus)),
      options_(std::move(options)),
      on_daemon_stopping_(options_.stopping, [this] { close(Admission::daemon_stopping); }),
      on_runtime_stop_(runtime.stop_token(), [this] { close(Admission::runtime_stopped); }) {}

asio::awaitable<Result<Caller>> Authorizer::identify(std::string bus_name) {
    auto uid = co_await connection_unix_user(*bus_, bus_name, runtime_.stop_token());
    if (!uid) {
        co_return fail(std::move(uid.error()));
    }
    co_return Caller{.bus_name = std::move(bus_name), .uid = *uid};
}

asio::awaitable<Result<void>> Authorizer::check(Caller caller, std::string action_id) {
    switch (co_await wait_for_turn(caller)) {
        case Admission::granted:
            break;
        case Admission::line_full:
            co_return fail(
                kCheckLineFull,
                fmt::format("too many calls of this caller are waiting for authorization "
                            "(at most {})",
                            options_.max_waiting_per_caller));
        case Admission::daemon_stopping:
            co_return fail(kCheckDaemonStopping, kShuttingDown);
        case Admission::runtime_stopped:
            co_return fail("polkit",
                           "could not ask polkit for authorization: the daemon is stopping");
    }
    const Turn turn(*this, caller.uid);
    std::stop_token stop = runtime_.stop_token();
    auto checked = co_await check_authorization(*bus_, caller.bus_name, action_id, std::move(stop),
                                                options_.time_limit);
    if (checked && options_.stopping.stop_requested()) {
        // The answer came after the daemon was asked to stop: the operation does not start.
        co_return fail(kCheckDaemonStopping, kShuttingDown);
    }
    co_return checked;
}

bool Authorizer::has_room_for(uid_t uid) const {
    if (pending_ >= options_.max_pending) {
        return false;
    }
    const auto user = pending_per_user_.find(uid);
    return user == pending_per_user_.end() || user->second < options_.max_pending_per_user;
}

asio::awaitable<Authorizer::Admission> Authorizer::wait_for_turn(const Caller& caller) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Admission)>(
        [this, &caller](auto handler) {
            Resume resume = [handler = std::move(handler)](Admission admission) mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), admission]() mutable {
                    std::move(handler)(admission);
                });
            };
            std::unique_lock lock(mutex_);
            Admission admission = Admission::granted;
            if (closed_) {
                admission = *closed_;
            } else if (has_room_for(caller.uid)) {
                // Every waiting check that has room has been sent out already, so a check that
                // goes out at once passes over nobody.
                ++pending_;
                ++pending_per_user_[caller.uid];
            } else {
                auto line = lines_.find(caller.bus_name);
                const std::size_t waiting = line == lines_.end() ? 0 : line->second.waiting.size();
                if (waiting >= options_.max_waiting_per_caller) {
                    admission = Admission::line_full;
                } else {
                    if (line == lines_.end()) {
                        line =
                            lines_.emplace(caller.bus_name, Line{.uid = caller.uid, .waiting = {}})
                                .first;
                        turns_.push_back(caller.bus_name);
                    }
                    line->second.waiting.push_back(std::move(resume));
                    return;
                }
            }
            lock.unlock();
            resume(admission);
        },
        asio::use_awaitable);
}

void Authorizer::finished(uid_t uid) {
    std::vector<Resume> going_out;
    {
        const std::lock_guard lock(mutex_);
        --pending_;
        if (const auto user = pending_per_user_.find(uid); --user->second == 0) {
            pending_per_user_.erase(user);
        }
        // The places pass straight to the first checks of the callers whose turn it is, skipping
        // callers whose user has no place left; a caller goes to the back of the round when it
        // has more waiting.
        while (!closed_ && pending_ < options_.max_pending) {
            std::size_t next = 0;
            while (next < turns_.size() && !has_room_for(lines_.at(turns_[next]).uid)) {
                ++next;
            }
            if (next == turns_.size()) {
                break;
            }
            std::string caller = std::move(turns_[next]);
            turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(next));
            const auto line = lines_.find(caller);
            going_out.push_back(std::move(line->second.waiting.front()));
            line->second.waiting.pop_front();
            ++pending_;
            ++pending_per_user_[line->second.uid];
            if (line->second.waiting.empty()) {
                lines_.erase(line);
            } else {
                turns_.push_back(std::move(caller));
            }
        }
    }
    for (auto& resume : going_out) {
        resume(Admission::granted);
    }
}

void Authorizer::close(Admission why) {
    std::map<std::string, Line> lines;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = why;
        lines.swap(lines_);
        turns_.clear();
    }
    for (auto& [caller, line] : lines) {
        for (auto& resume : line.waiting) {
            resume(why);
        }
    }
}

asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                std::string action_id) {
    const std::string sender = sender_of(call);
    auto caller = co_await authorizer.identify(sender);
    if (!caller) {
        // The bus no longer knows the name (a caller that asked for no reply may have left at
        // once): such callers share the places of one unknown user, and polkit, which looks the
        // name up itself, decides.
        log::debug(kTarget, "No user for {}: {}", sender, caller.error().text());
        caller = Caller{.bus_name = sender, .uid = kUnknownUser};
    }
    Result<void> allowed = co_await authorizer.check(std::move(*caller), action_id);
    if (allowed) {
        co_return true;
    }
    const Error& error = allowed.error();
    log::warn(kTarget, "Refused {} from {}: {}", call.getMemberName(), sender, error.text());
    if (error.kind() == kCheckLineFull) {
        reply_error(call, kLimitsExceeded, error.text());
    } else if (error.kind() == kCheckDaemonStopping) {
        reply_error(call, kFailed, kShuttingDown);
    } else {
        reply_error(call, kAccessDenied, error.text());
    }
    co_return false;
}

}  // namespace orvik::dbus
