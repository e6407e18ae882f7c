// Checks of the package fixture against the real pacman: the packages it builds, the throwaway
// root it installs them into and the repositories it serves.

#include "support/package_repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvik::testing::build_package;
using orvik::testing::PackageRepository;
using orvik::testing::PacmanRoot;
using orvik::testing::run_checked;
using orvik::testing::TestPackage;
using ::testing::HasSubstr;
using ::testing::Not;

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the trailing XXXXXX of the buffer in place, so the pattern has to be
        // a mutable string, and after success it holds the name of the directory that was really
        // created.
        std::string pattern = (fs::temp_directory_path() / "orvik-scratch-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        // Uses the error_code overload so that the destructor never throws, even when the
        // directory is already gone or only partly removable.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads in binary mode so that package files can be compared byte for byte, as the reproducibility
// and cache checks below do.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty description is passed through as is, and the fixture then writes no pkgdesc line at
// all.
TestPackage package(std::string name, std::string version, std::string description = {}) {
    TestPackage pkg;
    pkg.name = std::move(name);
    pkg.version = std::move(version);
    pkg.description = std::move(description);
    return pkg;
}

// write_config replaces the whole file, so the fixture's default [options] section is repeated
// here before a [core] section whose Server line points at the local HTTP server.
std::string repo_config(const PackageRepository& repository) {
    return "[options]\nSigLevel = Never\nArchitecture = auto\n\n[core]\nSigLevel = Never\nServer "
           "= " +
           repository.server_url("core") + "\n";
}

bool requested(const PackageRepository& repository, const std::string& path) {
    // Takes a copy of the server's recorded requests and matches paths exactly, so "/core/core.db"
    // does not match "/core/core.db.sig".
    const auto requests = repository.server().requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& request) { return request.path == path; });
}

TEST(PackageRepoTest, BuildsReproduciblePackagesThatPacmanReads) {
    const ScratchDir first;
    const ScratchDir second;
    TestPackage pkg = package("widget", "2:3.4-5", "A widget for tests");
    pkg.depends = {"libfoo>=2", "bar"};
    pkg.padding_bytes = 300'000;

    // The epoch colon stays in the file name, and the 300000 incompressible padding bytes keep the
    // compressed package larger than the padding.
    const fs::path built = build_package(pkg, first.path());
    EXPECT_EQ(built, first.path() / "widget-2:3.4-5-x86_64.pkg.tar.zst");
    EXPECT_GT(fs::file_size(built), pkg.padding_bytes);
    // A second build into another directory must give identical bytes, which relies on the fixed
    // build date and root ownership.
    EXPECT_EQ(contents(built), contents(build_package(pkg, second.path())));

    EXPECT_EQ(run_checked({"bsdtar", "-tf", built.string()}),
              ".PKGINFO\n.MTREE\nopt/\nopt/orvik-test/\nopt/orvik-test/widget/\n"
              "opt/orvik-test/widget/padding\nopt/orvik-test/widget/version\n");
    const std::string mtree =
        run_checked({"sh", "-c", "bsdtar -xOf \"$0\" .MTREE | gzip -dc", built.string()});
    EXPECT_THAT(mtree, HasSubstr("./opt/orvik-test/widget/version time=1700000000.0 size=8 "));

    // -Qip only reads the package file, so this root needs no packages and no repository.
    const PacmanRoot root;
    const auto info = root.pacman({"-Qip", built.string()});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("Name            : widget\n"));
    EXPECT_THAT(info.output, HasSubstr("Version         : 2:3.4-5\n"));
    EXPECT_THAT(info.output, HasSubstr("Description     : A widget for tests\n"));
    EXPECT_THAT(info.output, HasSubstr("Depends On      : libfoo>=2  bar\n"));

    const fs::path plain = build_package(package("plain", "1.0-1"), first.path());
    const std::string pkginfo = run_checked({"bsdtar", "-xOf", plain.string(), ".PKGINFO"});
    EXPECT_THAT(pkginfo, HasSubstr("pkgname = plain\n"));
    EXPECT_THAT(pkginfo, Not(HasSubstr("pkgdesc")));
    // With no pkgdesc line, pacman reports the description as None.
    EXPECT_THAT(root.pacman({"-Qip", plain.string()}).output,
                HasSubstr("Description     : None\n"));
}

