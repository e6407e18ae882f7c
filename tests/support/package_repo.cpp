#include "support/package_repo.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.hpp"

namespace orvik::testing {

namespace {

namespace fs = std::filesystem;

// Every package gets this build date, so that the same description gives the same file.
constexpr std::int64_t kBuildDate = 1700000000;
constexpr const char* kPackager = "Orvik Tests <tests@example.invalid>";
constexpr const char* kUrl = "https://example.invalid/orvik-test";
// Options of makepkg for the .MTREE, and no time stamp in its gzip header.
constexpr const char* kMtreeOptions =
    "!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link,gzip:!timestamp";
// For the local installs: no repositories and no signature checks.
constexpr const char* kMinimalConfig = "[options]\nSigLevel = Never\nArchitecture = auto\n";

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("could not read " + path.string());
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Writes through a temporary file, so that the server never hands out half a file.
void replace_file(const fs::path& path, const std::string& contents) {
    const fs::path temporary = path.string() + ".tmp";
    write_file(temporary, contents);
    fs::rename(temporary, path);
}

void set_build_time(const fs::path& path) {
    const std::array<timespec, 2> times{timespec{kBuildDate, 0}, timespec{kBuildDate, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
    }
}

// Gives a freshly written repository database a modification time later than that of any
// database written before it in this process. pacman asks for a database with If-Modified-Since
// (the Last-Modified of the copy it has), and the server answers 304 when the file's time is not
// later; a database rewritten within the same second as the one pacman fetched would otherwise
// never reach it.
void stamp_database(const fs::path& path) {
    static std::atomic<std::int64_t> last_stamp{0};
    const std::int64_t now = ::time(nullptr);
    std::int64_t previous = last_stamp.load();
    std::int64_t stamp = 0;
    do {
        stamp = std::max(now, previous + 1);
    } while (!last_stamp.compare_exchange_weak(previous, stamp));
    const std::array<timespec, 2> times{timespec{stamp, 0}, timespec{stamp, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times.data(), 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
    }
}

void require_single_line(const std::string& what, const std::string& value) {
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) {
        throw std::invalid_argument(what + " must be a single line: " + value);
    }
}

void require_word(const std::string& what, const std::string& value) {
    if (value.empty() || value.find_first_of(" \t\r\n/") != std::string::npos) {
        throw std::invalid_argument(what + " must be a non-empty word without '/': '" + value +
                                    "'");
    }
}

// A path inside the package: relative, without "." or "..", not hidden at the top.
fs::path checked_package_path(const std::string& text) {
    const fs::path path(text);
    if (text.empty() || path.is_absolute() || text.starts_with('.') || text.ends_with('/')) {
        throw std::invalid_argument("not a plain relative file path in a package: " + text);
    }
    for (const auto& component : path) {
        if (component == "." || component == ".." || component.empty()) {
            throw std::invalid_argument("not a plain relative file path in a package: " + text);
        }
    }
    return path;
}

// Incompressible but reproducible bytes.
std::string padding(const TestPackage& pkg) {
    std::mt19937_64 generator(std::hash<std::string>{}(pkg.name + '-' + pkg.version));
    std::string bytes;
    bytes.reserve(pkg.padding_bytes + 8);
    while (bytes.size() < pkg.padding_bytes) {
        std::uint64_t value = generator();
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<char>(value & 0xffU));
            value >>= 8U;
        }
    }
    bytes.resize(pkg.padding_bytes);
    return bytes;
}

std::string file_name_of(const TestPackage& pkg) {
    return pkg.name + '-' + pkg.version + '-' + pkg.arch + ".pkg.tar.zst";
}

struct BuiltPackage {
    fs::path file;
    std::uintmax_t installed_size = 0;
};

BuiltPackage build(const TestPackage& pkg, const fs::path& out_dir) {
    require_word("a package name", pkg.name);
    require_word("a package version", pkg.version);
    require_word("a package architecture", pkg.arch);
    require_single_line("a package description", pkg.description);
    for (const auto& depend : pkg.depends) {
        require_word("a dependency", depend);
    }

    const std::string own_dir = pkg.directory + '/' + pkg.name + '/';
    auto files = pkg.files;
    if (files.empty()) {
        files.emplace_back(own_dir + "version", pkg.version + '\n');
    }
    if (pkg.padding_bytes > 0) {
        files.emplace_back(own_dir + "padding", padding(pkg));
    }

    const TempDir staging("orvik-pkg-");
    const fs::path& top = staging.path();
    std::set<std::string> entries;  // Sorted: a directory comes before what is in it.
    std::set<std::string> directories;
    std::uintmax_t installed_size = 0;
    for (const auto& [name, contents] : files) {
        const fs::path relative = checked_package_path(name);
        if (!entries.insert(relative.string()).second) {
            throw std::invalid_argument("a file appears twice in package " + pkg.name + ": " +
                                        name);
        }
        for (fs::path parent = relative.parent_path(); !parent.empty();
             parent = parent.parent_path()) {
            directories.insert(parent.string());
        }
        fs::create_directories(top / relative.parent_path());
        write_file(top / relative, contents);
        fs::permissions(top / relative, fs::perms(0644));
        installed_size += contents.size();
    }
    for (const auto& directory : directories) {
        if (entries.contains(directory)) {
            throw std::invalid_argument("a file is also a directory in package " + pkg.name + ": " +
                                        directory);
        }
        fs::permissions(top / directory, fs::perms(0755));
        entries.insert(directory);
    }

    std::string info = "# Generated by the orvik test fixture\n";
    info += "pkgname = " + pkg.name + '\n';
    info += "pkgbase = " + pkg.name + '\n';
    info += "pkgver = " + pkg.version + '\n';
    if (!pkg.description.empty()) {
        info += "pkgdesc = " + pkg.description + '\n';
    }
    info += std::string("url = ") + kUrl + '\n';
    info += "builddate = " + std::to_string(kBuildDate) + '\n';
    info += std::string("packager = ") + kPackager + '\n';
    info += "size = " + std::to_string(installed_size) + '\n';
    info += "arch = " + pkg.arch + '\n';
    for (const auto& depend : pkg.depends) {
        info += "depend = " + depend + '\n';
    }
    write_file(top / ".PKGINFO", info);
    fs::permissions(top / ".PKGINFO", fs::perms(0644));
    // Metadata files after .PKGINFO (and, in the archive, after .MTREE).
    std::vector<std::string> metadata;
    if (!pkg.install_script.empty()) {
        write_file(top / ".INSTALL", pkg.install_script);
        fs::permissions(top / ".INSTALL", fs::perms(0644));
        set_build_time(top / ".INSTALL");
        metadata.emplace_back(".INSTALL");
    }

    set_build_time(top / ".PKGINFO");
    for (const auto& entry : entries) {
        set_build_time(top / entry);
    }

    const std::vector<std::string> owner{"--uid",   "0",    "--gid",   "0",
                                         "--uname", "root", "--gname", "root"};
    std::vector<std::string> mtree{
        "bsdtar", "-cnf",           (top / ".MTREE").string(),
        "--gzip", "--format=mtree", std::string("--options=") + kMtreeOptions};
    mtree.insert(mtree.end(), owner.begin(), owner.end());
    mtree.insert(mtree.end(), {"-C", top.string(), ".PKGINFO"});
    mtree.insert(mtree.end(), metadata.begin(), metadata.end());
    mtree.insert(mtree.end(), entries.begin(), entries.end());
    run_checked(mtree);
    fs::permissions(top / ".MTREE", fs::perms(0644));
    set_build_time(top / ".MTREE");

    fs::create_directories(out_dir);
    const fs::path file = fs::absolute(out_dir / file_name_of(pkg));
    std::vector<std::string> archive{"bsdtar", "-cnf", file.string(), "--zstd", "--no-fflags"};
    archive.insert(archive.end(), owner.begin(), owner.end());
    archive.insert(archive.end(), {"-C", top.string(), ".PKGINFO", ".MTREE"});
    archive.insert(archive.end(), metadata.begin(), metadata.end());
    archive.insert(archive.end(), entries.begin(), entries.end());
    run_checked(archive);
    return {file, installed_size};
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::invalid_argument("run_command needs a program");
    }
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }

    std::vector<std::string> args = argv;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANG=") &&
            !entry.starts_with("LANGUAGE=")) {
            environment.emplace_back(entry);
        }
    }
    environment.emplace_back("LC_ALL=C");
    auto arg_pointers = c_strings(args);
    auto environment_pointers = c_strings(environment);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr,
                                       arg_pointers.data(), environment_pointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error(spawned, std::generic_category(), "could not start " + args[0]);
    }

    CommandResult result;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (count > 0) {
            result.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid " + args[0]);
        }
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string run_checked(const std::vector<std::string>& argv) {
    CommandResult result = run_command(argv);
    if (result.exit_code != 0) {
        throw std::runtime_error("`" + describe(argv) + "` failed with exit status " +
                                 std::to_string(result.exit_code) + ":\n" + result.output);
    }
    return std::move(result.output);
}

