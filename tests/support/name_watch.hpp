#pragma once

// Follows who owns a well-known name on a bus, through the bus's own signals.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/private_bus.hpp"

namespace sdbus {
class IProxy;
}

namespace orvik::testing {

class NameWatch {
public:
    // Starts following `name` on `bus`, beginning with its current owner, if any.
    NameWatch(const PrivateBus& bus, std::string name);
    ~NameWatch();

    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // Waits until the name has an owner other than `previous` (a unique name, "" for none);
    // returns the owner's process id, nothing at the deadline.
    std::optional<std::uint32_t> wait_for_new_owner(std::chrono::milliseconds deadline,
                                                    const std::string& previous = "");

    // The unique name of the current owner, "" when there is none.
    std::string owner();

private:
    std::string name_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string owner_;
};

}  // namespace orvik::testing
