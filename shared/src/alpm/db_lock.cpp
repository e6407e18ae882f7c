#include "alpm/db_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"

namespace orvik::alpm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "liborvik::alpm";

// Process names of the package managers that may hold the database lock.
constexpr std::array<std::string_view, 5> kPackageManagers{"yay", "paru", "pamac", "pacman",
                                                           "trizen"};

// How often the check starts over when the lock file is replaced while it is being checked.
constexpr int kAttempts = 3;

Error io_error(int error_number) {
    return Error("io", std::system_category().message(error_number));
}

// The command name of the process behind a /proc entry; nothing when it cannot be read.
std::optional<std::string> process_name(const fs::path& process) {
    std::ifstream comm(process / "comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) {
        return std::nullopt;
    }
    return name;
}

// Whether the link of a descriptor entry names a file called like the lock file. Reading the
// link only asks the kernel for the name it keeps and never reaches the file's own file system,
// so an open file on a hung network mount or a dead FUSE mount cannot stall the check.
bool link_names(const fs::path& descriptor, const fs::path& lock_name) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(descriptor.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return false;
    }
    return fs::path(std::string(target.data(), static_cast<std::size_t>(length))).filename() ==
           lock_name;
}

// Whether the process behind a /proc entry has the file `lock` open. libalpm keeps its lock file
// open for as long as it holds the lock, so this finds a holder whatever the program is called.
// Only descriptors whose link names the lock file are followed; their files may have been opened
// under another path or in another mount namespace, so device and inode decide. An open file
// keeps its inode number to itself, so a file found this way is the lock file or one made after
// it with its freed number, a new lock: either way the lock is held.
bool has_open(const fs::path& process, const fs::path& lock_name, const FileIdentity& lock) {
    // The process may end while its descriptors are read; that ends the scan without an error.
    std::error_code error;
    for (fs::directory_iterator entry(process / "fd", error), end; !error && entry != end;
         entry.increment(error)) {
        if (!link_names(entry->path(), lock_name)) {
            continue;
        }
        struct stat file{};
        if (::stat(entry->path().c_str(), &file) == 0 && file.st_dev == lock.device &&
            file.st_ino == lock.inode) {
            return true;
        }
    }
    return false;
}

// The name of a process that holds the lock file `lock`, if one does.
std::optional<std::string> lock_holder(const Paths& paths, const FileIdentity& lock) {
    const fs::path lock_name = paths.lock_file.filename();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(paths.proc_dir, error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() ||
            !std::ranges::all_of(pid, [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        const auto name = process_name(entry.path());
        if (name && is_valid_utf8(*name)) {
            const std::string folded = ascii_lower(*name);
            if (std::ranges::find(kPackageManagers, folded) != kPackageManagers.end()) {
                return folded;
            }
        }
        if (has_open(entry.path(), lock_name, lock)) {
            return name ? to_valid_utf8(ascii_lower(*name)) : pid;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<StaleLock> remove_stale_lock(const fs::path& lock_file, const FileIdentity& checked) {
    auto now = identify_file(lock_file);
    if (!now) {
        return fail(std::move(now.error()));
    }
    if (!*now) {
        return StaleLock::gone;
    }
    if (**now != checked) {
        return StaleLock::replaced;
    }
    log::warn(kTarget, "Removing stale pacman lock file!");
    if (::unlink(lock_file.c_str()) != 0) {
        return fail(io_error(errno));
    }
    return StaleLock::removed;
}

Result<void> check_db_lock(const Paths& paths) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto lock = identify_file(paths.lock_file);
        if (!lock || !*lock) {
            return {};
        }
        if (auto holder = lock_holder(paths, **lock)) {
            return fail("alpm", "Database locked by active process: " + *holder);
        }
        auto removed = remove_stale_lock(paths.lock_file, **lock);
        if (!removed) {
            return fail(std::move(removed.error()));
        }
        if (*removed != StaleLock::replaced) {
            return {};
        }
        // A new lock file took the old one's place: check the new one.
    }
    return fail("alpm", "The database lock file kept changing while it was checked");
}

}  // namespace orvik::alpm
