#include "alpm/packages.hpp"

#include <array>
#include <cstdlib>

#include "alpm/handle.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"

namespace orvik::alpm {
namespace {

constexpr std::string_view kTarget = "liborvik::alpm::packages";
constexpr std::array<const char*, 2> kKeyrings{"archlinux-keyring", "chaotic-keyring"};
constexpr int kNoFlags = 0;
constexpr int kNoDowngrade = 0;

std::string text_of(const char* text) {
    return text != nullptr ? to_valid_utf8(text) : "";
}

Error last_error(alpm_handle_t* handle) {
    return alpm_error(alpm_errno(handle));
}

// The details libalpm gives with a failed prepare or commit are freed, not reported.
void free_details(alpm_errno_t code, alpm_list_t* details) {
    switch (code) {
        case ALPM_ERR_UNSATISFIED_DEPS:
            alpm_list_free_inner(details, [](void* item) {
                alpm_depmissing_free(static_cast<alpm_depmissing_t*>(item));
            });
            break;
        case ALPM_ERR_CONFLICTING_DEPS:
            alpm_list_free_inner(details, [](void* item) {
                alpm_conflict_free(static_cast<alpm_conflict_t*>(item));
            });
            break;
        case ALPM_ERR_FILE_CONFLICTS:
            alpm_list_free_inner(details, [](void* item) {
                alpm_fileconflict_free(static_cast<alpm_fileconflict_t*>(item));
            });
            break;
        case ALPM_ERR_PKG_INVALID_ARCH:
        case ALPM_ERR_PKG_INVALID:
        case ALPM_ERR_PKG_INVALID_CHECKSUM:
        case ALPM_ERR_PKG_INVALID_SIG:
            alpm_list_free_inner(details, std::free);
            break;
        default:
            break;
    }
    alpm_list_free(details);
}

// Fails once a stop has been requested.
Result<void> not_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        return fail("alpm", "The upgrade was stopped: orvikd is shutting down");
    }
    return {};
}

// The transaction is released on every way out (by the handle when this fails).
Result<void> prepare_commit_release(alpm_handle_t* handle, const std::stop_token& stop) {
    alpm_list_t* details = nullptr;
    if (alpm_trans_prepare(handle, &details) != 0) {
        const alpm_errno_t code = alpm_errno(handle);
        free_details(code, details);
        return fail(alpm_error(code));
    }
    // The last point at which nothing has been downloaded or installed yet.
    if (auto going_on = not_stopped(stop); !going_on) {
        return going_on;
    }
    details = nullptr;
    if (alpm_trans_commit(handle, &details) != 0) {
        const alpm_errno_t code = alpm_errno(handle);
        free_details(code, details);
        return fail(alpm_error(code));
    }
    if (alpm_trans_release(handle) != 0) {
        return fail(last_error(handle));
    }
    return {};
}

Result<void> refresh(alpm_handle_t* handle, int force) {
    // Without sync databases there is nothing to refresh; libalpm fails here without setting
    // its error number, so this reports its wrong-argument error itself.
    if (alpm_get_syncdbs(handle) == nullptr) {
        return fail(alpm_error(ALPM_ERR_WRONG_ARGS));
    }
    if (alpm_db_update(handle, alpm_get_syncdbs(handle), force) < 0) {
        return fail(last_error(handle));
    }
    return {};
}

// Reinstalls the keyring packages, each from the first repository that has it.
Result<void> reinstall_keyrings(alpm_handle_t* handle, const std::stop_token& stop) {
    if (auto refreshed = refresh(handle, 1); !refreshed) {
        return refreshed;
    }
    if (alpm_trans_init(handle, kNoFlags) != 0) {
        return fail(last_error(handle));
    }
    for (const char* keyring : kKeyrings) {
        for (alpm_list_t* i = alpm_get_syncdbs(handle); i != nullptr; i = alpm_list_next(i)) {
            alpm_pkg_t* package = alpm_db_get_pkg(static_cast<alpm_db_t*>(i->data), keyring);
            if (package == nullptr) {
                continue;
            }
            if (alpm_add_pkg(handle, package) != 0) {
                return fail(last_error(handle));
            }
            break;
        }
    }
    return prepare_commit_release(handle, stop);
}

// Runs the system upgrade; false when there was nothing to do.
Result<bool> upgrade(alpm_handle_t* handle, const std::stop_token& stop) {
    if (alpm_trans_init(handle, kNoFlags) != 0 || alpm_sync_sysupgrade(handle, kNoDowngrade) != 0) {
        return fail(last_error(handle));
    }
    if (alpm_trans_get_add(handle) == nullptr && alpm_trans_get_remove(handle) == nullptr) {
        if (alpm_trans_release(handle) != 0) {
            return fail(last_error(handle));
        }
        return false;
    }
    if (auto done = prepare_commit_release(handle, stop); !done) {
        return fail(std::move(done.error()));
    }
    return true;
}

}  // namespace

UpdatablePackage updatable_package_from_pkg(alpm_pkg_t* package) {
    return {text_of(alpm_pkg_get_name(package)), text_of(alpm_pkg_get_version(package)),
            text_of(alpm_pkg_get_desc(package))};
}

Result<std::vector<UpdatablePackage>> available_updates(ProgressSenders senders,
                                                        const Paths& paths) {
    auto handle = new_alpm_handle(std::move(senders), paths);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    alpm_handle_t* h = handle->get();
    if (auto refreshed = refresh(h, 0); !refreshed) {
        return fail(std::move(refreshed.error()));
    }
    if (alpm_trans_init(h, kNoFlags) != 0 || alpm_sync_sysupgrade(h, kNoDowngrade) != 0) {
        return fail(last_error(h));
    }
    std::vector<UpdatablePackage> packages;
    for (alpm_list_t* i = alpm_trans_get_add(h); i != nullptr; i = alpm_list_next(i)) {
        packages.push_back(updatable_package_from_pkg(static_cast<alpm_pkg_t*>(i->data)));
    }
    if (alpm_trans_release(h) != 0) {
        return fail(last_error(h));
    }
    return packages;
}

Result<void> upgrade_system(ProgressSenders senders, const Paths& paths, std::stop_token stop) {
    if (auto going_on = not_stopped(stop); !going_on) {
        return going_on;
    }
    auto system = new_alpm_handle(senders, paths);
    if (!system) {
        return fail(std::move(system.error()));
    }
    if (auto refreshed = refresh(system->get(), 1); !refreshed) {
        return refreshed;
    }
    if (auto going_on = not_stopped(stop); !going_on) {
        return going_on;
    }
    {
        auto keyrings = new_alpm_handle(std::move(senders), paths);
        if (!keyrings) {
            return fail(std::move(keyrings.error()));
        }
        if (auto reinstalled = reinstall_keyrings(keyrings->get(), stop); !reinstalled) {
            return reinstalled;
        }
    }
    if (auto going_on = not_stopped(stop); !going_on) {
        return going_on;
    }
    auto upgraded = upgrade(system->get(), stop);
    if (!upgraded) {
        return fail(std::move(upgraded.error()));
    }
    if (*upgraded && system->corrupted()) {
        log::error(kTarget, "Got corrupted packages, resync the keyrings and try again");
        return fail("alpm", "Corrupted packages");
    }
    return {};
}

}  // namespace orvik::alpm
