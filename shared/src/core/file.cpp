#include "core/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
    std::string pattern =
        (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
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
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace orvik
