/*
 * Registers the Pacman object's two methods and five signals on the service's connection, and runs
 * each call as a coroutine that holds a shared_ptr to the service. Each call takes its authorizer
 * place as it comes off the bus, then waits for polkit's answer inside its own task. An authorized
 * call sets up progress channels, spawns a forwarder that turns their records into signals, and
 * takes package_operations_ so that libalpm work runs one operation at a time. GetAvailableUpdates
 * replies with the list once the work is done; InstallUpdates replies at once and leaves the
 * upgrade to a spawned task that ends with Finished or Failure.
 */
#include "dbus/service/pacman_service.hpp"

#include <sdbus-c++/Error.h>

#include "alpm/packages.hpp"
#include "dbus/bus/method_call.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvik::dbus {
namespace {

constexpr std::string_view kTarget = "liborvik::dbus::pacman";

// A signal with one argument.
sdbus::SignalVTableItem signal_item(const char* name, std::string_view signature,
                                    const char* argument) {
    return {.name = sdbus::SignalName{name},
            .signature = sdbus::Signature{std::string(signature)},
            .paramNames = {argument},
            .flags = {}};
}

// A signal without arguments.
sdbus::SignalVTableItem signal_item(const char* name) {
    return {.name = sdbus::SignalName{name}, .signature = {}, .paramNames = {}, .flags = {}};
}

}  // namespace

std::shared_ptr<PacmanService> PacmanService::create(Runtime& runtime,
                                                     std::shared_ptr<BusConnection> bus,
                                                     std::shared_ptr<Authorizer> authorizer,
                                                     alpm::Paths paths, ServiceStop stop) {
    // Built with new because the constructor is private; the service must be owned by a shared_ptr
    // before any call arrives, since every call task takes shared_from_this().
    return std::shared_ptr<PacmanService>(new PacmanService(
        runtime, std::move(bus), std::move(authorizer), std::move(paths), std::move(stop)));
}

PacmanService::PacmanService(Runtime& runtime, std::shared_ptr<BusConnection> bus,
                             std::shared_ptr<Authorizer> authorizer, alpm::Paths paths,
                             ServiceStop stop)
    : runtime_(runtime),
      bus_(std::move(bus)),
      authorizer_(std::move(authorizer)),
      paths_(std::move(paths)),
      stop_(std::move(stop)),
      object_(sdbus::createObject(bus_->get(), sdbus::ObjectPath{kPacmanPath})) {
    // A call is refused once the service takes no more, and answered at once when it gets no
    // place at polkit; else `method` runs it with its place.
    const auto admitted = [this](auto method) {
        return [this, method](sdbus::MethodCall call) -> asio::awaitable<void> {
            // Checked before admit, so a call that comes in once the service takes no more calls
            // never holds an authorizer place.
            if (stop_.calls.stop_requested()) {
                return refuse_call(shared_from_this(), std::move(call));
            }
            auto ticket = admit(*authorizer_, call);
            // admit has already answered the call (LimitsExceeded or the refusal of a stopping
            // daemon), so nothing more is sent for it.
            if (!ticket) {
                return answered_call();
            }
            // The ticket moves into the call's task; its place goes back when authorize's check
            // returns or when the ticket is destroyed unused.
            return method(shared_from_this(), std::move(call), std::move(*ticket));
        };
    };
    object_
        ->addVTable(register_method(runtime_, {"GetAvailableUpdates", "", {}, "a(sss)", {}},
                                    admitted(&PacmanService::get_available_updates)),
                    register_method(runtime_, {"InstallUpdates", "", {}, "", {}},
                                    admitted(&PacmanService::install_updates)),
                    signal_item("Log", kLogMessageSignature, "message"),
                    signal_item("Download", kDownloadProgressSignature, "progress"),
                    signal_item("Update", kUpdateProgressSignature, "progress"),
                    signal_item("Finished"), signal_item("Failure"))
        .forInterface(sdbus::InterfaceName{kPacmanInterface});
}

