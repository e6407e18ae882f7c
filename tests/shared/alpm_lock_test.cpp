// The package database lock: held while any process has the lock file open or one of the known
// package managers runs; a lock file that nobody holds is removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "alpm/handle.hpp"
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
        // Another path to the same file: a hard link, as another mount would show it.
        {"bwrap", "elsewhere/db.lck.link", "bwrap"},
    };
    for (const auto& c : cases) {
        LogCapture log("info");
        fs::remove_all(scratch_ / "elsewhere");
        fs::create_directories(scratch_ / "elsewhere");
        std::ofstream(paths_.lock_file).close();
        fs::create_hard_link(paths_.lock_file, scratch_ / "elsewhere/db.lck.link");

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

}  // namespace
}  // namespace orvik::alpm
