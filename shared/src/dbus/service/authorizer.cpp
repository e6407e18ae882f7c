#include "dbus/service/authorizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/method_call.hpp"
#include "dbus/clients/bus_driver.hpp"
#include "dbus/service/service_stop.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus";

// Gives one of `uid`'s places in `per_user` back; a user whose count reaches nothing leaves the
// map.
void give_back(std::map<uid_t, std::size_t>& per_user, uid_t uid) {
    const auto user = per_user.find(uid);
    if (user == per_user.end()) {
        log::error(kTarget, "A polkit place was given back for user {}, who holds none", uid);
        return;
    }
    if (--user->second == 0) {
        per_user.erase(user);
    }
}

}  // namespace

// One call's place. Guarded by the authorizer's mutex.
struct Authorizer::Place {
    enum class State { waiting, out, refused };

    Caller caller;
    State state = State::waiting;
    // Why the place was taken away, when it is refused.
    Admission refusal = Admission::granted;
    // Set while the ticket's check waits for its turn.
    Resume resume;
};

Authorizer::Ticket::~Ticket() {
    if (place_) {
        authorizer_->release(place_);
    }
}

Authorizer::Authorizer(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                       std::shared_ptr<BusConnection> lookups, Options options)
    : runtime_(runtime),
      bus_(std::move(bus)),
      lookups_(std::move(lookups)),
      options_(std::move(options)),
      on_daemon_stopping_(options_.stopping, [this] { close(Admission::daemon_stopping); }),
      on_runtime_stop_(runtime.stop_token(), [this] { close(Admission::runtime_stopped); }) {}

Authorizer::~Authorizer() = default;

Caller Authorizer::identify(const std::string& bus_name) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto known = known_users_.find(bus_name); known != known_users_.end()) {
            return {.bus_name = bus_name, .uid = known->second};
        }
    }
    auto uid = connection_unix_user(lookups_->get(), bus_name);
    if (!uid) {
        // The bus no longer knows the name (a caller that asked for no reply may have left at
        // once): such callers share the places of one unknown user, and polkit, which looks the
        // name up itself, decides.
        log::debug(kTarget, "No user for {}: {}", bus_name, uid.error().text());
        return {.bus_name = bus_name, .uid = kUnknownUser};
    }
    const std::lock_guard lock(mutex_);
    if (known_users_.emplace(bus_name, *uid).second) {
        known_order_.push_back(bus_name);
        if (known_order_.size() > options_.known_callers) {
            known_users_.erase(known_order_.front());
            known_order_.pop_front();
        }
    }
    return {.bus_name = bus_name, .uid = *uid};
}

Error Authorizer::refusal(Admission why, const Options& options) {
    switch (why) {
        case Admission::caller_line_full:
            return Error(kCheckLineFull,
                         fmt::format("too many calls of this caller are waiting for "
                                     "authorization (at most {})",
                                     options.max_waiting_per_caller));
        case Admission::user_lines_full:
            return Error(kCheckLineFull,
                         fmt::format("too many calls of this user are waiting for authorization "
                                     "(at most {})",
                                     options.max_waiting_per_user));
        case Admission::daemon_stopping:
            return Error(kCheckDaemonStopping, kShuttingDown);
        case Admission::runtime_stopped:
        case Admission::granted:
            break;
    }
    return Error("polkit", "could not ask polkit for authorization: the daemon is stopping");
}

Result<Authorizer::Ticket> Authorizer::admit(const Caller& caller) {
    auto place = std::make_shared<Place>();
    place->caller = caller;
    std::unique_lock lock(mutex_);
    if (closed_) {
        return fail(refusal(*closed_, options_));
    }
    if (has_room_for(caller.uid)) {
        // Every waiting check that has room has been sent out already, so a check that goes out
        // at once passes over nobody.
        take_place(caller.uid);
        place->state = Place::State::out;
        return Ticket(*this, std::move(place));
    }
    auto line = lines_.find(caller);
    if (line != lines_.end() && line->second.size() >= options_.max_waiting_per_caller) {
        return fail(refusal(Admission::caller_line_full, options_));
    }
    if (const auto user = waiting_per_user_.find(caller.uid);
        user != waiting_per_user_.end() && user->second >= options_.max_waiting_per_user) {
        return fail(refusal(Admission::user_lines_full, options_));
    }
    if (line == lines_.end()) {
        line = lines_.try_emplace(caller).first;
        turns_.push_back(caller);
    }
    line->second.push_back(place);
    ++waiting_per_user_[caller.uid];
    return Ticket(*this, std::move(place));
}

