#include "qt/app/widget_style.hpp"

#include <QApplication>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QtGlobal>
#include <algorithm>

#include "core/ascii.hpp"

namespace orvik::desktop {

bool replaces_widget_style(const std::string& current, const std::string& style_override,
                           std::span<const std::string> arguments) {
    if (!equals_ignoring_case(current, "fusion") || !style_override.empty()) {
        return false;
    }
    // Qt reads "-style NAME", "-style=NAME" and the same with two dashes.
    return std::ranges::none_of(arguments, [](const std::string& argument) {
        return argument == "-style" || argument == "--style" || argument.starts_with("-style=") ||
               argument.starts_with("--style=");
    });
}

void use_breeze_widget_style(std::span<const std::string> arguments) {
    QStyle* current = QApplication::style();
    if (current == nullptr ||
        !replaces_widget_style(current->name().toStdString(),
                               qEnvironmentVariable("QT_STYLE_OVERRIDE").toStdString(),
                               arguments)) {
        return;
    }
    if (QStyle* breeze = QStyleFactory::create(QStringLiteral("Breeze")); breeze != nullptr) {
        // The application takes ownership of the style.
        QApplication::setStyle(breeze);
    }
}

}  // namespace orvik::desktop
