// The package database lock: held while any process has the lock file open or one of the known
// package managers runs; a lock file that nobody holds is removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "alpm/db_lock.hpp"
#include "alpm/file_identity.hpp"
#include "support/file_holder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvik::alpm {
namespace {

namespace fs = std::filesystem;
using testing::FileHolder;
using testing::LogCapture;

constexpr const char* kStaleWarning = "WARN  liborvik::alpm] Removing stale pacman lock file!";

// A moment one nanosecond after `time`, or a moment at all where there is none.
std::optional<FileTime> a_nanosecond_later(std::optional<FileTime> time) {
    FileTime later = time.value_or(FileTime{});
    if (++later.nanoseconds == 1'000'000'000) {
        later.nanoseconds = 0;
        ++later.seconds;
    }
    return later;
}

// The inode number and change time of `file`, as the kernel tells them.
struct statx raw_status(const fs::path& file) {
    struct statx status{};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_CTIME, &status) != 0) {
        throw std::system_error(errno, std::system_category(), file.string());
    }
    return status;
}

// Removes `file` and makes a new one in its place until the new one has the inode number of the
// removed one and a later change time; false when no new file got the number within a bounded
// number of tries. (Made within the same tick of a coarse file system clock, a new file has the
// old change time too; the tries go on until the clock has moved.)
bool remake_with_same_inode(const fs::path& file) {
    constexpr int kTries = 10000;
    const struct statx old = raw_status(file);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        fs::remove(file);
        std::ofstream(file).close();
        const struct statx now = raw_status(file);
        if (now.stx_ino == old.stx_ino && (now.stx_ctime.tv_sec != old.stx_ctime.tv_sec ||
                                           now.stx_ctime.tv_nsec != old.stx_ctime.tv_nsec)) {
            return true;
        }
    }
    return false;
}

class DatabaseLock : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::path(::testing::TempDir()) / ("orvik-db-lock-" + std::to_string(::getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(scratch_ / "proc");
        fs::create_directories(scratch_ / "elsewhere");
        paths_.lock_file = scratch_ / "db.lck";
        paths_.proc_dir = scratch_ / "proc";
    }
    void TearDown() override { fs::remove_all(scratch_); }

    // The process list the check reads holds the real /proc entry of `pid`, and only that.
    void show(pid_t pid) {
        fs::remove_all(paths_.proc_dir);
        fs::create_directories(paths_.proc_dir);
        fs::create_directory_symlink("/proc/" + std::to_string(pid),
                                     paths_.proc_dir / std::to_string(pid));
    }

    fs::path scratch_;
    Paths paths_;
};

TEST_F(DatabaseLock, AProcessWithTheLockFileOpenHoldsItWhateverItIsCalled) {
    const struct {
        std::string name;
        std::string opened;  // the path the holder opens, relative to the scratch directory
        std::string expected;
    } cases[] = {
        {"packagekitd", "db.lck", "packagekitd"},
        {"pamac-daemon", "db.lck", "pamac-daemon"},
        {"orvikd", "db.lck", "orvikd"},
        {"Pacman-Static", "db.lck", "pacman-static"},
        // Another path to the same file, as another mount would show it.
        {"bwrap", "elsewhere/db.lck", "bwrap"},
    };
    for (const auto& c : cases) {
        LogCapture log("info");
        fs::remove_all(scratch_ / "elsewhere");
        fs::create_directories(scratch_ / "elsewhere");
        std::ofstream(paths_.lock_file).close();
        fs::create_hard_link(paths_.lock_file, scratch_ / "elsewhere/db.lck");

        FileHolder holder(scratch_ / c.opened, c.name);
        show(holder.pid());
        const auto checked = check_db_lock(paths_);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().text(), "Database locked by active process: " + c.expected);
        EXPECT_TRUE(fs::exists(paths_.lock_file)) << c.name;
        EXPECT_EQ(log.count(kStaleWarning), 0) << c.name;
    }
}

TEST_F(DatabaseLock, ALockFileThatNobodyHoldsIsRemoved) {
    LogCapture log("info");
    std::ofstream(paths_.lock_file).close();
    // A file of the same name in another directory is another file.
    std::ofstream(scratch_ / "elsewhere/db.lck").close();
    FileHolder holder(scratch_ / "elsewhere/db.lck", "packagekitd");
    show(holder.pid());

    EXPECT_TRUE(check_db_lock(paths_));
    EXPECT_FALSE(fs::exists(paths_.lock_file));
    EXPECT_EQ(log.count(kStaleWarning), 1);
}

