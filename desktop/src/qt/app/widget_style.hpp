#pragma once

// The widget style of orvik-desktop. KDE's Qt Quick style (org.kde.desktop) draws its controls
// with the application's widget style and sizes them by it. Inside a Plasma session KDE's
// platform theme sets Breeze; anywhere else Qt falls back to Fusion, which gives a progress bar
// no height at all. So, as KDE's own applications do outside Plasma, the program uses Breeze
// then, when it is installed.

#include <span>
#include <string>

namespace orvik::desktop {

// Whether the program should replace the widget style Qt chose (`current`, as QStyle::name()
// gives it): only Qt's own fallback Fusion, and only when neither QT_STYLE_OVERRIDE
// (`style_override`, empty when unset) nor a "-style" option among `arguments` (the program's
// arguments as it was started) named a style.
[[nodiscard]] bool replaces_widget_style(const std::string& current,
                                         const std::string& style_override,
                                         std::span<const std::string> arguments);

// Sets Breeze as the widget style of the running QApplication when replaces_widget_style holds
// and Breeze is installed; otherwise changes nothing.
void use_breeze_widget_style(std::span<const std::string> arguments);

}  // namespace orvik::desktop