asio::awaitable<Result<void>> Authorizer::check(Ticket ticket, std::string action_id) {
    if (const Admission admission = co_await wait_for_turn(ticket.place_);
        admission != Admission::granted) {
        co_return fail(refusal(admission, options_));
    }
    std::stop_token stop = runtime_.stop_token();
    auto checked = co_await check_authorization(*bus_, ticket.place_->caller.bus_name, action_id,
                                                std::move(stop), options_.time_limit);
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

void Authorizer::take_place(uid_t uid) {
    ++pending_;
    ++pending_per_user_[uid];
}

asio::awaitable<Authorizer::Admission> Authorizer::wait_for_turn(
    const std::shared_ptr<Place>& place) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Admission)>(
        [this, &place](auto handler) {
            Resume resume = [handler = std::move(handler)](Admission admission) mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), admission]() mutable {
                    std::move(handler)(admission);
                });
            };
            std::unique_lock lock(mutex_);
            switch (place->state) {
                case Place::State::waiting:
                    place->resume = std::move(resume);
                    return;
                case Place::State::out:
                    lock.unlock();
                    resume(Admission::granted);
                    return;
                case Place::State::refused:
                    const Admission why = place->refusal;
                    lock.unlock();
                    resume(why);
                    return;
            }
        },
        asio::use_awaitable);
}

void Authorizer::release(const std::shared_ptr<Place>& place) {
    std::vector<Resume> going_out;
    {
        const std::lock_guard lock(mutex_);
        const uid_t uid = place->caller.uid;
        switch (place->state) {
            case Place::State::out:
                --pending_;
                give_back(pending_per_user_, uid);
                going_out = hand_out_places();
                break;
            case Place::State::waiting: {
                // The call's task ended before its turn came (the run time stopped).
                const auto line = lines_.find(place->caller);
                if (line != lines_.end()) {
                    std::erase(line->second, place);
                    if (line->second.empty()) {
                        lines_.erase(line);
                        std::erase(turns_, place->caller);
                    }
                }
                give_back(waiting_per_user_, uid);
                break;
            }
            case Place::State::refused:
                break;
        }
        place->state = Place::State::refused;
    }
    for (auto& resume : going_out) {
        resume(Admission::granted);
    }
}

std::vector<Authorizer::Resume> Authorizer::hand_out_places() {
    // The places pass straight to the first checks of the callers whose turn it is, skipping
    // callers whose user has no place left; a caller goes to the back of the round when it has
    // more waiting. Each check goes out charged to the user of its own line.
    std::vector<Resume> going_out;
    while (!closed_ && pending_ < options_.max_pending) {
        const auto next = std::ranges::find_if(
            turns_, [this](const Caller& caller) { return has_room_for(caller.uid); });
        if (next == turns_.end()) {
            break;
        }
        Caller caller = std::move(*next);
        turns_.erase(next);
        const auto line = lines_.find(caller);
        const std::shared_ptr<Place> place = std::move(line->second.front());
        line->second.pop_front();
        give_back(waiting_per_user_, caller.uid);
        take_place(caller.uid);
        place->state = Place::State::out;
        if (place->resume) {
            going_out.push_back(std::move(place->resume));
        }
        if (line->second.empty()) {
            lines_.erase(line);
        } else {
            turns_.push_back(std::move(caller));
        }
    }
    return going_out;
}

void Authorizer::close(Admission why) {
    std::vector<Resume> refused;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = why;
        for (auto& [caller, places] : lines_) {
            for (auto& place : places) {
                place->state = Place::State::refused;
                place->refusal = why;
                if (place->resume) {
                    refused.push_back(std::move(place->resume));
                }
            }
        }
        lines_.clear();
        turns_.clear();
        waiting_per_user_.clear();
    }
    for (auto& resume : refused) {
        resume(why);
    }
}

namespace {

// Answers a call that got no place or no authorization.
void refuse(const sdbus::MethodCall& call, const std::string& sender, const Error& error) {
    log::warn(kTarget, "Refused {} from {}: {}", call.getMemberName(), sender, error.text());
    if (error.kind() == kCheckLineFull) {
        reply_error(call, kLimitsExceeded, error.text());
    } else if (error.kind() == kCheckDaemonStopping) {
        reply_error(call, kFailed, kShuttingDown);
    } else {
        reply_error(call, kAccessDenied, error.text());
    }
}

}  // namespace

std::optional<Authorizer::Ticket> admit(Authorizer& authorizer, const sdbus::MethodCall& call) {
    const std::string sender = sender_of(call);
    auto ticket = authorizer.admit(authorizer.identify(sender));
    if (!ticket) {
        refuse(call, sender, ticket.error());
        return std::nullopt;
    }
    return std::move(*ticket);
}

asio::awaitable<bool> authorize(Authorizer& authorizer, const sdbus::MethodCall& call,
                                Authorizer::Ticket ticket, std::string action_id) {
    Result<void> allowed = co_await authorizer.check(std::move(ticket), std::move(action_id));
    if (allowed) {
        co_return true;
    }
    refuse(call, sender_of(call), allowed.error());
    co_return false;
}

}  // namespace orvik::dbus
