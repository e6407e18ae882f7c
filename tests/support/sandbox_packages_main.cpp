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

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/package_repo.hpp"
#include "support/sandbox_packages.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: orvik-sandbox-packages DIR\n"
    "\n"
    "Builds the packages of the local sandbox into DIR (which must exist and not yet hold\n"
    "pacroot/ or repo/): DIR/pacroot with old versions installed, DIR/repo with the repository\n"
    "\"sandbox\" holding newer ones. Prints pacroot=, repository= and database= lines.\n";

constexpr const char* kDatabase = "sandbox";
// Relative to the root; the sandbox bind-mounts it onto a scratch directory, so that an upgrade
// through the daemon never writes to the real /opt.
constexpr const char* kPackageDir = "opt/orvik-sandbox";

void prepare(const fs::path& dir) {
    const fs::path pacroot = dir / "pacroot";
    const fs::path repository = dir / "repo";
    for (const auto& path : {pacroot, repository}) {
        if (!fs::create_directory(path)) {
            throw std::runtime_error(path.string() + " exists already");
        }
    }

    const auto packages = orvik::testing::sandbox_packages(kPackageDir);
    orvik::testing::install_packages(pacroot, packages.installed, dir / "pacman-install.log");
    // The daemon keeps the downloaded repository databases here.
    fs::create_directories(pacroot / "var/lib/pacman/sync");
    orvik::testing::build_repository(repository, kDatabase, packages.repository);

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
