#include "models/package_tasks.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <stop_token>
#include <utility>

#include "dbus/bus/connection.hpp"
#include "dbus/bus/signal_stream.hpp"
#include "dbus/clients/notifications.hpp"
#include "dbus/clients/pacman_proxy.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "log/log.hpp"
#include "models/updates.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wakeup.hpp"

namespace orvik::desktop {
namespace {

constexpr const char* kTarget = "orvik_desktop::models::updates";

// A connection of the task's own and the package proxy on it.
Result<dbus::PacmanProxy> connect_pacman(std::stop_token stop) {
    auto bus = dbus::open_system_bus();
    if (!bus) {
        return fail(Error("system bus", std::move(bus.error())));
    }
    auto proxy = dbus::PacmanProxy::create(std::move(*bus), std::move(stop));
    if (!proxy) {
        return fail(Error("package proxy", std::move(proxy.error())));
    }
    return proxy;
}

asio::awaitable<Result<std::vector<UpdatablePackage>>> list_updates(Runtime& runtime) {
    // Connecting and saying Hello wait on the socket: done on the pool for blocking work.
    auto connect = [stop = runtime.stop_token()] { return connect_pacman(stop); };
    auto proxy = co_await runtime.blocking(std::move(connect));
    if (!proxy) {
        co_return fail(std::move(proxy.error()));
    }
    auto updates = co_await proxy->get_available_updates();
    if (!updates) {
        co_return fail(Error("GetAvailableUpdates", std::move(updates.error())));
    }
    co_return updates;
}

// What an installation listens to. The streams share one wakeup, so the task can wait on all
// four at once; they are released before the proxy and its connection.
struct InstallSession {
    dbus::PacmanProxy proxy;
    std::shared_ptr<Wakeup> wakeup;
    dbus::SignalStream download;
    dbus::SignalStream update;
    dbus::SignalStream failure;
    dbus::SignalStream finished;
};

// Connects and subscribes, in the order Download, Update, Failure, Finished: every subscription
// is confirmed by the bus before InstallUpdates goes out, so no signal of the upgrade is missed.
Result<InstallSession> set_up_installation(std::stop_token stop) {
    auto proxy = connect_pacman(std::move(stop));
    if (!proxy) {
        return fail(std::move(proxy.error()));
    }
    auto wakeup = std::make_shared<Wakeup>();
    auto download = proxy->download_signals(wakeup);
    if (!download) {
        return fail(Error("Download subscription", std::move(download.error())));
    }
    auto update = proxy->update_signals(wakeup);
    if (!update) {
        return fail(Error("Update subscription", std::move(update.error())));
    }
    auto failure = proxy->failure_signals(wakeup);
    if (!failure) {
        return fail(Error("Failure subscription", std::move(failure.error())));
    }
    auto finished = proxy->finished_signals(wakeup);
    if (!finished) {
        return fail(Error("Finished subscription", std::move(finished.error())));
    }
    return InstallSession{std::move(*proxy),  std::move(wakeup),   std::move(*download),
                          std::move(*update), std::move(*failure), std::move(*finished)};
}

enum class Pass { forwarded, finished, failure, nothing_ready, all_ended };

// One pass over the four streams, starting at `start` in the cyclic order Download, Update,
// Finished, Failure: the first signal found is handed on. Never waits.
Pass take_one(InstallSession& session, std::size_t start, const InstallCallback& on_event) {
    const std::array<dbus::SignalStream*, 4> streams{&session.download, &session.update,
                                                     &session.finished, &session.failure};
    std::size_t ended = 0;
    for (std::size_t step = 0; step < streams.size(); ++step) {
        const std::size_t index = (start + step) % streams.size();
        auto signal = streams[index]->try_next();
        if (!signal) {
            if (streams[index]->ended()) {
                ++ended;
            }
            continue;
        }
        switch (index) {
            case 0:
                // A body of another shape is dropped; the next signal may be fine.
                if (auto record = dbus::read_download_progress(*signal)) {
                    on_event(std::move(*record));
                }
                return Pass::forwarded;
            case 1:
                if (auto record = dbus::read_update_progress(*signal)) {
                    on_event(std::move(*record));
                }
                return Pass::forwarded;
            case 2:
                on_event(InstallFinished{});
                return Pass::finished;
            default:
                on_event(InstallFailure{});
                return Pass::failure;
        }
    }
    return ended == streams.size() ? Pass::all_ended : Pass::nothing_ready;
}

dbus::Notice success_notice() {
    return dbus::Notice{
        .app_name = "orvik",
        .icon = "orvik",
        .summary = "Dein Rechner ist aktuell",
        .body =
            "Super, die Updates wurden erfolgreich installiert und dein Rechner ist jetzt auf "
            "dem neuesten Stand.",
        .urgency = std::nullopt,
        .expire_timeout = -1,
        .resident = false,
    };
}

dbus::Notice failure_notice() {
    return dbus::Notice{
        .app_name = "orvik",
        .icon = "orvik",
        .summary = "Fehler beim Updaten",
        .body =
            "Die Updates haben leider nicht geklappt. Du kannst es noch einmal versuchen, wenn "
            "das auch nicht hilft, wende dich an den Support.",
        .urgency = std::uint8_t{2},
        .expire_timeout = 0,
        .resident = true,
    };
}

}  // namespace

asio::awaitable<void> refresh_packages_task(Runtime& runtime, RefreshCallback done) {
    auto updates = co_await list_updates(runtime);
    if (!updates) {
        log::error(kTarget, "Failed to refresh packages: {}", updates.error().debug());
        done(std::nullopt);
        co_return;
    }
    done(std::move(*updates));
}

asio::awaitable<void> install_updates_task(Runtime& runtime, InstallCallback on_event) {
    const std::stop_token stop = runtime.stop_token();
    Pass outcome = Pass::nothing_ready;
    {
        auto set_up = [stop] { return set_up_installation(stop); };
        auto session = co_await runtime.blocking(std::move(set_up));
        if (!session) {
            // Without its subscriptions the task would never learn the outcome: tell the model
            // now, so it does not stay busy.
            log::error(kTarget, "Failed to start the system upgrade: {}", session.error().debug());
            on_event(InstallFailure{});
            co_return;
        }

        // The daemon answers at once and reports the outcome by signal. A failed call is
        // reported, but the task keeps listening: a later upgrade of the daemon still reaches
        // the model.
        if (auto started = co_await session->proxy.install_updates(); !started) {
            on_event(InstallFailure{});
        }

        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<std::size_t> first_stream(0, 3);
        while (!stop.stop_requested()) {
            const Pass pass = take_one(*session, first_stream(random), on_event);
            if (pass == Pass::forwarded) {
                continue;
            }
            if (pass != Pass::nothing_ready) {
                outcome = pass;
                break;
            }
            std::stop_token wait_stop = stop;
            co_await session->wakeup->wait(std::move(wait_stop));
        }
    }  // the subscriptions end here: what the daemon sends after the outcome is not wanted

    if (outcome == Pass::all_ended) {
        log::error(kTarget, "Failed to follow the system upgrade: the bus connection ended");
        on_event(InstallFailure{});
        co_return;
    }
    if (outcome != Pass::finished && outcome != Pass::failure) {
        co_return;  // the run time is shutting down
    }
    dbus::Notice notice = outcome == Pass::finished ? success_notice() : failure_notice();
    // Whether the service showed it changes nothing.
    [[maybe_unused]] auto shown = co_await dbus::notify(std::move(notice), stop);
}

void apply_install_event(Updates* model, InstallEvent event) {
    if (model == nullptr) {
        return;  // the page is gone
    }
    Updates& u = *model;
    const auto reset_slots = [&u] {
        for (DownloadStatus* slot : u.slots_) {
            reset_download_status(*slot);
        }
    };
    if (const auto* download = std::get_if<DownloadProgress>(&event)) {
        u.download_finished_ = false;
        const auto received = static_cast<double>(download->status);
        const auto total = static_cast<double>(download->total);
        const double percent = download_percent(received, total);
        const QString name = QString::fromStdString(download->filename);
        DownloadStatus* matching = nullptr;
        DownloadStatus* free = nullptr;
        for (DownloadStatus* slot : u.slots_) {
            if (matching == nullptr && slot->name() == name) {
                matching = slot;
            }
            if (free == nullptr && slot->isFree()) {
                free = slot;
            }
        }
        if (matching != nullptr) {
            // Events of a file only ever move it forward.
            if (received > matching->current()) {
                matching->showProgress(percent, total, received);
            }
        } else if (free != nullptr) {
            free->showFile(name, percent, total, received);
        }
        // With all four slots busy on other files the event is not shown.
        emit u.downloadFinishedChanged();
    } else if (const auto* update = std::get_if<UpdateProgress>(&event)) {
        u.download_finished_ = true;
        u.install_package_ = QString::fromStdString(update->package);
        u.install_percent_ = update->percent;
        u.install_how_many_ = update->howmany;
        u.install_current_ = update->current;
        reset_slots();
        emit u.downloadFinishedChanged();
        emit u.installPackageChanged();
        emit u.installPercentChanged();
        emit u.installHowManyChanged();
        emit u.installCurrentChanged();
    } else if (std::holds_alternative<InstallFinished>(event)) {
        u.update_in_progress_ = false;
        u.update_finished_ = true;
        reset_slots();
        emit u.updateInProgressChanged();
        emit u.updateFinishedChanged();
    } else {
        u.update_failed_ = true;
        u.update_in_progress_ = false;
        reset_slots();
        // The page lists the updates again on updateFinishedChanged, after either outcome.
        emit u.updateInProgressChanged();
        emit u.updateFinishedChanged();
    }
}

}  // namespace orvik::desktop
