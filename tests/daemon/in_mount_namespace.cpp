// Runs a program in a mount namespace of its own, with files or directories bound over others:
//
//   in_mount_namespace SOURCE TARGET [SOURCE TARGET ...] -- PROGRAM [ARGUMENT ...]
//
// The mounts never reach the rest of the system. Needs root. Tests use it to give the real orvikd
// a throwaway root at its fixed paths.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    int separator = 1;
    while (separator < argc && std::string_view(argv[separator]) != "--") {
        ++separator;
    }
    if (separator + 1 >= argc || (separator - 1) % 2 != 0) {
        std::fputs("usage: in_mount_namespace SOURCE TARGET ... -- PROGRAM [ARGUMENT ...]\n",
                   stderr);
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "in_mount_namespace: no mount namespace: %s\n", std::strerror(errno));
        return 1;
    }
    for (int i = 1; i < separator; i += 2) {
        if (::mount(argv[i], argv[i + 1], nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "in_mount_namespace: cannot bind %s over %s: %s\n", argv[i],
                         argv[i + 1], std::strerror(errno));
            return 1;
        }
    }
    std::vector<char*> program(argv + separator + 1, argv + argc);
    program.push_back(nullptr);
    ::execv(program[0], program.data());
    std::fprintf(stderr, "in_mount_namespace: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    return 1;
}
