#pragma once

// The records that the daemon's package object sends over the bus. All texts are valid UTF-8.

#include <cstdint>
#include <string>

namespace orvik {

// One package that the next system upgrade would install.
struct UpdatablePackage {
    std::string name;
    std::string new_version;
    std::string description;  // empty when the package has none

    bool operator==(const UpdatablePackage&) const = default;
};

// One progress event of a libalpm transaction.
struct UpdateProgress {
    std::string package;
    std::int32_t percent = 0;
    std::uint64_t howmany = 0;
    std::uint64_t current = 0;

    bool operator==(const UpdateProgress&) const = default;
};

// One download event of a file: bytes received so far and the expected size.
struct DownloadProgress {
    std::string filename;
    std::int64_t status = 0;
    std::int64_t total = 0;

    bool operator==(const DownloadProgress&) const = default;
};

// One libalpm log line, as libalpm formatted it, with its level ("ERROR", "WARN", "INFO", "DEBUG").
struct LogMessage {
    std::string message;
    std::string level;

    bool operator==(const LogMessage&) const = default;
};

}  // namespace orvik
