#pragma once

// Fills the inventory record from the running Linux system. Nothing here fails: a value that
// cannot be read gets its substitute ("Unbekannt" for texts, 0 for sizes) or is left out.

#include <filesystem>
#include <string>
#include <string_view>

#include "collector/device_info.hpp"
#include "core/error.hpp"

namespace orvik::collector {

// Where the detector reads the system. The shipped program uses these values; tests point them
// at a fake tree.
struct SystemPaths {
    // cpuinfo, meminfo, diskstats.
    std::filesystem::path proc = "/proc";
    // class/dmi/id, class/block, class/nvme.
    std::filesystem::path sys = "/sys";
    // os-release, lsb-release.
    std::filesystem::path etc = "/etc";
    std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
    std::filesystem::path etc_machine_id = "/etc/machine-id";
};

// The text substituted for a value that cannot be read.
inline constexpr std::string_view kUnknown = "Unbekannt";

// Reads the whole system description. Blocks on the file system; never fails.
DeviceInfo detect_device(const SystemPaths& paths = {});

// The firmware field <sys>/class/dmi/id/<field> as UTF-8 text, trimmed at both ends; an empty
// file gives "". A read error comes back unchanged (kind "io", the system's message).
Result<std::string> read_dmi_field(std::string_view field, const SystemPaths& paths = {});

// A new random version-4 UUID, lower-case and hyphenated (8-4-4-4-12).
std::string random_uuid();

}  // namespace orvik::collector
