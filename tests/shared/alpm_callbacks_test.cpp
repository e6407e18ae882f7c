// The libalpm callbacks in a process that libalpm forked (for ldconfig, a scriptlet or a hook):
// there they must return at once, without taking a lock or touching their context, since another
// thread of the daemon may have held any lock at the moment of the fork.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "alpm/callbacks.hpp"
#include "support/log_capture.hpp"

namespace orvik::alpm {
namespace {

using namespace std::chrono_literals;

constexpr int kDeadlineMs = 10'000;

template <class T>
using State = detail::ChannelState<T>;

// The three channels of one call, built from their states so that a test can hold their locks.
struct Channels {
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    std::shared_ptr<State<LogMessage>> log = std::make_shared<State<LogMessage>>(16, wakeup);
    std::shared_ptr<State<UpdateProgress>> update =
        std::make_shared<State<UpdateProgress>>(16, wakeup);
    std::shared_ptr<State<DownloadProgress>> download =
        std::make_shared<State<DownloadProgress>>(16, wakeup);

    ProgressSenders senders() const {
        return {Sender<LogMessage>(log), Sender<UpdateProgress>(update),
                Sender<DownloadProgress>(download)};
    }
    std::size_t records() const {
        return log->queue.size() + update->queue.size() + download->queue.size();
    }
};

void call_log(void* context, alpm_loglevel_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_callback(context, level, format, args);
    va_end(args);
}

// One callback call and what it leaves behind in the process that made the handle.
struct Case {
    std::string what;
    std::function<void(CallbackContext&, alpm_question_t&)> call;
    // In the owner: records sent, the `corrupted` flag, and whether the question was answered.
    std::size_t records = 0;
    bool corrupted = false;
    bool answered = false;
};

std::vector<Case> cases() {
    static const char* kFile = "/var/lib/pacman/cache/foo-2-1-x86_64.pkg.tar.zst";
    return {
        {"log",
         [](CallbackContext& c, alpm_question_t&) {
             call_log(&c, ALPM_LOG_DEBUG, "executing \"%s\"\n", "/usr/bin/ldconfig");
         },
         1},
        {"progress",
         [](CallbackContext& c, alpm_question_t&) {
             progress_callback(&c, ALPM_PROGRESS_UPGRADE_START, "foo", 50, 2, 1);
         },
         1},
        {"download",
         [](CallbackContext& c, alpm_question_t&) {
             alpm_download_event_progress_t progress{.downloaded = 5, .total = 10};
             download_callback(&c, "foo.pkg.tar.zst", ALPM_DOWNLOAD_PROGRESS, &progress);
         },
         1},
        {"question",
         [](CallbackContext& c, alpm_question_t& q) {
             q.corrupted = {.type = ALPM_QUESTION_CORRUPTED_PKG,
                            .remove = 0,
                            .filepath = kFile,
                            .reason = ALPM_ERR_PKG_INVALID};
             question_callback(&c, &q);
         },
         0, true, true},
    };
}

// Waits for the child to end within the deadline; kills it when it does not. Its exit status, or
// nothing when it hung.
std::optional<int> wait_with_deadline(pid_t child) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0U));
    if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open failed";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return std::nullopt;
    }
    pollfd watched{pidfd, POLLIN, 0};
    const bool ended = ::poll(&watched, 1, kDeadlineMs) == 1;
    ::close(pidfd);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended) {
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AlpmCallbacks, InAForkedChildReturnAtOnceWhileAnotherThreadHoldsEveryLock) {
    testing::LogCapture log("debug");
    for (const auto& c : cases()) {
        Channels channels;
        auto context = make_callback_context(channels.senders());
        {
            // As the forwarding task of the call would at the moment of the fork.
            std::scoped_lock held(channels.log->mutex, channels.update->mutex,
                                  channels.download->mutex);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alpm_question_t question{};
                c.call(*context, question);
                const bool untouched = channels.records() == 0 && !context->corrupted &&
                                       question.corrupted.remove == 0;
                ::_exit(untouched ? 0 : 1);
            }
            EXPECT_EQ(wait_with_deadline(child), std::optional<int>(0))
                << c.what << ": the callback blocked or acted in the child";
        }
        // In the process that made the handle the same call does its work.
        alpm_question_t question{};
        c.call(*context, question);
        EXPECT_EQ(channels.records(), c.records) << c.what;
        EXPECT_EQ(context->corrupted, c.corrupted) << c.what;
        EXPECT_EQ(question.corrupted.remove == 1, c.answered) << c.what;
    }
}

}  // namespace
}  // namespace orvik::alpm
