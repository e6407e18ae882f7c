#include "qt/app/widget_style.hpp"

#include <private/qguiapplication_p.h>
#include <qpa/qplatformtheme.h>

#include <QApplication>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <array>
#include <string_view>

#include "core/ascii.hpp"

namespace orvik::desktop {

namespace {

// The keys of Qt's own theme plugins: GTK 3 (the GNOME theme's style names) and the desktop portal
// (under its three keys; the style names of the theme beneath it).
constexpr std::array<std::string_view, 4> kQtsThemePlugins{"gtk3", "xdgdesktopportal", "flatpak",
                                                           "snap"};

bool is_qts_own_theme(std::string_view theme) {
    // A theme plugin's parameters follow its key after a ":".
    const std::string_view key = theme.substr(0, theme.find(':'));
    return key.empty() || std::ranges::any_of(kQtsThemePlugins, [key](std::string_view own) {
               return equals_ignoring_case(key, own);
           });
}

// The application's own style: under "-stylesheet" Qt wraps it into its style-sheet style, which
// has no name of its own and holds the style as its child.
const QStyle* application_style() {
    const QStyle* style = QApplication::style();
    if (style != nullptr && style->inherits("QStyleSheetStyle")) {
        if (const auto* wrapped = style->findChild<QStyle*>(Qt::FindDirectChildrenOnly)) {
            return wrapped;
        }
    }
    return style;
}

}  // namespace

bool is_qts_fallback_style(const WidgetStyleOrigin& origin) {
    return equals_ignoring_case(origin.style, "fusion") && origin.style_override.empty() &&
           is_qts_own_theme(origin.platform_theme);
}

// Qt's platform theme and its record of a style override are internals of QtGui. Only the
// theme's name (a plain function) and the override (a static string) are read: nothing that hangs
// on the layout of Qt's private classes, which may change between Qt releases.
WidgetStyleOrigin widget_style_origin() {
    WidgetStyleOrigin origin;
    if (const QStyle* style = application_style(); style != nullptr) {
        origin.style = style->name().toStdString();
    }
    // Qt keeps the override only when it named an installed style.
    origin.style_override = QGuiApplicationPrivate::styleOverride.toStdString();
    if (const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme(); theme != nullptr) {
        origin.platform_theme = theme->name().toStdString();
    }
    return origin;
}

void use_breeze_widget_style() {
    if (!is_qts_fallback_style(widget_style_origin())) {
        return;
    }
    if (QStyle* breeze = QStyleFactory::create(QStringLiteral("Breeze")); breeze != nullptr) {
        // The application takes ownership of the style (and wraps it into its style-sheet style
        // when it has a style sheet).
        QApplication::setStyle(breeze);
    }
}

}  // namespace orvik::desktop
