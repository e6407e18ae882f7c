#pragma once

// The run time that the GUI thread has entered. orvik-desktop enters its run time on the main
// thread for the whole run, so code running there (QML invoking a model) can start tasks on it
// without every QML-created object holding a reference of its own.

#include "runtime/runtime.hpp"

namespace orvik::desktop {

// Enters `runtime` on the calling thread until destroyed. Entries nest; the innermost one wins.
class EnterRuntime {
public:
    explicit EnterRuntime(Runtime& runtime) noexcept;
    ~EnterRuntime();

    EnterRuntime(const EnterRuntime&) = delete;
    EnterRuntime& operator=(const EnterRuntime&) = delete;

private:
    Runtime* previous_;
};

// The run time entered on the calling thread. Calling it where none is entered is a programming
// error: it aborts with a message.
Runtime& current_runtime();

}  // namespace orvik::desktop
