#include "core/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/unique_fd.hpp"

namespace orvik {
namespace {

Error system_error(int error_number) {
    return Error("io", std::system_category().message(error_number));
}

Error write_error(const std::filesystem::path& path, int error_number) {
    return Error("io", fmt::format("couldn't write {}: {}", path.string(),
                                   std::system_category().message(error_number)));
}

// Closes a file descriptor and removes a temporary file unless told to keep it.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        close();
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }
    void keep() noexcept { kept_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool kept_ = false;
};

struct DirectoryClose {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

// mkostemp's six random characters.
constexpr std::size_t kRandomLength = 6;

bool is_temporary_of(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + kRandomLength && name.starts_with(prefix) &&
           std::ranges::all_of(name.substr(prefix.size()), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// Removes the regular files named like the temporary files of `replace_file` for the file
// `name` (".<name>.XXXXXX") from the directory `dir`: what a writer left behind when it died
// between creating its temporary file and renaming it. Failures are ignored.
void remove_leftovers(int dir, std::string_view name) {
    const std::string prefix = fmt::format(".{}.", name);
    const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) {
        return;
    }
    const Directory listing(::fdopendir(listing_fd));
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        struct stat info{};
        if (is_temporary_of(entry->d_name, prefix) &&
            ::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            ::unlinkat(dir, entry->d_name, 0);
        }
    }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(system_error(errno));
    }
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error(errno));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
    if (file.empty()) {
        return fail(write_error(file, ENOENT));
    }
    const std::filesystem::path directory =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // Writers of one directory take turns on a lock of the directory, so every temporary file
    // there while the lock is held was left by a writer that died; those go first. The kernel
    // drops the lock of a writer that dies. Where the lock cannot be had (a directory that cannot
    // be opened for reading, say), nothing is removed; a missing directory fails below.
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        int locked = 0;
        do {
            locked = ::flock(dir.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked == 0) {
            remove_leftovers(dir.get(), file.filename().string());
        }
    }

    std::string pattern = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(write_error(file, errno));
    }
    TemporaryFile temporary(fd, pattern);
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return fail(write_error(file, errno));
    }
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(write_error(file, errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || temporary.close() != 0) {
        return fail(write_error(file, errno));
    }
    if (::rename(temporary.path().c_str(), file.c_str()) != 0) {
        return fail(write_error(file, errno));
    }
    temporary.keep();
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (dir.valid()) {
        ::fsync(dir.get());
    }
    return {};
}

}  // namespace orvik
