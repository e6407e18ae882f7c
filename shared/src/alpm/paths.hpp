#pragma once

#include <filesystem>
#include <string>

namespace orvik::alpm {

// Where libalpm works. The shipped daemon uses these values; tests point them at a throwaway
// root.
struct Paths {
    std::filesystem::path root = "/";
    std::filesystem::path db_path = "/var/lib/pacman";
    std::filesystem::path cache_dir = "/var/lib/pacman/cache";
    std::filesystem::path config_file = "/etc/pacman.conf";
    std::filesystem::path lock_file = "/var/lib/pacman/db.lck";
    // The process list, read to find a package manager that holds the lock.
    std::filesystem::path proc_dir = "/proc";
    // Put in for "$arch" in mirror lists.
    std::string arch = "x86_64";
};

}  // namespace orvik::alpm
