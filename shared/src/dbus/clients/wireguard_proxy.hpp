#pragma once

// The desktop's client of the daemon's WireGuard object: "cloud.kelvane.orvik.OrvikKit" at
// /cloud/kelvane/orvik/Wireguard, interface cloud.kelvane.orvik.Wireguard. Building it sends
// nothing; a call waits for its reply without a time limit, until the stop token (the run time's
// shutdown) is requested. The proxy keeps a share of its connection.

#include <sdbus-c++/IProxy.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <stop_token>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "dbus/bus/bus_connection.hpp"

namespace orvik::dbus {

class WireguardProxy {
public:
    // `bus` must be served by its event loop (open_system_bus()).
    static Result<WireguardProxy> create(std::shared_ptr<BusConnection> bus,
                                         std::stop_token stop = {});

    // UpdateWireguard with the one structure "(ss)": host, then token. The reply is empty.
    asio::awaitable<Result<void>> update_wireguard(OrvikConfiguration orvik_config);

private:
    WireguardProxy(std::shared_ptr<BusConnection> bus, std::stop_token stop,
                   std::unique_ptr<sdbus::IProxy> proxy);

    std::shared_ptr<BusConnection> bus_;
    std::stop_token stop_;
    // Released before the connection.
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace orvik::dbus
