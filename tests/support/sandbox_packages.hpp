#pragma once

// The packages of the local sandbox and of the end-to-end test: orvik-hello, orvik-tools and
// orvik-docs, whose old versions are installed and of which a repository offers newer ones, and
// a stand-in of the keyring, which every upgrade through the daemon reinstalls first.

#include <string>
#include <vector>

#include "support/package_repo.hpp"

namespace orvik::testing {

struct SandboxPackages {
    // orvik-hello 1.0-1, orvik-tools 2.3-1, orvik-docs 0.9-1 and the keyring.
    std::vector<TestPackage> installed;
    // orvik-hello 1.1-1 (big enough that its download reports progress more than once),
    // orvik-tools 2.4-1 and the keyring.
    std::vector<TestPackage> repository;
};

// The packages, with their files in `directory`/<name>/ (relative to the root): the daemon sees
// that directory through a bind mount, so an upgrade never writes to the real system.
SandboxPackages sandbox_packages(const std::string& directory);

}  // namespace orvik::testing
