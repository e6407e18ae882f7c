#include "dbus/bus/async_call.hpp"

#include <sdbus-c++/Error.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dbus/bus/connection.hpp"

namespace orvik::dbus {
namespace {

using Outcome = std::optional<Result<sdbus::MethodReply>>;

// Joins the library's reply callback with the waiting coroutine. The reply may arrive on the
// connection's event-loop thread before the call that sent it has returned; the coroutine is
// resumed only once both have happened, because resuming it may release the proxy that the
// sending call is still using. The first outcome wins: a reply, or the cancellation at shutdown,
// after which the connection's thread no longer touches the run time.
class PendingReply {
public:
    void wait(std::move_only_function<void(Outcome)> resume) {
        std::lock_guard lock(mutex_);
        resume_ = std::move(resume);
    }

    void arrived(Result<sdbus::MethodReply> result) {
        std::unique_lock lock(mutex_);
        if (result_ || done_) {
            return;
        }
        result_.emplace(std::move(result));
        if (sent_) {
            finish(lock);
        }
    }

    void sent() {
        std::unique_lock lock(mutex_);
        sent_ = true;
        if (result_) {
            finish(lock);
        }
    }

private:
    void finish(std::unique_lock<std::mutex>& lock) {
        done_ = true;
        auto resume = std::move(resume_);
        Outcome result = std::move(result_);
        lock.unlock();
        if (resume) {
            resume(std::move(result));
        }
    }

    std::mutex mutex_;
    bool sent_ = false;
    bool done_ = false;
    Outcome result_;
    std::move_only_function<void(Outcome)> resume_;
};

}  // namespace

asio::awaitable<Result<sdbus::MethodReply>> call_method(sdbus::IProxy& proxy,
                                                        const sdbus::MethodCall& call,
                                                        std::uint64_t timeout_usec,
                                                        std::stop_token stop) {
    const auto pending = std::make_shared<PendingReply>();
    const std::stop_callback cancel_on_stop(std::move(stop), [pending] {
        pending->arrived(fail("dbus", "the call was cancelled: the program is shutting down"));
    });
    auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [&proxy, &call, timeout_usec, &pending](auto handler) {
            pending->wait([handler = std::move(handler)](Outcome result) mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
            });
            try {
                // The pending call belongs to the proxy, which cancels it when it goes.
                proxy.callMethodAsync(
                    call,
                    [pending](sdbus::MethodReply reply, std::optional<sdbus::Error> error) {
                        if (error) {
                            pending->arrived(fail(from_sdbus(*error)));
                        } else {
                            pending->arrived(std::move(reply));
                        }
                    },
                    timeout_usec);
            } catch (const sdbus::Error& e) {
                pending->arrived(fail(from_sdbus(e)));
            }
            pending->sent();
        },
        asio::use_awaitable);
    co_return std::move(*outcome);
}

Result<void> expect_empty_reply(sdbus::MethodReply& reply) {
    char type = '\0';
    try {
        type = reply.peekType().first;
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
    if (type != '\0') {
        return fail("dbus",
                    "org.freedesktop.DBus.Error.InvalidSignature: the reply has a body where none "
                    "was expected");
    }
    return {};
}

}  // namespace orvik::dbus
