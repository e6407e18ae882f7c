#include "support/file_holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvik::testing {
namespace {

constexpr int kReadyTimeoutMs = 10'000;

// The child, between fork and _exit: only async-signal-safe calls. It keeps nothing of the
// test's own descriptors, so it holds the one file it opens and its end of the ready pipe.
[[noreturn]] void hold(const char* file, const char* name, int ready) {
    if (ready != 3) {
        ::dup2(ready, 3);
    }
    ::close_range(4, ~0U, 0);
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    const char answer = ::open(file, O_RDONLY) >= 0 ? '1' : '0';
    [[maybe_unused]] const auto written = ::write(3, &answer, 1);
    ::close(3);
    for (;;) {
        ::pause();
    }
}

}  // namespace

FileHolder::FileHolder(const std::filesystem::path& file, const std::string& name) {
    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
    }
    const std::string path = file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        hold(path.c_str(), name.c_str(), ready[1]);
    }
    ::close(ready[1]);
    if (pid_ < 0) {
        ::close(ready[0]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
    char answer = 0;
    const bool answered =
        ::poll(&wait, 1, kReadyTimeoutMs) == 1 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!answered || answer != '1') {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the child could not open " + path);
    }
}

FileHolder::~FileHolder() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace orvik::testing
