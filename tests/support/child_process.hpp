#pragma once

// Runs a program for a test with its own environment, reading its standard error as it goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

// `name` looked up in PATH, as a shell would; throws when it is not there.
std::filesystem::path find_program(const std::string& name);

class ChildProcess {
public:
    // Starts `program` with `args` and the test's environment changed by `environment` (an empty
    // value removes a variable). Standard output goes to /dev/null, standard error to a pipe.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Reads standard error until a line containing `text` has arrived; false at the deadline or
    // when the program closed its standard error first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline);

    // Waits for the program to end and returns its exit status (-1 at the deadline; a signal
    // gives 128 plus the signal number). Reads the rest of its standard error on the way.
    int wait_for_exit(std::chrono::milliseconds deadline);

    // Whether the program is still running.
    bool running();

    // Sends SIGTERM and waits for the program to end.
    void terminate();

    // Everything read from standard error so far.
    [[nodiscard]] const std::string& stderr_text() const noexcept { return stderr_; }

private:
    // Reads what is there within `wait`; false once standard error is closed.
    bool read_some(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string stderr_;
    std::optional<int> status_;
};

}  // namespace orvik::testing
