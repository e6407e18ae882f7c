#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace orvik {

// The whole content of a file. On failure the error's text is the system's message for the
// cause ("No such file or directory", "Is a directory"), without the path: callers add it where
// it belongs in their own text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace orvik
