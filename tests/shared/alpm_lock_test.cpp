// The package database lock: held while any process has the lock file open or one of the known
// package managers runs; a lock file that nobody holds is removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "alpm/db_lock.hpp"
#include "support/file_holder.hpp"
#include "support/log_capture.hpp"

namespace orvik::alpm {
namespace {

namespace fs = std::filesystem;
using testing::FileHolder;
using testing::LogCapture;

constexpr const char* kStaleWarning = "WARN  liborvik::alpm] Removing stale pacman lock file!";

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

// A lock file found stale is removed only while it is still the file that was checked.
TEST_F(DatabaseLock, AStaleLockIsRemovedOnlyIfItIsStillTheSameFile) {
    const struct {
        std::string what;
        std::function<void()> meanwhile;  // what happens between the check and the removal
        StaleLock outcome;
        bool exists_after;
    } cases[] = {
        {"unchanged", [] {}, StaleLock::removed, false},
        {"removed by somebody else", [&] { fs::remove(paths_.lock_file); }, StaleLock::gone, false},
        {"replaced by a new lock",
         [&] {
             fs::remove(paths_.lock_file);
             std::ofstream(scratch_ / "new.lck").close();
             fs::rename(scratch_ / "new.lck", paths_.lock_file);
         },
         StaleLock::replaced, true},
    };
    for (const auto& c : cases) {
        LogCapture log("info");
        // A file that stays, so that a new file cannot get the inode of the removed one.
        std::ofstream(paths_.lock_file).close();
        fs::create_hard_link(paths_.lock_file, scratch_ / "keep");
        struct stat checked{};
        ASSERT_EQ(::stat(paths_.lock_file.c_str(), &checked), 0);
        c.meanwhile();
        const auto removed = remove_stale_lock(paths_.lock_file, checked);
        ASSERT_TRUE(removed) << c.what;
        EXPECT_EQ(*removed, c.outcome) << c.what;
        EXPECT_EQ(fs::exists(paths_.lock_file), c.exists_after) << c.what;
        EXPECT_EQ(log.count(kStaleWarning), c.outcome == StaleLock::removed ? 1 : 0) << c.what;
        fs::remove(paths_.lock_file);
        fs::remove(scratch_ / "keep");
    }
}

}  // namespace
}  // namespace orvik::alpm
