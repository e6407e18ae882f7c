#include "alpm/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>

namespace orvik::alpm {
namespace {

std::optional<FileTime> file_time(const struct statx& status, unsigned int field,
                                  const struct statx_timestamp& time) {
    if ((status.stx_mask & field) == 0) {
        return std::nullopt;
    }
    return FileTime{.seconds = time.tv_sec, .nanoseconds = time.tv_nsec};
}

}  // namespace

Result<std::optional<FileIdentity>> identify_file(const std::filesystem::path& path) {
    struct statx status{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_CTIME | STATX_BTIME, &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return fail("io", std::system_category().message(errno));
    }
    return FileIdentity{
        .device = ::makedev(status.stx_dev_major, status.stx_dev_minor),
        .inode = status.stx_ino,
        .changed = file_time(status, STATX_CTIME, status.stx_ctime),
        .born = file_time(status, STATX_BTIME, status.stx_btime),
    };
}

}  // namespace orvik::alpm
