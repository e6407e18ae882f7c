/*
 * Serves the package object on a private bus: the constructor registers GetAvailableUpdates,
 * InstallUpdates and the Download, Update, Finished and Failure signals under the package
 * interface, takes the daemon's service name and starts the connection. A listing call is answered
 * from listing_, which answer_listing and fail_listing set, unless a hold is on; then the call is
 * kept in held_ until release_listing answers it with the listing current at that moment. Both
 * handlers count their calls in Recorders that the wait functions poll up to deadline_, and mutex_
 * guards listing_, hold_listing_ and held_ between the test and the handlers.
 */
#include "pacman_standin.hpp"

#include <utility>

#include "dbus/orvikkit/names.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/pacman_service.hpp"
#include "support/vtable_items.hpp"

namespace orvik::testing {

PacmanStandIn::PacmanStandIn(const PrivateBus& bus, std::chrono::milliseconds deadline)
    : deadline_(deadline),
      bus_(std::make_unique<dbus::BusConnection>(bus.connect())),
      object_(sdbus::createObject(bus_->get(), sdbus::ObjectPath{dbus::kPacmanPath})) {
    object_
        ->addVTable(method_item("GetAvailableUpdates", "", "a(sss)",
                                [this](sdbus::MethodCall call) { on_listing(std::move(call)); }),
                    method_item("InstallUpdates", "", "",
                                [this](sdbus::MethodCall call) { on_install(std::move(call)); }),
                    signal_item("Download", "(sxx)"), signal_item("Update", "(sitt)"),
                    signal_item("Finished", ""), signal_item("Failure", ""))
        .forInterface(sdbus::InterfaceName{dbus::kPacmanInterface});
    // The name is requested only after the vtable is in place, so a client that sees the name
    // finds the methods and signals already there.
    bus_->get().requestName(sdbus::ServiceName{dbus::kOrvikServiceName});
    bus_->start();
}

PacmanStandIn::~PacmanStandIn() {
    // The connection stops before held_ goes, so no handler can store a new call while the held
    // one is dropped unanswered.
    bus_->stop();
    std::lock_guard lock(mutex_);
    held_.reset();
}

void PacmanStandIn::answer_listing(std::vector<UpdatablePackage> packages) {
    std::lock_guard lock(mutex_);
    // Until one of these is called, listing_ holds its default value, an empty package vector, so
    // a listing that was never prepared gets an empty array.
    listing_ = std::move(packages);
    // Setting an answer also ends holding for calls that arrive from now on; a call already held
    // still waits for release_listing.
    hold_listing_ = false;
}

void PacmanStandIn::fail_listing(std::string name, std::string text) {
    std::lock_guard lock(mutex_);
    listing_ = DBusFailure{std::move(name), std::move(text)};
    hold_listing_ = false;
}

void PacmanStandIn::hold_listing() {
    std::lock_guard lock(mutex_);
    hold_listing_ = true;
}

void PacmanStandIn::release_listing() {
    std::unique_ptr<sdbus::MethodCall> held;
    Listing listing;
    {
        std::lock_guard lock(mutex_);
        // The call and the listing are taken under the lock, but the reply is sent after it is
        // released; with no call held, nothing is sent, and hold_listing_ stays as it was.
        held = std::move(held_);
        listing = listing_;
    }
    if (held) {
        answer(*held, listing);
    }
}

bool PacmanStandIn::wait_for_listings(std::size_t n) const {
    return listings_.wait_for(n, deadline_);
}

bool PacmanStandIn::wait_for_installs(std::size_t n) const {
    return installs_.wait_for(n, deadline_);
}

void PacmanStandIn::emit_download(const DownloadProgress& record) {
    auto signal = new_signal("Download");
    dbus::write(signal, record);
    send(signal);
}

void PacmanStandIn::emit_update(const UpdateProgress& record) {
    auto signal = new_signal("Update");
    dbus::write(signal, record);
    send(signal);
}

void PacmanStandIn::emit_finished() {
    send_empty("Finished");
}

void PacmanStandIn::emit_failure() {
    send_empty("Failure");
}

void PacmanStandIn::emit_malformed_download(const std::string& filename) {
    auto signal = new_signal("Download");
    // The third field as unsigned makes the body (sxt) instead of the declared (sxx).
    signal << sdbus::Struct<std::string, std::int64_t, std::uint64_t>(filename, 1, 2);
    send(signal);
}

void PacmanStandIn::emit_malformed_update(const std::string& package) {
    auto signal = new_signal("Update");
    // Five fields, (sittt), one more than the declared (sitt).
    signal << sdbus::Struct<std::string, std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t>(
        package, 1, 2, 3, 4);
    send(signal);
}

sdbus::Signal PacmanStandIn::new_signal(const char* member) const {
    return object_->createSignal(sdbus::InterfaceName{dbus::kPacmanInterface},
                                 sdbus::SignalName{member});
}

void PacmanStandIn::send(sdbus::Signal& signal) {
    object_->emitSignal(signal);
}

void PacmanStandIn::send_empty(const char* member) {
    auto signal = new_signal(member);
    send(signal);
}

void PacmanStandIn::answer(sdbus::MethodCall& call, const Listing& listing) {
    if (const auto* failure = std::get_if<DBusFailure>(&listing)) {
        // A failure becomes an error reply with the given error name and message; otherwise the
        // packages are written as the method's a(sss) result.
        call.createErrorReply(sdbus::Error(sdbus::Error::Name{failure->name}, failure->text))
            .send();
    } else {
        auto reply = call.createReply();
        dbus::write(reply, std::get<std::vector<UpdatablePackage>>(listing));
        reply.send();
    }
}

void PacmanStandIn::on_listing(sdbus::MethodCall call) {
    Listing listing;
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        listing = listing_;
        hold = hold_listing_;
        if (hold) {
            // The call is moved into held_ and not touched again below, since answer runs only
            // when there is no hold.
            held_ = std::make_unique<sdbus::MethodCall>(std::move(call));
        }
    }
    // Counted after held_ is set, so a test that waits for the listing and then calls
    // release_listing finds the call there.
    listings_.add(1);
    if (!hold) {
        answer(call, listing);
    }
}

void PacmanStandIn::on_install(sdbus::MethodCall call) {
    // Every install call is counted and answered at once with an empty reply; no signal is emitted
    // by this alone.
    installs_.add(1);
    call.createReply().send();
}

}  // namespace orvik::testing
