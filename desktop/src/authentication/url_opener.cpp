#include "authentication/url_opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/unique_fd.hpp"
#include "http/client.hpp"

extern char** environ;

namespace orvik::authentication {
namespace {

constexpr const char* kErrorKind = "url_opener";

// Spawn attributes and file actions, released with their owner.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* actions() noexcept { return &actions_; }
    posix_spawnattr_t* attributes() noexcept { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::string error_text(int error) {
    return std::strerror(error);
}

// Through syscall(): glibc 2.36 declares the wrappers without C linkage for C++.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
void kill_through_pidfd(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
}

bool begins_with_scheme(std::string_view url) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (url.empty() || !is_alpha(url.front())) {
        return false;
    }
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') {
            return true;
        }
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

// How a child ended, as a clause for the error text.
std::optional<std::string> failure_of(const std::string& program, int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return std::nullopt;
        }
        return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return fmt::format("{} was killed by signal {}", program, WTERMSIG(status));
    }
    return fmt::format("{} ended with wait status {}", program, status);
}

// Waits for `pid` to end; kills it when `stop` is requested first. Returns the wait status, or
// nothing when the wait was given up on a stop request.
std::optional<int> wait_for_child(pid_t pid, const std::stop_token& stop) {
    int status = 0;
    const UniqueFd pidfd(open_pidfd(pid));
    const UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (pidfd.get() >= 0 && stopped.get() >= 0) {
        const std::stop_callback wake(stop, [fd = stopped.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        });
        pollfd watched[2] = {{pidfd.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(watched, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready > 0 && (watched[1].revents & POLLIN) != 0 &&
                (watched[0].revents & POLLIN) == 0) {
                kill_through_pidfd(pidfd.get());
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return std::nullopt;
            }
            break;  // the child ended (or poll failed: waitpid below tells)
        }
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Runs one opener to its end; nothing on success, the clause for the error text otherwise.
std::optional<std::string> run_opener(const UrlOpenerCommand& command, const std::string& url,
                                      const std::stop_token& stop, bool& cancelled) {
    std::vector<std::string> words;
    words.reserve(command.arguments.size() + 2);
    words.push_back(command.program);
    words.insert(words.end(), command.arguments.begin(), command.arguments.end());
    words.push_back(url);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
    // A clean start whatever this process did with its signals.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    ::posix_spawnattr_setsigmask(setup.attributes(), &none);
    ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
    ::posix_spawnattr_setflags(setup.attributes(),
                               static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(),
                                       setup.attributes(), argv.data(), environ);
    if (spawned != 0) {
        return fmt::format("{} could not be started: {}", command.program, error_text(spawned));
    }
    const auto status = wait_for_child(pid, stop);
    if (!status) {
        cancelled = true;
        return fmt::format("{} was stopped", command.program);
    }
    if (*status == -1) {
        return fmt::format("{} could not be waited for: {}", command.program, error_text(errno));
    }
    return failure_of(command.program, *status);
}

}  // namespace

std::vector<UrlOpenerCommand> default_url_openers() {
    return {
        {"xdg-open", {}},
        {"gio", {"open"}},
        {"kde-open", {}},
        {"gnome-open", {}},
    };
}

Result<void> open_url(std::string_view url, std::span<const UrlOpenerCommand> openers,
                      std::stop_token stop) {
    const std::string target(url);
    if (!begins_with_scheme(target)) {
        return fail(kErrorKind, fmt::format("couldn't open {} in a web browser: not a URL",
                                            http::redact_url(target)));
    }
    std::string failures;
    for (const auto& opener : openers) {
        bool cancelled = false;
        auto failure = run_opener(opener, target, stop, cancelled);
        if (!failure) {
            return {};
        }
        if (!failures.empty()) {
            failures += "; ";
        }
        failures += *failure;
        if (cancelled) {
            break;
        }
    }
    if (failures.empty()) {
        failures = "no URL opener to try";
    }
    // The error is logged: the address may carry a password (ORVIK_SERVER).
    return fail(kErrorKind, fmt::format("couldn't open {} in a web browser: {}",
                                        http::redact_url(target), failures));
}

Result<void> open_url_in_browser(const std::string& url, std::stop_token stop) {
    const auto openers = default_url_openers();
    return open_url(url, openers, std::move(stop));
}

}  // namespace orvik::authentication
