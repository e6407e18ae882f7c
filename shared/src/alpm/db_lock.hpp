#pragma once

// The package database lock (db.lck): who holds it, and removing a lock file that nobody holds.

#include <filesystem>

#include "alpm/file_identity.hpp"
#include "alpm/paths.hpp"
#include "core/error.hpp"

namespace orvik::alpm {

// Succeeds when no package manager holds the database; removes a lock file nobody holds. The
// lock is held while a process has the lock file open (as libalpm keeps it while it holds the
// lock) or while one of the known package managers runs.
Result<void> check_db_lock(const Paths& paths);

// What became of a lock file found stale.
enum class StaleLock {
    removed,   // it was still the same file, and is gone now
    gone,      // somebody else removed it first
    replaced,  // another file has taken its place: a new lock, left alone
};

// Removes `lock_file` if it is still the file `checked` describes (device, inode, change time and
// birth time), with the warning that a stale lock is removed. A new lock file that got the inode
// number of the checked one is another file.
Result<StaleLock> remove_stale_lock(const std::filesystem::path& lock_file,
                                    const FileIdentity& checked);

}  // namespace orvik::alpm
