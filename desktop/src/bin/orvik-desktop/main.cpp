// orvik-desktop: updates, devices and shared two-factor codes of the user's computer.

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>

#include "http/libcurl_setup.hpp"
#include "qt/app/application.hpp"
#include "runtime/runtime.hpp"

namespace {

// The desktop's tasks mostly wait on the server and the buses and hand their results to the GUI
// thread: two workers keep one free while another runs, without a thread per processor.
constexpr std::size_t kWorkers = 2;

}  // namespace

int main(int argc, char** argv) {
    // Before the run time, the logger or Qt start a thread.
    const auto libcurl = orvik::http::LibcurlSetup::create();
    if (!libcurl) {
        fmt::print(stderr, "Error: {}\n", libcurl.error().debug_line());
        return 1;
    }
    std::unique_ptr<orvik::Runtime> runtime;
    try {
        runtime = std::make_unique<orvik::Runtime>(orvik::Runtime::Options{.workers = kWorkers});
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        return 1;
    }
    orvik::desktop::run_application(*runtime, argc, argv);
    // Pending tasks are abandoned here; work on the pool for blocking work is waited for.
    runtime.reset();
    return 0;
}