fs::path build_package(const TestPackage& pkg, const fs::path& dir) {
    return build(pkg, dir).file;
}

void install_package_files(const fs::path& root, const std::vector<fs::path>& files,
                           const fs::path& log_file) {
    if (files.empty()) {
        return;
    }
    const fs::path db_path = root / "var/lib/pacman";
    const fs::path cache_dir = db_path / "cache";
    fs::create_directories(db_path / "local");
    fs::create_directories(cache_dir);
    const TempDir config_dir("orvik-install-");
    const fs::path config = config_dir.path() / "pacman.conf";
    write_file(config, kMinimalConfig);
    std::vector<std::string> command{"pacman",
                                     "--root",
                                     root.string(),
                                     "--dbpath",
                                     db_path.string(),
                                     "--cachedir",
                                     cache_dir.string(),
                                     "--config",
                                     config.string(),
                                     "--logfile",
                                     log_file.string(),
                                     "--noconfirm",
                                     "--noprogressbar",
                                     "--noscriptlet",
                                     "--nodeps",
                                     "--nodeps",
                                     "--overwrite",
                                     "*",
                                     "-U"};
    for (const auto& file : files) {
        command.push_back(file.string());
    }
    run_checked(command);
}

void install_packages(const fs::path& root, const std::vector<TestPackage>& packages,
                      const fs::path& log_file) {
    const TempDir build_dir("orvik-build-");
    std::vector<fs::path> files;
    for (const auto& pkg : packages) {
        files.push_back(build_package(pkg, build_dir.path()));
    }
    install_package_files(root, files, log_file);
}

