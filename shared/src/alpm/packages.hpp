#pragma once

// The daemon's two package operations. Both run synchronously on the calling thread and report
// what libalpm does only through the callbacks, which feed the call's senders.

#include <alpm.h>

#include <stop_token>
#include <vector>

#include "alpm/paths.hpp"
#include "alpm/progress_senders.hpp"
#include "core/error.hpp"
#include "core/pacman_records.hpp"

namespace orvik::alpm {

// The packages that a system upgrade would install, in libalpm's order.
Result<std::vector<UpdatablePackage>> available_updates(ProgressSenders senders,
                                                        const Paths& paths);

// Refreshes the databases, reinstalls the keyring packages in a transaction of their own, then
// upgrades the system.
//
// When `stop` is requested, the upgrade ends at its next safe point with an error: before a step
// begins, or between preparing a transaction and committing it. A commit, with the downloads of
// its packages, always runs to its end: libalpm 16 offers no safe way to interrupt either (its
// download callback cannot abort, and alpm_trans_interrupt, only accepted once the packages are
// being installed, stops between packages and leaves the system half upgraded).
Result<void> upgrade_system(ProgressSenders senders, const Paths& paths, std::stop_token stop = {});

UpdatablePackage updatable_package_from_pkg(alpm_pkg_t* package);

}  // namespace orvik::alpm
