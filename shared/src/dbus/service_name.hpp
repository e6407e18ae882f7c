#pragma once

// The well-known name under which orvikd serves its objects on the system bus.

namespace orvik::dbus {

inline constexpr const char* kOrvikServiceName = "cloud.kelvane.orvik.OrvikKit";

}  // namespace orvik::dbus
