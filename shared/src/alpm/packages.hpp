#pragma once

// The daemon's two package operations. Both run synchronously on the calling thread and report
// what libalpm does only through the callbacks, which feed the call's senders.

#include <alpm.h>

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
Result<void> upgrade_system(ProgressSenders senders, const Paths& paths);

UpdatablePackage updatable_package_from_pkg(alpm_pkg_t* package);

}  // namespace orvik::alpm
