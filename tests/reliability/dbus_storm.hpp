#pragma once

// The D-Bus part of the reliability run: a few hundred calls at once on the daemon's objects,
// well-formed and not, from several connections, counted by outcome.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/raw_bus.hpp"

namespace orvik::reliability {

inline constexpr const char* kBusName = "cloud.kelvane.orvik.OrvikKit";
inline constexpr const char* kPacmanPath = "/cloud/kelvane/orvik/Pacman";
inline constexpr const char* kPacmanInterface = "cloud.kelvane.orvik.Pacman";
inline constexpr const char* kWireguardPath = "/cloud/kelvane/orvik/Wireguard";
inline constexpr const char* kWireguardInterface = "cloud.kelvane.orvik.Wireguard";

// The outcome of a renewal that orvikd did not write because one asked for later had written its
// configuration already (it restarts nothing then): Failed, told apart by its message.
inline constexpr const char* kOvertaken = "refused org.freedesktop.DBus.Error.Failed (overtaken)";

// What polkit answers during a phase.
enum class Polkit { allows, denies };

// One kind of call and what it must get.
struct CallKind {
    std::string label;
    std::string path;
    std::string interface;  // empty: the call names no interface
    std::string member;
    // Appends the arguments; nothing for a call without any. Returns a negative errno on failure.
    std::function<int(sd_bus_message*)> body;
    // Written byte by byte on a connection of its own instead (see raw_bus.hpp).
    std::optional<RawMessage> raw;
    bool no_reply = false;
    // The acceptable outcomes (Outcome::text) when polkit allows and when it denies.
    std::set<std::string> when_allowed;
    std::set<std::string> when_denied;
    // How many of this kind go into each round of calls, and at most in all (0: no limit). The
    // huge calls are limited: what the bus holds for a busy daemon is limited too (127 MiB), and
    // beyond that the bus refuses calls on the daemon's behalf.
    int weight = 1;
    std::size_t at_most = 0;
    // A well-formed call of one of the daemon's methods: polkit is asked once for it, unless it
    // gets one of the answers in `before_polkit` (refused before polkit is asked).
    bool asks_polkit = false;
    std::set<std::string> before_polkit;
    // An UpdateWireguard with the right server and token: when allowed, it writes the
    // configuration and systemd restarts the interface once, unless it is overtaken.
    bool restarts = false;
    // An InstallUpdates: one Finished or Failure follows when allowed.
    bool installs = false;
};

// Calls with the methods' signatures: the package methods and updates of the WireGuard
// configuration from `server_url` with the right `token`, a wrong one, and hostile contents.
std::vector<CallKind> well_formed_calls(const std::string& server_url, const std::string& token);
// Calls that must never reach a method: wrong signatures, extra arguments, huge bodies, unknown
// members, interfaces and objects; also the standard interfaces, which answer them.
std::vector<CallKind> malformed_calls(const std::string& token, int null_fd);
// Messages a D-Bus library will not build (invalid UTF-8, broken names and bodies).
std::vector<CallKind> raw_calls(const std::string& server_url, const std::string& token);

struct StormOptions {
    std::string phase;
    Polkit polkit = Polkit::allows;
    std::vector<CallKind> kinds;
    // About this many calls in all: whole rounds of the kinds' weights, the huge ones limited.
    std::size_t calls = 300;
    // At least this many client connections; more when they would have too many calls each.
    std::size_t connections = 12;
    std::chrono::seconds deadline{300};
    // The stand-ins' output, where every polkit check and unit restart shows as a line.
    std::string standins_log;
    // orvikd's output, where every overtaken renewal shows as an ERROR line: the only trace of one
    // that asked for no reply.
    std::string daemon_log;
    std::string results;
};

// Runs one phase and writes its row and checks to options.results. True when nothing was lost,
// nothing unexpected came back, the daemon is still the one it was, and its checks passed.
bool run_storm(const StormOptions& options);

}  // namespace orvik::reliability
