// orvik-sandbox-packages: prepares the packages of the local sandbox in a directory, with the
// same fixture the tests use (real packages built with bsdtar, a repository made with repo-add,
// old versions installed with the real `pacman -U`):
//
//   DIR/pacroot   a root whose local database (var/lib/pacman) holds old versions of a few
//                 packages; their files live under opt/orvik-sandbox/
//   DIR/repo      the repository "sandbox" with newer versions of some of them, to be served
//                 over HTTP; a Server line names this directory itself
//
// Prints what it made as key=value lines on stdout: pacroot, repository and database (the
// repository's name, the section of pacman.conf). Needs root, as pacman does.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/package_repo.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::testing::TestPackage;

constexpr const char* kUsage =
    "usage: orvik-sandbox-packages DIR\n"
    "\n"
    "Builds the packages of the local sandbox into DIR (which must exist and not yet hold\n"
    "pacroot/ or repo/): DIR/pacroot with old versions installed, DIR/repo with the repository\n"
    "\"sandbox\" holding newer ones. Prints pacroot=, repository= and database= lines.\n";

constexpr const char* kDatabase = "sandbox";
// Big enough that a download reports progress more than once.
constexpr std::size_t kPaddingBytes = 400 * 1024;

// Incompressible but reproducible bytes.
std::string padding(std::size_t size) {
    std::mt19937_64 generator(20240101);
    std::string bytes;
    bytes.reserve(size + 8);
    while (bytes.size() < size) {
        std::uint64_t value = generator();
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<char>(value & 0xffU));
            value >>= 8U;
        }
    }
    bytes.resize(size);
    return bytes;
}

// A package whose files all live under opt/orvik-sandbox/<name>/, which the sandbox bind-mounts
// onto a scratch directory, so that an upgrade through the daemon never writes to the real /opt.
TestPackage package(std::string name, std::string version, std::string description,
                    std::size_t padding_bytes = 0) {
    TestPackage pkg;
    pkg.name = std::move(name);
    pkg.version = std::move(version);
    pkg.description = std::move(description);
    const std::string dir = "opt/orvik-sandbox/" + pkg.name + "/";
    pkg.files.emplace_back(dir + "version", pkg.version + '\n');
    if (padding_bytes > 0) {
        pkg.files.emplace_back(dir + "padding", padding(padding_bytes));
    }
    return pkg;
}

// Every upgrade through the daemon first reinstalls the keyring, so the repository needs one.
TestPackage keyring() {
    return package("archlinux-keyring", "20240101-1", "Keyring stand-in for the orvik sandbox");
}

std::vector<TestPackage> installed_packages() {
    return {
        package("orvik-hello", "1.0-1", "Begrüßung für die Sandbox"),
        package("orvik-tools", "2.3-1", "Tools for the orvik sandbox"),
        package("orvik-docs", "0.9-1", ""),
        keyring(),
    };
}

std::vector<TestPackage> repository_packages() {
    return {
        package("orvik-hello", "1.1-1", "Begrüßung für die Sandbox", kPaddingBytes),
        package("orvik-tools", "2.4-1", "Tools for the orvik sandbox"),
        keyring(),
    };
}

void prepare(const fs::path& dir) {
    const fs::path pacroot = dir / "pacroot";
    const fs::path repository = dir / "repo";
    for (const auto& path : {pacroot, repository}) {
        if (!fs::create_directory(path)) {
            throw std::runtime_error(path.string() + " exists already");
        }
    }

    orvik::testing::install_packages(pacroot, installed_packages(), dir / "pacman-install.log");
    // The daemon keeps the downloaded repository databases here.
    fs::create_directories(pacroot / "var/lib/pacman/sync");

    std::vector<fs::path> files;
    for (const auto& pkg : repository_packages()) {
        files.push_back(orvik::testing::build_package(pkg, repository));
    }
    orvik::testing::write_repository_database(repository, kDatabase, files);

    std::cout << "pacroot=" << pacroot.string() << '\n'
              << "repository=" << repository.string() << '\n'
              << "database=" << kDatabase << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc != 2 || std::string_view(argv[1]).starts_with('-')) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        const fs::path dir = fs::absolute(argv[1]);
        if (!fs::is_directory(dir)) {
            throw std::runtime_error(dir.string() + " is not a directory");
        }
        prepare(dir);
    } catch (const std::exception& e) {
        std::cerr << "orvik-sandbox-packages: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
