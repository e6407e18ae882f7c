#pragma once

// The computer's inventory record, as the server receives it from POST "/api/device/computer".
// Sizes are GiB (bytes / 2^30).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"

namespace orvik::collector {

struct CpuInfo {
    // "AMD", "Intel" or "Unbekannt".
    std::string manufacturer;
    // The brand name as the system reports it.
    std::string model;
    // The current frequency in MHz divided by 10^6 (3600 MHz is 0.0036).
    double speed = 0.0;
    // Physical cores.
    std::int32_t cores = 0;
    // Logical processors available to the program.
    std::int32_t threads = 0;

    bool operator==(const CpuInfo&) const = default;
};

struct Bios {
    std::string manufacturer;
    std::string version;

    bool operator==(const Bios&) const = default;
};

struct Mainboard {
    std::string manufacturer;
    std::string version;
    std::string model;

    bool operator==(const Mainboard&) const = default;
};

struct Kernel {
    std::string version;
    std::string architecture;

    bool operator==(const Kernel&) const = default;
};

struct Drive {
    // The kernel name of the block device ("sda", "nvme0n1").
    std::string name;
    std::string manufacturer;
    std::string model;
    double size = 0.0;

    bool operator==(const Drive&) const = default;
};

// Members in the order of their JSON keys.
struct DeviceInfo {
    std::string id;
    std::optional<std::string> hostname;
    std::string model;
    std::string manufacturer;
    std::optional<api::Os> os;
    std::optional<double> storage;
    std::optional<double> ram;
    std::optional<CpuInfo> cpu;
    std::optional<Bios> bios;
    std::optional<Mainboard> mainboard;
    std::optional<Kernel> kernel;
    std::optional<std::vector<Drive>> drives;

    bool operator==(const DeviceInfo&) const = default;
};

// Compact JSON (no blanks between tokens) with the keys in member order; absent members are left
// out. Numbers are written in the shortest form that reads back as the same double, integral
// values with ".0" (16.0), large and small magnitudes with an exponent (1e300, 1e-7); a value that
// is not finite is written as null. Ill-formed UTF-8 in a text is written as U+FFFD.
std::string to_json(const DeviceInfo& info);

}  // namespace orvik::collector
