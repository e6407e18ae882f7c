#pragma once

// The two operations of the Updates model that talk to the daemon, run as tasks on the run time,
// and the closure that applies each installation event to the model on the GUI thread.
//
// refresh_packages_task asks the daemon for the available updates and hands the list, or a
// failure, to the model once. install_updates_task subscribes to the daemon's progress signals,
// starts the system upgrade, forwards each progress signal as an InstallEvent, and at the end
// tells the user the outcome in a desktop notification. Each task owns its own system-bus
// connection, proxy and signal streams; the tasks never touch the model themselves.

#include <asio/awaitable.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "core/pacman_records.hpp"
#include "qt/gui_callback.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

class Updates;

// The daemon reported a successful upgrade.
struct InstallFinished {
    bool operator==(const InstallFinished&) const = default;
};
// The daemon reported a failed upgrade, or the upgrade could not be started or followed.
struct InstallFailure {
    bool operator==(const InstallFailure&) const = default;
};

// One event of an installation: a Download or Update progress record, or the outcome.
using InstallEvent =
    std::variant<DownloadProgress, UpdateProgress, InstallFinished, InstallFailure>;

// The listing: the updates in the order of the daemon's reply, or nullopt when it failed.
using RefreshResult = std::optional<std::vector<UpdatablePackage>>;

using RefreshCallback = GuiCallback<Updates, RefreshResult>;
using InstallCallback = GuiCallback<Updates, InstallEvent>;

// GetAvailableUpdates on a connection of its own; calls `done` exactly once. A failure is logged
// (ERROR, "Failed to refresh packages: " and the error's debug form) before it is handed on.
asio::awaitable<void> refresh_packages_task(Runtime& runtime, RefreshCallback done);

// The system upgrade: subscribes to Download, Update, Failure and Finished (in this order), then
// calls InstallUpdates and forwards the daemon's signals to `on_event` until Finished or Failure
// arrives, which it answers with the success or failure notice. A failed InstallUpdates call is
// reported as InstallFailure and the task keeps listening. When the task cannot be set up, or its
// signals stop coming because the bus connection ended, it reports InstallFailure (without a
// notice) so the model does not stay busy.
asio::awaitable<void> install_updates_task(Runtime& runtime, InstallCallback on_event);

// Applies one event to `model` and its download slots (GUI thread); nothing when `model` is gone.
void apply_install_event(Updates* model, InstallEvent event);

}  // namespace orvik::desktop