TEST(PackageRepoTest, InstallsIntoTheLocalDatabaseOfTheRoot) {
    PacmanRoot root;
    EXPECT_TRUE(root.installed().empty());

    TestPackage bar = package("bar", "1.0-1", "Bar");
    // The missing dependency does not stop the install, because the fixture installs without
    // dependency checks.
    bar.depends = {"libmissing>=2"};
    bar.files = {{"opt/orvik-test/bar/bin/bar", "#!/bin/sh\n"},
                 {"opt/orvik-test/bar/share/readme", "bar\n"}};
    root.install({package("foo", "1.0-1"), bar});

    EXPECT_EQ(root.installed(),
              (std::map<std::string, std::string>{{"bar", "1.0-1"}, {"foo", "1.0-1"}}));
    const auto query = root.pacman({"-Q"});
    EXPECT_EQ(query.exit_code, 0) << query.output;
    EXPECT_EQ(query.output, "bar 1.0-1\nfoo 1.0-1\n");
    EXPECT_EQ(contents(root.root() / "opt/orvik-test/foo/version"), "1.0-1\n");
    EXPECT_EQ(contents(root.root() / "opt/orvik-test/bar/share/readme"), "bar\n");
    // The files on disk match the packages' .MTREE in type, owner, mode, time, size and checksums.
    const auto check = root.pacman({"-Qkk"});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    // Seven entries for bar: its two files plus the directories opt/, opt/orvik-test/,
    // opt/orvik-test/bar/, bin/ and share/.
    EXPECT_THAT(check.output, HasSubstr("bar: 7 total files, 0 altered files"));
    // pacman must have released the database lock once it exited, or later pacman runs on this
    // root would fail.
    EXPECT_FALSE(fs::exists(root.lock_file()));
}

TEST(PackageRepoTest, PacmanUpgradesFromTheServedRepository) {
    PacmanRoot root;
    root.install({package("foo", "1.0-1"), package("bar", "1.0-1")});
    PackageRepository repository;
    repository.add("core", {package("foo", "1.1-1", "Foo"), package("bar", "1.0-1"),
                            package("archlinux-keyring", "20240101-1")});
    root.write_config(repo_config(repository));

    const auto refresh = root.pacman({"-Sy"});
    ASSERT_EQ(refresh.exit_code, 0) << refresh.output;
    EXPECT_TRUE(fs::exists(root.db_path() / "sync/core.db"));
    EXPECT_TRUE(requested(repository, "/core/core.db"));

    const auto upgradable = root.pacman({"-Qu"});
    EXPECT_EQ(upgradable.exit_code, 0) << upgradable.output;
    // Only foo is listed because the repository's bar has the same version, 1.0-1, as the
    // installed one.
    EXPECT_EQ(upgradable.output, "foo 1.0-1 -> 1.1-1\n");
    const auto remote = root.pacman({"-Si", "foo"});
    EXPECT_THAT(remote.output, HasSubstr("Description     : Foo\n"));

    const auto upgrade = root.pacman({"-Syu", "--noconfirm"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.output;
    EXPECT_EQ(root.installed(),
              (std::map<std::string, std::string>{{"bar", "1.0-1"}, {"foo", "1.1-1"}}));
    EXPECT_EQ(contents(root.root() / "opt/orvik-test/foo/version"), "1.1-1\n");
    const fs::path served = repository.package_file("core", "foo");
    EXPECT_TRUE(requested(repository, "/core/" + served.filename().string()));
    // The downloaded package kept in the root's cache must be byte-identical to the file the
    // server served.
    EXPECT_EQ(contents(root.cache_dir() / served.filename()), contents(served));
    EXPECT_EQ(root.pacman({"-Qu"}).output, "");
}

TEST(PackageRepoTest, CorruptedPackageFailsAndAReplacementInstalls) {
    PacmanRoot root;
    root.install({package("foo", "1.0-1")});
    PackageRepository repository;
    TestPackage foo = package("foo", "1.1-1");
    // The padding makes the package large enough that the corrupted download is a real full-size
    // transfer.
    foo.padding_bytes = 200'000;
    repository.add("core", {foo});
    root.write_config(repo_config(repository));

    const fs::path served = repository.package_file("core", "foo");
    const auto size = fs::file_size(served);
    repository.corrupt("core", "foo");
    // corrupt keeps the size, so pacman downloads the whole file and only then rejects it on its
    // checksum.
    EXPECT_EQ(fs::file_size(served), size);

    const auto failed = root.pacman({"-Syu", "--noconfirm"});
    EXPECT_NE(failed.exit_code, 0) << failed.output;
    EXPECT_THAT(failed.output, HasSubstr("corrupted"));
    // The failed transaction leaves the local database at the old version.
    EXPECT_EQ(root.installed(), (std::map<std::string, std::string>{{"foo", "1.0-1"}}));

    // Adding foo again replaces the entry and deletes the 1.1-1 file, and the rewritten database
    // carries the new package's checksum, so the next -Syu refreshes and installs 1.2-1.
    repository.add("core", {package("foo", "1.2-1")});
    EXPECT_FALSE(fs::exists(served));
    const auto upgrade = root.pacman({"-Syu", "--noconfirm"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.output;
    EXPECT_EQ(root.installed(), (std::map<std::string, std::string>{{"foo", "1.2-1"}}));
}

}  // namespace
