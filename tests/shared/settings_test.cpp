// The settings file: where it lies, how it reads and how it is written.

#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-settings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path default_file() const { return root_ / "home/.config/orvikrc"; }
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root_;
};

TEST_F(Settings, PathFollowsXdgConfigHomeOnlyWhenAbsolute) {
    EXPECT_EQ(config_path(), default_file().string());
    EXPECT_TRUE(fs::is_directory(root_ / "home/.config"));  // created on the way

    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(config_path(), default_file().string());

    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(config_path(), (root_ / "xdg/orvikrc").string());
    EXPECT_TRUE(fs::is_directory(root_ / "xdg"));
}

TEST_F(Settings, MissingFileReadsAsLoggedOut) {
    EXPECT_EQ(load_config(), (OrvikConfiguration{"", ""}));
}

TEST_F(Settings, ReadsHandWrittenFilesByTheSameRules) {
    const struct {
        const char* text;
        OrvikConfiguration expected;
    } cases[] = {
        {"[server]\nhost=https://a.example\ntoken=t1\n", {"https://a.example", "t1"}},
        {"[SERVER]\r\nHOST = https://a.example:8443\r\nToken : t2\r\n",
         {"https://a.example:8443", "t2"}},
        {"[server]\nhost=h ; a remark\ntoken=ab#cd\n", {"h", "ab"}},
        {"[server]\nhost\ntoken=\n", {"", ""}},
        {"[other]\nhost=x\n", {"", ""}},
        {"[server\nhost=h\ntoken=t\n", {"", ""}},  // a fatal line: the whole file is unreadable
        {"[server]\n=x\nhost=h\n", {"", ""}},
        {"[server]\nhost=\"quoted\"\n", {"\"quoted\"", ""}},
    };
    for (const auto& c : cases) {
        write(default_file(), c.text);
        EXPECT_EQ(load_config(), c.expected) << c.text;
    }
    write(default_file(), std::string("[server]\nhost=\xff\n"));
    EXPECT_EQ(load_config(), (OrvikConfiguration{"", ""}));
}

TEST_F(Settings, SaveWritesTheWholeFileOwnerOnly) {
    write(default_file(), "# old\n[other]\nkey=value\n[server]\nhost=old\n");
    ::chmod(default_file().c_str(), 0644);
    ASSERT_TRUE(save_config({"https://b.example", "secret"}));
    EXPECT_EQ(read(default_file()), "[server]\nhost=https://b.example\ntoken=secret\n");
    struct stat info {};
    ASSERT_EQ(::stat(default_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(load_config(), (OrvikConfiguration{"https://b.example", "secret"}));

    ASSERT_TRUE(save_config({"", ""}));  // logout
    EXPECT_EQ(read(default_file()), "[server]\nhost=\ntoken=\n");
    EXPECT_EQ(load_config(), (OrvikConfiguration{"", ""}));
}

TEST_F(Settings, ValuesWithLineBreaksAreRefusedAndNothingIsWritten) {
    ASSERT_TRUE(save_config({"https://a.example", "kept"}));
    for (const auto& config : {OrvikConfiguration{"https://a.example", "x\nhost=https://evil"},
                               OrvikConfiguration{"https://a.example\r", "t"}}) {
        const auto saved = save_config(config);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), "a setting holds a line break");
        EXPECT_EQ(load_config(), (OrvikConfiguration{"https://a.example", "kept"}));
    }
}

TEST_F(Settings, EmptyHomeFallsBackToTheUserDatabase) {
    ::setenv("HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);  // keeps the real home untouched
    EXPECT_EQ(config_path(), (root_ / "xdg/orvikrc").string());
    ::unsetenv("XDG_CONFIG_HOME");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(config_path(), (fs::path(entry->pw_dir) / ".config/orvikrc").string());
}

TEST(ReplaceFile, AnEmptyPathFailsLikeOpeningIt) {
    const auto written = replace_file("", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "couldn't write : No such file or directory");
}

}  // namespace
}  // namespace orvik
