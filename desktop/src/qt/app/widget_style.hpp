#pragma once

// The widget style of orvik-desktop. KDE's Qt Quick style (org.kde.desktop) draws its controls
// with the application's widget style and sizes them by it, and Fusion gives a progress bar no
// height at all.
//
// QApplication takes its style from, in this order: a style override (QT_STYLE_OVERRIDE, or
// "-style" on the command line, when it names an installed style; Qt ignores any other name), the
// first installed style among the platform theme's style names (QPlatformTheme::StyleNames), and
// else the first installed style of all (a style plugin, as Breeze, before Qt's built-in Windows
// and Fusion). So without an override, Fusion comes from the platform theme (where Breeze is
// installed). Qt's own themes name it as a fixed default: those built into the platform plugins
// (X11's and Wayland's generic and GNOME themes, offscreen's), Qt's GTK 3 theme plugin (which
// names the GNOME theme's styles) and its portal theme plugin (which names those of the theme
// beneath it). A theme plugin of a desktop or a tool (KDE's, qt6ct, LXQt's) names the style the
// user set there. So, as KDE's own programs do outside Plasma, the program takes Breeze, when it
// is installed, where Fusion came from one of Qt's own themes, and keeps the style an override or
// any other theme named, Fusion too.

#include <string>

namespace orvik::desktop {

// Where the style of a QApplication came from.
struct WidgetStyleOrigin {
    // QStyle::name() of the application's style (of the style beneath Qt's style-sheet style when
    // the program was started with "-stylesheet").
    std::string style;
    // The style QT_STYLE_OVERRIDE or "-style" named, as Qt took it; empty when Qt took none.
    std::string style_override;
    // QPlatformTheme::name() of the platform theme: the key a theme plugin was loaded by ("kde",
    // "gtk3", "qt6ct", with its parameters after a ":"), empty for a theme built into the platform
    // plugin.
    std::string platform_theme;
};

// Whether `origin` is Qt's own fallback to Fusion, which the program replaces: Fusion (in any
// case), no override taken, and a platform theme of Qt's own.
[[nodiscard]] bool is_qts_fallback_style(const WidgetStyleOrigin& origin);

// The origin of the running QApplication's style.
[[nodiscard]] WidgetStyleOrigin widget_style_origin();

// Sets Breeze as the widget style of the running QApplication when is_qts_fallback_style holds
// for it and Breeze is installed; otherwise changes nothing.
void use_breeze_widget_style();

}  // namespace orvik::desktop
