// orvik-desktop: updates, devices and shared two-factor codes of the user's computer.

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <exception>

#include "qt/app/application.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    std::unique_ptr<orvik::Runtime> runtime;
    try {
        runtime = std::make_unique<orvik::Runtime>();
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        return 1;
    }
    orvik::desktop::run_application(*runtime, argc, argv);
    // Pending tasks are abandoned here; work on the pool for blocking work is waited for.
    runtime.reset();
    return 0;
}
