#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file.hpp"
#include "wireguard/update.hpp"

namespace orvik::wireguard {
namespace {

namespace fs = std::filesystem;

class WireguardFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("orvik-wg-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc/wireguard");
        fs::create_directories(root_ / "var/lib/dbus");
        paths_ = {root_ / "etc/wireguard", root_ / "var/lib/dbus/machine-id",
                  root_ / "etc/machine-id"};
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root_;
    Paths paths_;
};

TEST_F(WireguardFiles, MachineIdComesFromTheFirstReadableFile) {
    const struct {
        std::optional<std::string> dbus_file;
        std::optional<std::string> etc_file;
        std::string expected;
    } cases[] = {
        {"abc123\n", "other\n", "abc123"},
        {"  abc123 \t\n", std::nullopt, "abc123"},
        {"", "other", ""},  // empty but readable: /etc/machine-id is not consulted
        {std::nullopt, "etc-id\n", "etc-id"},
        {std::string("\xff\xfe", 2), "etc-id", "etc-id"},  // not UTF-8: next file
    };
    for (const auto& c : cases) {
        fs::remove(paths_.dbus_machine_id);
        fs::remove(paths_.etc_machine_id);
        if (c.dbus_file)
            write(paths_.dbus_machine_id, *c.dbus_file);
        if (c.etc_file)
            write(paths_.etc_machine_id, *c.etc_file);
        const auto id = read_machine_id(paths_);
        ASSERT_TRUE(id) << id.error().debug();
        EXPECT_EQ(*id, c.expected);
    }
}

TEST_F(WireguardFiles, MissingMachineIdReportsTheSecondFile) {
    const auto id = read_machine_id(paths_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(),
              "couldn't read " + paths_.etc_machine_id.string() + ": No such file or directory");
}

TEST_F(WireguardFiles, InterfaceIsUpperCaseOnlyWhenVpnConfExists) {
    EXPECT_EQ(interface_name(paths_), "vpn");
    write(paths_.config_dir / "vpn.conf", "");
    EXPECT_EQ(interface_name(paths_), "vpn");
    write(paths_.config_dir / "VPN.conf", "");
    EXPECT_EQ(interface_name(paths_), "VPN");
}

TEST_F(WireguardFiles, ReplaceFileWritesOwnerOnlyAndLeavesNoTemporaryFile) {
    const auto file = paths_.config_dir / "vpn.conf";
    write(file, "old");
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(replace_file(file, "new content"));
    EXPECT_EQ(read(file), "new content");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(paths_.config_dir), fs::directory_iterator{}),
              1);
}

TEST_F(WireguardFiles, ReplaceFileIntoAMissingDirectoryFailsWithThePath) {
    const auto file = root_ / "missing/vpn.conf";
    const auto written = replace_file(file, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(),
              "couldn't write " + file.string() + ": No such file or directory");
}

TEST_F(WireguardFiles, ReplaceFileFirstRemovesTemporaryFilesThatDeadWritersLeft) {
    const auto dir = paths_.config_dir;
    // What a writer leaves when it dies between creating its temporary file and the rename.
    const std::vector<std::string> leftovers = {".vpn.conf.AbC123", ".vpn.conf.000000"};
    // Names that only look alike, and the temporary files of another file.
    const std::vector<std::string> others = {
        ".vpn.conf.abc12", ".vpn.conf.abc1234",    ".vpn.conf.abc-12", ".VPN.conf.abc123",
        "vpn.conf.abc123", ".vpn.conf.abc123.bak", ".vpn.confXabc123"};
    for (const auto& name : leftovers) {
        write(dir / name, "[Interface]\nPrivateKey = old\n");
    }
    for (const auto& name : others) {
        write(dir / name, "kept");
    }
    fs::create_directory(dir / ".vpn.conf.dir123");  // not a file
    fs::create_symlink(dir / "elsewhere", dir / ".vpn.conf.lnk123");

    ASSERT_TRUE(replace_file(dir / "vpn.conf", "new content"));

    EXPECT_EQ(read(dir / "vpn.conf"), "new content");
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : others) {
        EXPECT_EQ(read(dir / name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / ".vpn.conf.dir123"));
    EXPECT_TRUE(fs::is_symlink(dir / ".vpn.conf.lnk123"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}),
              static_cast<std::ptrdiff_t>(others.size() + 3));
}

}  // namespace
}  // namespace orvik::wireguard
