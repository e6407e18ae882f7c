/*
 * Builds the sandbox fixture's two package lists: old versions that count as installed, and the
 * newer versions a repository offers, all with their files under one directory. A local lambda
 * fills each TestPackage, and one keyring value goes into both lists.
 */
#include "support/sandbox_packages.hpp"

#include <cstddef>

namespace orvik::testing {

namespace {

// Big enough that a download reports progress more than once.
constexpr std::size_t kPaddingBytes = 400 * 1024;

}  // namespace

SandboxPackages sandbox_packages(const std::string& directory) {
    // Padding defaults to zero, so only a package given kPaddingBytes is made larger.
    const auto package = [&directory](const char* name, const char* version,
                                      const char* description, std::size_t padding_bytes = 0) {
        return TestPackage{.name = name,
                           .version = version,
                           .description = description,
                           .directory = directory,
                           .padding_bytes = padding_bytes};
    };
    const TestPackage keyring =
        package("archlinux-keyring", "20240101-1", "Keyring stand-in for the orvik sandbox");
    // orvik-docs appears only among the installed packages, so the repository offers no version of
    // it.
    return {
        .installed =
            {
                package("orvik-hello", "1.0-1", "Begrüßung für die Sandbox"),
                package("orvik-tools", "2.3-1", "Tools for the orvik sandbox"),
                package("orvik-docs", "0.9-1", ""),
                keyring,
            },
        .repository =
            {
                package("orvik-hello", "1.1-1", "Begrüßung für die Sandbox", kPaddingBytes),
                package("orvik-tools", "2.4-1", "Tools for the orvik sandbox"),
                keyring,
            },
    };
}

}  // namespace orvik::testing
