#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik {

// The whole content of a file. On failure the error's text is the system's message for the
// cause ("No such file or directory", "Is a directory"), without the path: callers add it where
// it belongs in their own text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `file` with `content` atomically: a temporary file (owner read/write only) in the same
// directory is written, synced and renamed over it, so a reader sees the old or the new content,
// never a part. On failure the old file stays as it was; the error reads
// "couldn't write <path>: <cause>".
//
// The temporary file is named ".<name>.XXXXXX" (six random letters and digits). Writers of one
// directory take turns on an flock(2) of the directory; each first removes the temporary files
// of `file` that a writer left behind when it died before its rename.
Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace orvik