void write_repository_database(const fs::path& repo_dir, const std::string& repo,
                               const std::vector<fs::path>& package_files) {
    require_word("a repository name", repo);
    // Written anew each time, so a replaced package leaves no stale entry.
    for (const char* suffix : {".db", ".db.tar.gz", ".files", ".files.tar.gz"}) {
        fs::remove(repo_dir / (repo + suffix));
    }
    const fs::path archive = repo_dir / (repo + ".db.tar.gz");
    std::vector<std::string> command{"repo-add", "--quiet", archive.string()};
    for (const auto& file : package_files) {
        command.push_back(file.string());
    }
    run_checked(command);
    // repo-add makes <repo>.db a symbolic link; a copy serves the same without relying on the
    // server to follow links.
    const std::string contents = read_file(archive);
    fs::remove(repo_dir / (repo + ".db"));
    replace_file(repo_dir / (repo + ".db"), contents);
    stamp_database(repo_dir / (repo + ".db"));
}

void build_repository(const fs::path& repo_dir, const std::string& repo,
                      const std::vector<TestPackage>& packages) {
    std::vector<fs::path> files;
    for (const auto& pkg : packages) {
        files.push_back(build_package(pkg, repo_dir));
    }
    write_repository_database(repo_dir, repo, files);
}

// --- PacmanRoot ---

