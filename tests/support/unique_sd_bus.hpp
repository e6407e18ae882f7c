// An owned sd_bus connection of the tests' own, closed and released at the end.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace orvik::testing {

struct SdBusRelease {
    void operator()(sd_bus* bus) const noexcept { ::sd_bus_flush_close_unref(bus); }
};
using UniqueSdBus = std::unique_ptr<sd_bus, SdBusRelease>;

}  // namespace orvik::testing
