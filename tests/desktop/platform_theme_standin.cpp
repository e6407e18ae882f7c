// A platform theme plugin for the tests, built in statically: QT_QPA_PLATFORMTHEME (or
// "-platformtheme") "orvik-test-theme:NAME:NAME..." loads a theme whose style names are the NAMEs,
// in order, as a desktop's theme names the style its user set. The tests that use it import it
// with Q_IMPORT_PLUGIN(PlatformThemeStandInPlugin).

#include <qpa/qplatformtheme.h>
#include <qpa/qplatformthemeplugin.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <utility>

namespace {

class PlatformThemeStandIn : public QPlatformTheme {
public:
    explicit PlatformThemeStandIn(QStringList style_names) : style_names_(std::move(style_names)) {}

    QVariant themeHint(ThemeHint hint) const override {
        if (hint == StyleNames) {
            return style_names_;
        }
        return QPlatformTheme::themeHint(hint);
    }

private:
    QStringList style_names_;
};

}  // namespace

class PlatformThemeStandInPlugin : public QPlatformThemePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformThemeFactoryInterface_iid FILE "platform_theme_standin.json")

public:
    QPlatformTheme* create(const QString& /*key*/, const QStringList& parameters) override {
        return new PlatformThemeStandIn(parameters);
    }
};

#include "platform_theme_standin.moc"