// Only descriptors whose link names the lock file are followed to their file: reading a link
// never reaches the file system of the file, following it does (and may hang on a dead mount).
// A process list made by hand shows it: a descriptor under another name is never followed even
// when it leads to the lock file itself.
TEST_F(DatabaseLock, OnlyDescriptorsNamingTheLockFileAreFollowed) {
    const struct {
        std::string what;
        std::string link;  // the descriptor's link, relative to the scratch directory
        bool held;
    } cases[] = {
        {"the lock file", "db.lck", true},
        {"the same file in another mount", "elsewhere/db.lck", true},
        {"the same file under another name", "elsewhere/other", false},
        {"another file called like the lock file", "unrelated/db.lck", false},
    };
    for (const auto& c : cases) {
        LogCapture log("info");
        fs::remove_all(paths_.proc_dir);
        fs::remove_all(scratch_ / "elsewhere");
        fs::create_directories(scratch_ / "elsewhere");
        fs::create_directories(scratch_ / "unrelated");
        std::ofstream(paths_.lock_file).close();
        fs::create_hard_link(paths_.lock_file, scratch_ / "elsewhere/db.lck");
        fs::create_hard_link(paths_.lock_file, scratch_ / "elsewhere/other");
        std::ofstream(scratch_ / "unrelated/db.lck").close();
        const fs::path process = paths_.proc_dir / "4711";
        fs::create_directories(process / "fd");
        std::ofstream(process / "comm") << "packagekitd\n";
        fs::create_symlink(scratch_ / c.link, process / "fd/7");

        const auto checked = check_db_lock(paths_);
        EXPECT_EQ(checked.has_value(), !c.held) << c.what;
        EXPECT_EQ(fs::exists(paths_.lock_file), c.held) << c.what;
        EXPECT_EQ(log.count(kStaleWarning), c.held ? 0 : 1) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().text(), "Database locked by active process: packagekitd");
        }
    }
}

// A lock file found stale is removed only while it is still the file that was checked. A new file
// may get the inode number of the one removed before it, so the checked identity is also forged
// here to differ from the file in one of its times only.
TEST_F(DatabaseLock, AStaleLockIsRemovedOnlyIfItIsStillTheSameFile) {
    const struct {
        std::string what;
        // What happens between the check and the removal, given what the check saw.
        std::function<void(FileIdentity&)> meanwhile;
        StaleLock outcome;
        bool exists_after;
    } cases[] = {
        {"unchanged", [](FileIdentity&) {}, StaleLock::removed, false},
        {"removed by somebody else", [&](FileIdentity&) { fs::remove(paths_.lock_file); },
         StaleLock::gone, false},
        {"replaced by a new lock",
         [&](FileIdentity&) {
             fs::remove(paths_.lock_file);
             std::ofstream(scratch_ / "new.lck").close();
             fs::rename(scratch_ / "new.lck", paths_.lock_file);
         },
         StaleLock::replaced, true},
        {"the same device and inode, changed a nanosecond apart",
         [](FileIdentity& checked) { checked.changed = a_nanosecond_later(checked.changed); },
         StaleLock::replaced, true},
        {"the same device and inode, born a nanosecond apart",
         [](FileIdentity& checked) { checked.born = a_nanosecond_later(checked.born); },
         StaleLock::replaced, true},
    };
    for (const auto& c : cases) {
        LogCapture log("info");
        std::ofstream(paths_.lock_file).close();
        auto checked = identify_file(paths_.lock_file);
        ASSERT_TRUE(checked && *checked) << c.what;
        c.meanwhile(**checked);
        const auto removed = remove_stale_lock(paths_.lock_file, **checked);
        ASSERT_TRUE(removed) << c.what;
        EXPECT_EQ(*removed, c.outcome) << c.what;
        EXPECT_EQ(fs::exists(paths_.lock_file), c.exists_after) << c.what;
        EXPECT_EQ(log.count(kStaleWarning), c.outcome == StaleLock::removed ? 1 : 0) << c.what;
        fs::remove(paths_.lock_file);
    }
}

// `rm db.lck; pacman -Syu` while the check runs: on ext4 and xfs pacman's new lock file may get
// the inode number of the removed stale one, and it must stay. The test needs a file system that
// does this; it tries the temporary directory (often a tmpfs, which never does) and the build
// tree next to this program (on a disk, like /var/lib/pacman).
TEST_F(DatabaseLock, ANewLockWithTheInodeNumberOfTheCheckedOneIsLeftAlone) {
    const fs::path bases[] = {fs::path(::testing::TempDir()),
                              fs::read_symlink("/proc/self/exe").parent_path()};
    std::string tried;
    for (const auto& base : bases) {
        const orvik::testing::TempDir dir("orvik-db-lock-reuse-", base);
        const fs::path lock = dir.path() / "db.lck";
        std::ofstream(lock).close();
        const auto checked = identify_file(lock);
        ASSERT_TRUE(checked && *checked) << lock;
        if (!remake_with_same_inode(lock)) {
            tried += " " + base.string();
            continue;
        }
        LogCapture log("info");
        const auto removed = remove_stale_lock(lock, **checked);
        ASSERT_TRUE(removed) << lock;
        EXPECT_EQ(*removed, StaleLock::replaced) << lock;
        EXPECT_TRUE(fs::exists(lock)) << lock;
        EXPECT_EQ(log.count(kStaleWarning), 0) << lock;
        return;
    }
    GTEST_SKIP() << "No file system here gave a new file the inode number of a removed one "
                    "(tried"
                 << tried << ")";
}

}  // namespace
}  // namespace orvik::alpm
