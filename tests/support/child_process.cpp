#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace orvik::testing {

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    throw std::runtime_error(name + " is not in PATH");
}
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        out.push_back(name + "=" + value);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& environment) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = merged_environment(environment);
    auto envp = pointers(env_texts);

    const int rc =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("could not start " + program + ": " + std::strerror(rc));
    }
    stderr_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
    if (running()) {
        terminate();
    }
    if (stderr_fd_ >= 0) {
        ::close(stderr_fd_);
    }
}

bool ChildProcess::read_some(std::chrono::milliseconds wait) {
    if (stderr_fd_ < 0) {
        return false;
    }
    pollfd pfd{stderr_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(0, wait.count())));
    if (ready <= 0) {
        return true;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(stderr_fd_, buffer.data(), buffer.size());
    if (n <= 0) {
        ::close(stderr_fd_);
        stderr_fd_ = -1;
        return false;
    }
    stderr_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (stderr_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !read_some(left)) {
            return stderr_.find(text) != std::string::npos;
        }
    }
    return true;
}

bool ChildProcess::running() {
    if (status_ || pid_ < 0) {
        return false;
    }
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return rc == 0;
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    // Standard error closes when the program ends (it has no children that keep it open).
    while (read_some(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
        if (Clock::now() >= end) {
            return -1;
        }
    }
    if (!status_ && pid_ >= 0) {
        // Standard error is closed, so the program has ended or is ending.
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return status_.value_or(-1);
}

void ChildProcess::terminate() {
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

}  // namespace orvik::testing
