#pragma once

// Real pacman packages, package repositories served over HTTP and a throwaway pacman root for
// tests. Packages are built with bsdtar the way makepkg lays them out; the repositories' databases
// are written in the format repo-add produces; installation into a root uses the real pacman.
// Installing and upgrading with pacman needs root.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace orvik::testing {

struct TestPackage {
    std::string name;
    // pkgver-pkgrel, with an optional "epoch:" in front.
    std::string version = "1.0-1";
    // Empty: the package has no description at all (no pkgdesc line).
    std::string description;
    // Dependencies such as "libfoo>=2".
    std::vector<std::string> depends;
    std::string arch = "x86_64";
    // Paths relative to the package root and their contents; keep them under `directory` so an
    // install stays inside a throwaway root. Empty: one file <directory>/<name>/version holding
    // the version.
    std::vector<std::pair<std::string, std::string>> files;
    // Where, relative to the package root, the package's files live: the default version file
    // and the padding go to <directory>/<name>/.
    std::string directory = "opt/orvik-test";
    // Extra incompressible bytes, in <directory>/<name>/padding, so that a download is big
    // enough to report progress.
    std::size_t padding_bytes = 0;
    // The package's install scriptlet (.INSTALL), such as "post_upgrade() { :; }"; empty: none.
    // libalpm runs it with the root's /bin/sh (see PacmanRoot::add_shell).
    std::string install_script;
};

// The exit status and the output (standard output and standard error together) of a command.
struct CommandResult {
    int exit_code = -1;
    std::string output;
};

// Runs `argv` (looked up on PATH) with LC_ALL=C and standard input from /dev/null, and waits for
// it. A signal gives 128 plus the signal number.
CommandResult run_command(const std::vector<std::string>& argv);
// Like run_command, and throws std::runtime_error with the output unless the command succeeded.
std::string run_checked(const std::vector<std::string>& argv);

// Builds one package file into `dir` and returns its path, <name>-<version>-<arch>.pkg.tar.zst:
// .PKGINFO, .MTREE (as makepkg makes it) and the files, owned by root, with a fixed build date so
// that the same description gives the same bytes. No install scriptlet.
std::filesystem::path build_package(const TestPackage& pkg, const std::filesystem::path& dir);

// Builds the packages and installs them with `pacman -U` into `root` (no scriptlets, no
// dependency checks, overwriting whatever is there): their files land in `root`, their entries in
// the local database root/var/lib/pacman, which is created when missing. pacman logs to
// `log_file`.
void install_packages(const std::filesystem::path& root, const std::vector<TestPackage>& packages,
                      const std::filesystem::path& log_file);
// The same for package files that are already built.
void install_package_files(const std::filesystem::path& root,
                           const std::vector<std::filesystem::path>& files,
                           const std::filesystem::path& log_file);

// Writes the database of repository `repo` into `repo_dir` with repo-add: <repo>.db.tar.gz and
// <repo>.db (a copy, not a link), listing exactly `package_files`. Old database files of the
// repository are replaced.
void write_repository_database(const std::filesystem::path& repo_dir, const std::string& repo,
                               const std::vector<std::filesystem::path>& package_files);
// Builds the packages into `repo_dir` and writes the database of repository `repo` there,
// listing exactly them.
void build_repository(const std::filesystem::path& repo_dir, const std::string& repo,
                      const std::vector<TestPackage>& packages);

// A throwaway root with its own pacman.conf, local database and package cache. The
// configuration starts as "[options]" with SigLevel = Never and Architecture = auto.
class PacmanRoot {
public:
    PacmanRoot();
    ~PacmanRoot();

    PacmanRoot(const PacmanRoot&) = delete;
    PacmanRoot& operator=(const PacmanRoot&) = delete;

    // <tmp>/root
    [[nodiscard]] std::filesystem::path root() const;
    // root()/var/lib/pacman, with local/ and sync/
    [[nodiscard]] std::filesystem::path db_path() const;
    // root()/var/lib/pacman/cache
    [[nodiscard]] std::filesystem::path cache_dir() const;
    // <tmp>/pacman.conf
    [[nodiscard]] std::filesystem::path config_file() const;
    // db_path()/db.lck
    [[nodiscard]] std::filesystem::path lock_file() const;
    // <tmp>/pacman.log, where pacman run by this fixture logs.
    [[nodiscard]] std::filesystem::path log_file() const;

    // Builds the packages and installs them with `pacman -U` (no scriptlets, no dependency
    // checks, overwriting whatever is there), so that their files land in root() and their
    // entries in the local database.
    void install(const std::vector<TestPackage>& packages);

    // Names and versions in the local database, read from db_path()/local/*/desc.
    [[nodiscard]] std::map<std::string, std::string> installed() const;

    // Replaces config_file().
    void write_config(const std::string& text);

    // Makes the root able to run programs the way libalpm runs them, in a child chrooted into
    // it: the host's /bin/sh with the libraries it needs, a tmp/ for scriptlets, and an
    // etc/ld.so.conf with an ldconfig that does nothing, so that every commit runs ldconfig.
    void add_shell();
    // Writes root()/usr/share/libalpm/hooks/<name>.hook, where libalpm looks for hooks.
    void add_hook(const std::string& name, const std::string& text);

    // Runs pacman on this root with config_file(): --root, --dbpath, --cachedir, --config,
    // --logfile and --disable-download-timeout come before `args`.
    [[nodiscard]] CommandResult pacman(const std::vector<std::string>& args) const;

private:
    std::filesystem::path dir_;
};

// Package repositories below one directory served over HTTP by one local server, each at
// <base_url>/<repo>/ with <repo>.db, <repo>.db.tar.gz and the package files.
class PackageRepository {
public:
    PackageRepository();
    ~PackageRepository();

    PackageRepository(const PackageRepository&) = delete;
    PackageRepository& operator=(const PackageRepository&) = delete;

    // Builds the packages into the repository and rewrites its database. A package of a name
    // the repository already has replaces it.
    void add(const std::string& repo, const std::vector<TestPackage>& packages);

    // "http://127.0.0.1:<port>/<repo>", the value for a Server line.
    [[nodiscard]] std::string server_url(const std::string& repo) const;

    // The package file built for `name` in `repo`.
    [[nodiscard]] std::filesystem::path package_file(const std::string& repo,
                                                     const std::string& name) const;

    // Overwrites the package file with garbage of the same size, so that it downloads in full
    // and then fails its checksum.
    void corrupt(const std::string& repo, const std::string& name);

    [[nodiscard]] const HttpServer& server() const;

private:
    struct Entry {
        std::filesystem::path file;
    };

    void write_database(const std::string& repo);

    std::filesystem::path dir_;
    std::unique_ptr<HttpServer> server_;
    std::map<std::string, std::map<std::string, Entry>> repos_;
};

}  // namespace orvik::testing
