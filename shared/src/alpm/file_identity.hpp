#pragma once

// Which file a path names. Device and inode alone do not tell a file apart from one made later
// under the same name: ext4 and xfs give a new file the inode number freed just before. A new file
// is also told apart by its status change time and, where the file system keeps it, its birth
// time, both to the nanosecond.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace orvik::alpm {

// A moment as the file system records it.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const FileTime&) const = default;
};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    // The last change of the file's status (ctime); nothing where the file system does not say.
    std::optional<FileTime> changed;
    // When the file was made (statx's btime); nothing where the file system does not keep it.
    std::optional<FileTime> born;

    // Two identities are the same file only if every part matches, a time that one of them lacks
    // included: a doubt counts as another file.
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `path` names (a symbolic link is followed, as stat(2) does);
// nothing when there is no such file. An error's text is the system's message for the cause.
Result<std::optional<FileIdentity>> identify_file(const std::filesystem::path& path);

}  // namespace orvik::alpm
