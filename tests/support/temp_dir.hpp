#pragma once

// Directories of a test's own.

#include <filesystem>
#include <string>

namespace orvik::testing {

// A new directory in `parent`, its name `prefix` followed by a unique suffix; throws when it
// cannot be made. Its maker removes it.
std::filesystem::path make_temp_dir(
    const std::string& prefix,
    const std::filesystem::path& parent = std::filesystem::temp_directory_path());

// A directory made as make_temp_dir makes one, removed with all it holds when this goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix,
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path())
        : path_(make_temp_dir(prefix, parent)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvik::testing
