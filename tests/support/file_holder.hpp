#pragma once

// A child process that keeps a file open under a command name of the test's choosing, the way
// another program holds a lock file, until the holder is destroyed.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvik::testing {

class FileHolder {
public:
    // Starts the child and returns once it has the file open. `name` is what the child's
    // /proc/<pid>/comm says (at most 15 bytes are kept). Throws std::runtime_error when the child
    // cannot be started or cannot open the file.
    FileHolder(const std::filesystem::path& file, const std::string& name);
    // Kills the child and waits for it.
    ~FileHolder();

    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace orvik::testing
