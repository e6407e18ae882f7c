#pragma once

// A libalpm handle for one package operation: libalpm on the system's package database with the
// sync repositories of pacman.conf, the daemon's callbacks attached and the database lock checked.

#include <alpm.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alpm/callbacks.hpp"
#include "alpm/db_lock.hpp"
#include "alpm/paths.hpp"
#include "alpm/progress_senders.hpp"
#include "core/error.hpp"

namespace orvik::alpm {

// The error of a libalpm failure: libalpm's own text for the code.
Error alpm_error(alpm_errno_t code);

// Releases an open transaction (harmless when none is open), then the handle.
struct HandleRelease {
    void operator()(alpm_handle_t* handle) const noexcept;
};
using UniqueHandle = std::unique_ptr<alpm_handle_t, HandleRelease>;

class AlpmHandle {
public:
    AlpmHandle(UniqueHandle handle, std::unique_ptr<CallbackContext> context)
        : context_(std::move(context)), handle_(std::move(handle)) {}

    [[nodiscard]] alpm_handle_t* get() const noexcept { return handle_.get(); }
    // Set when libalpm met a corrupted package file during this handle's work.
    [[nodiscard]] bool corrupted() const noexcept { return context_->corrupted; }

private:
    // Declared first so that it goes last: the handle is released before its callbacks' context.
    std::unique_ptr<CallbackContext> context_;
    UniqueHandle handle_;
};

// A handle ready for one operation; it takes the senders over.
Result<AlpmHandle> new_alpm_handle(ProgressSenders senders, const Paths& paths);

// libalpm with its cache directory and the sync repositories of pacman.conf registered.
Result<UniqueHandle> init_alpm(const Paths& paths);

// The signature level a repository's "siglevel" value stands for.
int sig_level(const std::optional<std::string>& value);

// The server URLs of a mirror list, in line order.
std::vector<std::string> mirrorlist_servers(std::string_view content, std::string_view repository,
                                            std::string_view arch);

}  // namespace orvik::alpm
