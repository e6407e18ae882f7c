#pragma once

// The names under which orvikd serves its objects on the system bus: the daemon registers them,
// the desktop application's proxies call them.

namespace orvik::dbus {

inline constexpr const char* kOrvikServiceName = "cloud.kelvane.orvik.OrvikKit";

inline constexpr const char* kPacmanPath = "/cloud/kelvane/orvik/Pacman";
inline constexpr const char* kPacmanInterface = "cloud.kelvane.orvik.Pacman";

inline constexpr const char* kWireguardPath = "/cloud/kelvane/orvik/Wireguard";
inline constexpr const char* kWireguardInterface = "cloud.kelvane.orvik.Wireguard";

}  // namespace orvik::dbus