PacmanRoot::PacmanRoot() : dir_(make_temp_dir("orvik-root-")) {
    try {
        fs::create_directories(db_path() / "local");
        fs::create_directories(db_path() / "sync");
        fs::create_directories(cache_dir());
        write_config(kMinimalConfig);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

PacmanRoot::~PacmanRoot() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

fs::path PacmanRoot::root() const {
    return dir_ / "root";
}
fs::path PacmanRoot::db_path() const {
    return root() / "var/lib/pacman";
}
fs::path PacmanRoot::cache_dir() const {
    return db_path() / "cache";
}
fs::path PacmanRoot::config_file() const {
    return dir_ / "pacman.conf";
}
fs::path PacmanRoot::lock_file() const {
    return db_path() / "db.lck";
}
fs::path PacmanRoot::log_file() const {
    return dir_ / "pacman.log";
}

void PacmanRoot::install(const std::vector<TestPackage>& packages) {
    install_packages(root(), packages, log_file());
}

std::map<std::string, std::string> PacmanRoot::installed() const {
    std::map<std::string, std::string> packages;
    for (const auto& entry : fs::directory_iterator(db_path() / "local")) {
        if (!entry.is_directory() || !fs::exists(entry.path() / "desc")) {
            continue;
        }
        std::istringstream desc(read_file(entry.path() / "desc"));
        std::string name;
        std::string version;
        for (std::string line; std::getline(desc, line);) {
            if (line == "%NAME%") {
                std::getline(desc, name);
            } else if (line == "%VERSION%") {
                std::getline(desc, version);
            }
        }
        if (name.empty() || version.empty()) {
            throw std::runtime_error("no name or version in " + (entry.path() / "desc").string());
        }
        packages.emplace(name, version);
    }
    return packages;
}

void PacmanRoot::write_config(const std::string& text) {
    write_file(config_file(), text);
}

void PacmanRoot::add_shell() {
    // The shell and every library that ldd names with a path, at the same paths in the root.
    const fs::path shell = fs::canonical("/bin/sh");
    std::vector<fs::path> files{shell};
    std::istringstream libraries(run_checked({"ldd", shell.string()}));
    for (std::string line; std::getline(libraries, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) {
            continue;
        }
        files.emplace_back(line.substr(slash, line.find(' ', slash) - slash));
    }
    for (const auto& file : files) {
        const fs::path target = root() / file.relative_path();
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::canonical(file), target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms(0755));
    }
    fs::create_directories(root() / "bin");
    fs::copy_file(shell, root() / "bin/sh", fs::copy_options::overwrite_existing);
    fs::permissions(root() / "bin/sh", fs::perms(0755));
    fs::create_directories(root() / "tmp");
    fs::permissions(root() / "tmp", fs::perms(01777));
    fs::create_directories(root() / "etc");
    write_file(root() / "etc/ld.so.conf", "");
    fs::create_directories(root() / "sbin");
    write_file(root() / "sbin/ldconfig", "#!/bin/sh\nexit 0\n");
    fs::permissions(root() / "sbin/ldconfig", fs::perms(0755));
}

void PacmanRoot::add_hook(const std::string& name, const std::string& text) {
    const fs::path dir = root() / "usr/share/libalpm/hooks";
    fs::create_directories(dir);
    write_file(dir / (name + ".hook"), text);
}

CommandResult PacmanRoot::pacman(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"pacman",
                                     "--root",
                                     root().string(),
                                     "--dbpath",
                                     db_path().string(),
                                     "--cachedir",
                                     cache_dir().string(),
                                     "--config",
                                     config_file().string(),
                                     "--logfile",
                                     log_file().string(),
                                     "--disable-download-timeout"};
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command);
}

// --- PackageRepository ---

PackageRepository::PackageRepository() : dir_(make_temp_dir("orvik-repo-")) {
    try {
        fs::create_directories(dir_ / "srv");
        server_ = std::make_unique<HttpServer>();
        if (!server_->server().set_mount_point("/", (dir_ / "srv").string())) {
            throw std::runtime_error("could not serve " + (dir_ / "srv").string());
        }
        server_->start();
    } catch (...) {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

PackageRepository::~PackageRepository() {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void PackageRepository::add(const std::string& repo, const std::vector<TestPackage>& packages) {
    require_word("a repository name", repo);
    auto& entries = repos_[repo];
    const fs::path repo_dir = dir_ / "srv" / repo;
    fs::create_directories(repo_dir);
    for (const auto& pkg : packages) {
        const BuiltPackage built = build(pkg, repo_dir);
        const auto previous = entries.find(pkg.name);
        if (previous != entries.end() && previous->second.file != built.file) {
            fs::remove(previous->second.file);
        }
        entries[pkg.name] = Entry{built.file};
    }
    write_database(repo);
}

void PackageRepository::write_database(const std::string& repo) {
    std::vector<fs::path> files;
    for (const auto& [name, entry] : repos_.at(repo)) {
        files.push_back(entry.file);
    }
    write_repository_database(dir_ / "srv" / repo, repo, files);
}

std::string PackageRepository::server_url(const std::string& repo) const {
    return server_->base_url() + '/' + repo;
}

fs::path PackageRepository::package_file(const std::string& repo, const std::string& name) const {
    const auto found_repo = repos_.find(repo);
    if (found_repo != repos_.end()) {
        const auto found = found_repo->second.find(name);
        if (found != found_repo->second.end()) {
            return found->second.file;
        }
    }
    throw std::out_of_range("no package " + name + " in repository " + repo);
}

void PackageRepository::corrupt(const std::string& repo, const std::string& name) {
    const fs::path file = package_file(repo, name);
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    const std::string pattern = "not a package, ";
    std::string garbage;
    garbage.reserve(size + pattern.size());
    while (garbage.size() < size) {
        garbage += pattern;
    }
    garbage.resize(size);
    replace_file(file, garbage);
}

const HttpServer& PackageRepository::server() const {
    return *server_;
}

}  // namespace orvik::testing
