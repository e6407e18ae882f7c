#pragma once

// The desktop's client of the daemon's package object: "cloud.kelvane.orvik.OrvikKit" at
// /cloud/kelvane/orvik/Pacman, interface cloud.kelvane.orvik.Pacman. Building a proxy sends
// nothing; each call waits for its reply without a time limit, until the stop token (the run
// time's shutdown) is requested. A proxy belongs to the task that made it, on a connection of that
// task's own, and keeps a share of the connection.

#include <sdbus-c++/IProxy.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/error.hpp"
#include "core/pacman_records.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/signal_stream.hpp"
#include "dbus/orvikkit/names.hpp"
#include "runtime/wakeup.hpp"

namespace orvik::dbus {

class PacmanProxy {
public:
    // `bus` must be served by its event loop (open_system_bus()).
    static Result<PacmanProxy> create(std::shared_ptr<BusConnection> bus,
                                      std::stop_token stop = {});

    // GetAvailableUpdates: the updates a system upgrade would install, read from the "a(sss)"
    // reply; any other reply shape is an error and gives no list.
    asio::awaitable<Result<std::vector<UpdatablePackage>>> get_available_updates();
    // InstallUpdates: the daemon answers at once; the outcome comes as the Finished or Failure
    // signal, so subscribe to those first.
    asio::awaitable<Result<void>> install_updates();

    // Signal streams (see SignalStream), each subscribed when it is made. Download carries a
    // DownloadProgress, Update an UpdateProgress (read_download_progress, read_update_progress);
    // Finished and Failure carry nothing. Streams that share `wakeup` can be waited on together.
    Result<SignalStream> download_signals(std::shared_ptr<Wakeup> wakeup = nullptr) const;
    Result<SignalStream> update_signals(std::shared_ptr<Wakeup> wakeup = nullptr) const;
    Result<SignalStream> failure_signals(std::shared_ptr<Wakeup> wakeup = nullptr) const;
    Result<SignalStream> finished_signals(std::shared_ptr<Wakeup> wakeup = nullptr) const;

private:
    PacmanProxy(std::shared_ptr<BusConnection> bus, std::stop_token stop,
                std::unique_ptr<sdbus::IProxy> proxy);

    // Calls `member`, which takes no arguments, and waits for its reply.
    asio::awaitable<Result<sdbus::MethodReply>> call(const char* member);
    Result<SignalStream> subscribe(const char* member, std::shared_ptr<Wakeup> wakeup) const;

    std::shared_ptr<BusConnection> bus_;
    std::stop_token stop_;
    // Released before the connection.
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace orvik::dbus
