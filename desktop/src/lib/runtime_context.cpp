#include "lib/runtime_context.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvik::desktop {
namespace {

thread_local Runtime* entered = nullptr;

}  // namespace

EnterRuntime::EnterRuntime(Runtime& runtime) noexcept : previous_(entered) { entered = &runtime; }

EnterRuntime::~EnterRuntime() { entered = previous_; }

Runtime& current_runtime() {
    if (entered == nullptr) {
        std::fputs("orvik-desktop: no run time entered on this thread\n", stderr);
        std::abort();
    }
    return *entered;
}

}  // namespace orvik::desktop