asio::awaitable<void> PacmanService::get_available_updates(std::shared_ptr<PacmanService> self,
                                                           sdbus::MethodCall incoming,
                                                           Authorizer::Ticket ticket) {
    // A local, so that the message is released before `self` and with it the connection.
    sdbus::MethodCall call = std::move(incoming);
    try {
        const std::string action = kListUpdatesAction;
        // When this is false, authorize has already answered the call, so the task only ends.
        if (!co_await authorize(*self->authorizer_, call, std::move(ticket), action)) {
            co_return;
        }
        auto channels = make_progress_channels();
        // With when_closed, the forwarder keeps going after the completion and ends only once all
        // its channels are closed or the runtime stops.
        self->runtime_.spawn(
            forward_progress(self->runtime_, SignalEmitter(self->bus_, self->object_),
                             std::move(channels.receivers), ForwardingEnd::when_closed));

        Result<std::vector<UpdatablePackage>> packages;
        {
            // The turn is held only inside this block, so the lock is released before the reply
            // goes out.
            const auto turn = co_await self->package_operations_.lock();
            // Checked after the lock is taken: a call that waited behind another operation while
            // the daemon began winding down fails instead of starting libalpm.
            if (self->stop_.package_work.stop_requested()) {
                packages = fail("alpm", kShuttingDown);
            } else {
                // libalpm works synchronously on this worker until the list is made.
                packages = alpm::available_updates(std::move(channels.senders), self->paths_);
            }
        }
        // The completion is sent, then its sender is dropped, so the completion channel can close
        // as the forwarder's end condition requires.
        channels.completion.send({});
        channels.completion = {};

        if (!packages) {
            reply_error(call, kFailed, packages.error().text());
            co_return;
        }
        reply_with(call, [&](sdbus::MethodReply& reply) { write(reply, *packages); });
    } catch (const std::exception& e) {
        // Any exception still gets an answer, so the caller is not left waiting for a reply.
        reply_unexpected(call, e);
    }
}

asio::awaitable<void> PacmanService::install_updates(std::shared_ptr<PacmanService> self,
                                                     sdbus::MethodCall incoming,
                                                     Authorizer::Ticket ticket) {
    sdbus::MethodCall call = std::move(incoming);
    try {
        const std::string action = kInstallUpdatesAction;
        if (!co_await authorize(*self->authorizer_, call, std::move(ticket), action)) {
            co_return;
        }
        auto channels = make_progress_channels();
        // With at_completion, the forwarder stops once it takes the completion, after it has
        // emitted the records sent before it.
        self->runtime_.spawn(
            forward_progress(self->runtime_, SignalEmitter(self->bus_, self->object_),
                             std::move(channels.receivers), ForwardingEnd::at_completion));
        self->runtime_.spawn(
            upgrade_task(self, std::move(channels.senders), std::move(channels.completion)));
        // The outcome follows as Finished or Failure.
        reply_empty(call);
    } catch (const std::exception& e) {
        reply_unexpected(call, e);
    }
}

asio::awaitable<void> PacmanService::upgrade_task(std::shared_ptr<PacmanService> self,
                                                  alpm::ProgressSenders senders,
                                                  Sender<Completion> completion) {
    Result<void> upgraded;
    {
        // The lock is released at the end of this block, before Finished or Failure is emitted.
        const auto turn = co_await self->package_operations_.lock();
        // libalpm works synchronously on this worker for the whole upgrade.
        try {
            upgraded =
                alpm::upgrade_system(std::move(senders), self->paths_, self->stop_.package_work);
        } catch (const std::exception& e) {
            // An exception becomes a failed result, so Failure is still emitted and the completion
            // is still sent.
            upgraded = fail("alpm", std::string("unexpected failure: ") + e.what());
        }
    }
    const SignalEmitter emitter(self->bus_, self->object_);
    if (!upgraded) {
        log::error(kTarget, "Failed to update the packages {}", upgraded.error().text());
        emitter.failure();
    } else {
        log::info(kTarget, "Successfully updated the system");
        emitter.finished();
    }
    // Sent last, which ends the at_completion forwarder that install_updates spawned.
    completion.send({});
}

}  // namespace orvik::dbus
