#pragma once

// The life of orvik-desktop's user interface, from the logger to the end of the Qt event loop.

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

inline constexpr const char* kDesktopFileName = "dev.dalwen.orvik";
inline constexpr const char* kMainDocument = "qrc:/cloud/kelvane/orvik/qml/ui/MainApp.qml";

// Hands `name` (UTF-8) to QGuiApplication::setDesktopFileName.
void set_desktop_file_name(const char* name);

// Runs on the main thread with `runtime` entered and returns when the Qt event loop has ended and
// the engine and the application object are gone.
void run_application(Runtime& runtime, int argc, char** argv);

}  // namespace orvik::desktop
