// The updates page, loaded from the program's resource as the first page of a window, against
// a stand-in of the daemon's package object on the private system bus: the listing with its
// messages and cards, whole installations driven by the daemon's signals (the download rows, the
// install row, the listing after the end) and the three messages' actions.

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/download_status.hpp"
#include "models/updates.hpp"
#include "pacman_standin.hpp"
#include "page_fixture.hpp"
#include "qt/app/widget_style.hpp"
#include "qt_test_main.hpp"

namespace {

using orvik::DownloadProgress;
using orvik::UpdatablePackage;
using orvik::UpdateProgress;
using orvik::desktop::Updates;
using orvik::testing::PacmanStandIn;
using orvik::testing::PageFixture;

constexpr const char* kPagesFolder = "qrc:/cloud/kelvane/orvik/qml/ui/pages";
constexpr const char* kInstallingText =
    "Die Updates werden installiert. Bitte warte ein bisschen, du siehst unten den Fortschritt.";

// The window that shows the page, with no properties set, as the main page's pool makes it.
constexpr const char* kWindowDocument = R"(import QtQuick
import org.kde.kirigami as Kirigami
import "%1"

Kirigami.ApplicationWindow {
    width: 1200
    height: 900

    pageStack.initialPage: UpdatesPage {}
}
)";

UpdatablePackage package(const char* name, const char* version, const char* description) {
    return {name, version, description};
}

std::vector<UpdatablePackage> two_packages() {
    return {package("linux", "6.9.1-1", "The Linux kernel and modules"),
            package("vim", "9.1.0-1", "")};
}

}  // namespace

class UpdatesPageTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PageFixture> fixture_;
    std::unique_ptr<PacmanStandIn> daemon_;
    QObject* page_ = nullptr;

    // Loads the window with the page, which starts its listing at once.
    bool open_page() {
        if (!fixture_->load_text(
                "UpdatesWindow.qml",
                QString::fromUtf8(kWindowDocument).arg(QLatin1String(kPagesFolder)))) {
            return false;
        }
        page_ = fixture_->find(QStringLiteral("UpdatesPage"));
        return page_ != nullptr;
    }

    [[nodiscard]] Updates* model() const {
        const auto found = fixture_->find_all(
            [](QObject* object) { return qobject_cast<Updates*>(object) != nullptr; }, page_);
        return found.empty() ? nullptr : qobject_cast<Updates*>(found.front());
    }

    [[nodiscard]] QQuickItem* item(const QString& name) const {
        return fixture_->find_as<QQuickItem>(name);
    }

    [[nodiscard]] bool shown(const char* name) const {
        return PageFixture::shown(item(QString::fromLatin1(name)));
    }

    // Which of the page's parts are shown, as "name" entries in a fixed order.
    [[nodiscard]] QStringList shown_parts() const {
        QStringList parts;
        for (const char* name :
             {"refreshingIndicator", "updateMessage", "upToDateMessage", "refreshFailedMessage",
              "progressGrid", "downloadName1", "downloadBar1", "downloadPercent1", "downloadName2",
              "downloadBar2", "downloadPercent2", "downloadName3", "downloadBar3",
              "downloadPercent3", "downloadName4", "downloadBar4", "downloadPercent4", "installBar",
              "installCount"}) {
            if (shown(name)) {
                parts.push_back(QString::fromLatin1(name));
            }
        }
        return parts;
    }

    static QStringList all_download_cells() {
        QStringList cells;
        for (int slot = 1; slot <= 4; ++slot) {
            for (const char* kind : {"downloadName", "downloadBar", "downloadPercent"}) {
                cells.push_back(QString::fromLatin1(kind) + QString::number(slot));
            }
        }
        return cells;
    }

    [[nodiscard]] QString text_of(const char* name) const {
        QQuickItem* found = item(QString::fromLatin1(name));
        return found ? found->property("text").toString() : QStringLiteral("<missing>");
    }

    // One download row: "name|from-to|value|percent text".
    [[nodiscard]] QString row(int slot) const {
        QQuickItem* bar = item(QStringLiteral("downloadBar%1").arg(slot));
        return QStringLiteral("%1|%2-%3|%4|%5")
            .arg(text_of(qPrintable(QStringLiteral("downloadName%1").arg(slot))))
            .arg(bar->property("from").toDouble())
            .arg(bar->property("to").toDouble())
            .arg(bar->property("value").toDouble())
            .arg(text_of(qPrintable(QStringLiteral("downloadPercent%1").arg(slot))));
    }

    // The cards of the package list: "name|version|description".
    [[nodiscard]] QStringList cards() const {
        QStringList rows;
        QObject* list = fixture_->find(QStringLiteral("packageList"));
        for (QObject* card : fixture_->find_all(
                 [](QObject* object) {
                     return object->property("version").isValid() &&
                            object->property("description").isValid() &&
                            qobject_cast<QQuickItem*>(object) != nullptr;
                 },
                 list)) {
            rows.push_back(card->property("name").toString() + QLatin1Char('|') +
                           card->property("version").toString() + QLatin1Char('|') +
                           card->property("description").toString());
        }
        rows.sort();
        return rows;
    }

    bool trigger(const char* action) {
        return PageFixture::trigger(fixture_->find_action(QString::fromLatin1(action)));
    }

    [[nodiscard]] bool action_visible(const char* action) const {
        QObject* found = fixture_->find_action(QString::fromLatin1(action));
        return found != nullptr && found->property("visible").toBool();
    }

    // Wait (running the event loop) until the daemon has been asked `n` times in all.
    bool listings_reach(std::size_t n) {
        return fixture_->wait_until([this, n] { return daemon_->listings() >= n; });
    }
    bool installs_reach(std::size_t n) {
        return fixture_->wait_until([this, n] { return daemon_->installs() >= n; });
    }

    // Waits until the page's listing has ended.
    bool wait_listed() {
        return fixture_->wait_until([this] { return model() && !model()->refreshing(); });
    }

    // The bar's height is the one its style gives it, and its drawn part (the background, which
    // the KDE style draws as a whole) is not empty: "name: height/implicit height/drawn height".
    [[nodiscard]] QString bar_size(const QString& name) const {
        QQuickItem* bar = item(name);
        auto* drawn = bar != nullptr ? bar->property("background").value<QQuickItem*>() : nullptr;
        if (drawn == nullptr) {
            return name + QStringLiteral(": <missing>");
        }
        return QStringLiteral("%1: %2/%3/%4")
            .arg(name)
            .arg(bar->height())
            .arg(bar->implicitHeight())
            .arg(drawn->height() > 0 ? QStringLiteral("drawn") : QStringLiteral("empty"));
    }
    [[nodiscard]] QString expected_bar_size(const QString& name) const {
        QQuickItem* bar = item(name);
        const double height = bar != nullptr ? bar->implicitHeight() : -1;
        return QStringLiteral("%1: %2/%2/drawn").arg(name).arg(height);
    }

private slots:
    void cleanupTestCase() {
        // A window's destruction purges the pixmap cache of what is no longer used, and the
        // scene graph frees the textures of the purged images at its next frame: two more
        // windows free those of the last page before the process ends.
        for (int round = 0; round < 2; ++round) {
            QQuickWindow window;
            window.resize(10, 10);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }

    void init() {
        fixture_ = std::make_unique<PageFixture>();
        daemon_ =
            std::make_unique<PacmanStandIn>(fixture_->system_bus(), orvik::testing::kPageWait);
    }

    void cleanup() {
        page_ = nullptr;
        // KDE's style looks for the Breeze icons built into KDE's own programs and says so when,
        // as here, the program has none; every other warning counts.
        QStringList warnings = fixture_->warnings();
        warnings.removeIf([](const QString& warning) {
            return warning.contains(QStringLiteral("Icon theme \"breeze-internal\" not found"));
        });
        const bool quiet = warnings.isEmpty();
        for (const QString& warning : warnings) {
            qInfo("warning: %s", qPrintable(warning));
        }
        // The stand-in's connection before the fixture's bus and logger go.
        daemon_.reset();
        fixture_.reset();
        QVERIFY(quiet);
    }

    void listingShowsMessageAndCards() {
        daemon_->answer_listing(two_packages());
        daemon_->hold_listing();
        QVERIFY(open_page());
        QCOMPARE(page_->property("title").toString(), QStringLiteral("Updates"));
        QVERIFY(!fixture_->find_by_text(QStringLiteral("Verfügbare Updates"), true).empty());

        // While the listing runs: the busy indicator, no message, and the (empty) grid.
        QVERIFY(listings_reach(1));
        QTRY_VERIFY(model()->refreshing());
        QCOMPARE(shown_parts(), (QStringList{"refreshingIndicator", "progressGrid"}));

        daemon_->release_listing();
        QVERIFY(wait_listed());
        QCOMPARE(shown_parts(), (QStringList{"updateMessage", "progressGrid"}));
        QCOMPARE(text_of("updateMessage"), QStringLiteral("Du hast aktuell 2 verfügbare Updates."));
        QVERIFY(action_visible("installAction"));
        QCOMPARE(
            fixture_->find_action(QStringLiteral("installAction"))->property("text").toString(),
            QStringLiteral("Jetzt aktualisieren"));
        QTRY_COMPARE(cards(),
                     (QStringList{"linux|6.9.1-1|The Linux kernel and modules", "vim|9.1.0-1|"}));
        // The version beside the name, half transparent.
        const auto versions = fixture_->find_by_text(QStringLiteral("6.9.1-1"), true);
        QCOMPARE(versions.size(), std::size_t{1});
        QCOMPARE(versions.front()->opacity(), 0.5);
        QVERIFY(!fixture_->find_by_text(QStringLiteral("linux"), true).empty());
        QCOMPARE(daemon_->listings(), std::size_t{1});
    }

    void upToDate() {
        daemon_->answer_listing({});
        QVERIFY(open_page());
        QVERIFY(wait_listed());
        QCOMPARE(shown_parts(), (QStringList{"upToDateMessage", "progressGrid"}));
        QCOMPARE(text_of("upToDateMessage"),
                 QStringLiteral("Super, dein Rechner ist aktuell. Es gibt nichts zu tun."));
        QVERIFY(action_visible("searchAgainAction"));
        QVERIFY(cards().isEmpty());
    }

    // A failed listing shows the error message alone, also with no update counted; "Erneut
    // versuchen" lists again.
    void failedListingAndRetry() {
        daemon_->fail_listing("org.freedesktop.DBus.Error.Failed", "unable to lock database");
        QVERIFY(open_page());
        QVERIFY(wait_listed());
        QVERIFY(model()->refreshingFailed());
        QCOMPARE(model()->updateCount(), 0);
        QCOMPARE(shown_parts(), (QStringList{"refreshFailedMessage", "progressGrid"}));
        QCOMPARE(text_of("refreshFailedMessage"),
                 QStringLiteral("Leider konnten die neuesten Updates nicht abgerufen werden. Du "
                                "kannst es jederzeit erneut versuchen."));

        daemon_->answer_listing({package("linux", "6.9.1-1", "")});
        daemon_->hold_listing();
        QVERIFY(trigger("retryAction"));
        QVERIFY(listings_reach(2));
        // While it runs, the error message gives way to the busy indicator.
        QCOMPARE(shown_parts(), (QStringList{"refreshingIndicator", "progressGrid"}));
        daemon_->release_listing();
        QVERIFY(wait_listed());
        QCOMPARE(shown_parts(), (QStringList{"updateMessage", "progressGrid"}));
        QCOMPARE(text_of("updateMessage"), QStringLiteral("Du hast aktuell 1 verfügbare Updates."));
        QTRY_COMPARE(cards(), QStringList{"linux|6.9.1-1|"});
    }

    void wholeInstallation() {
        daemon_->answer_listing(two_packages());
        QVERIFY(open_page());
        QVERIFY(wait_listed());
        QTRY_COMPARE(cards().size(), qsizetype{2});

        QVERIFY(trigger("installAction"));
        QVERIFY(installs_reach(1));
        // The message tells of the installation; its action and the cards are gone; the four
        // download rows show, empty.
        QCOMPARE(text_of("updateMessage"), QString::fromUtf8(kInstallingText));
        QVERIFY(!action_visible("installAction"));
        QTRY_VERIFY(cards().isEmpty());
        QCOMPARE(shown_parts(),
                 (QStringList{"updateMessage", "progressGrid"} + all_download_cells()));
        for (int slot = 1; slot <= 4; ++slot) {
            QCOMPARE(row(slot), QStringLiteral("|0-0|0|0 %"));
        }
        QTRY_COMPARE(item(QStringLiteral("downloadName1"))->width(), 150.0);

        daemon_->emit_download({"core.db", 100, 1000});
        daemon_->emit_download({"linux-6.9.1-1-x86_64.pkg.tar.zst", 500, 2000});
        daemon_->emit_download({"vim-9.1.0-1-x86_64.pkg.tar.zst", 1, 3});
        QTRY_COMPARE(row(3), QStringLiteral("vim-9.1.0-1-x86_64.pkg.tar.zst|0-3|1|33 %"));
        QCOMPARE(row(1), QStringLiteral("core.db|0-1000|100|10 %"));
        QCOMPARE(row(2), QStringLiteral("linux-6.9.1-1-x86_64.pkg.tar.zst|0-2000|500|25 %"));
        QCOMPARE(row(4), QStringLiteral("|0-0|0|0 %"));
        // A long name is cut at the slot's width.
        QTRY_COMPARE(item(QStringLiteral("downloadName2"))->width(), 150.0);
        // A percentage that is not a number is shown as the engine writes it.
        model()->downloadStatus4()->setPercent(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(text_of("downloadPercent4"), QStringLiteral("NaN %"));

        // Install progress: the install row replaces the download rows.
        daemon_->emit_update(UpdateProgress{"linux", 50, 2, 1});
        QTRY_VERIFY(model()->downloadFinished());
        QCOMPARE(shown_parts(),
                 (QStringList{"updateMessage", "progressGrid", "installBar", "installCount"}));
        QQuickItem* bar = item(QStringLiteral("installBar"));
        QCOMPARE(bar->property("to").toDouble(), 2.0);
        QCOMPARE(bar->property("value").toDouble(), 1.0);
        QCOMPARE(text_of("installCount"), QStringLiteral("1 von 2"));
        daemon_->emit_update(UpdateProgress{"vim", 100, 2, 2});
        QTRY_COMPARE(text_of("installCount"), QStringLiteral("2 von 2"));
        QCOMPARE(bar->property("value").toDouble(), 2.0);

        // The end: the rows go and the page lists the updates again at once.
        daemon_->answer_listing({package("firefox", "130.0-1", "Web browser")});
        daemon_->hold_listing();
        daemon_->emit_finished();
        QVERIFY(listings_reach(2));
        QTRY_VERIFY(!model()->updateInProgress());
        QCOMPARE(shown_parts(), QStringList{"refreshingIndicator"});
        daemon_->release_listing();
        QVERIFY(wait_listed());
        // The message keeps the installation text and offers the installation again.
        QCOMPARE(shown_parts(), QStringList{"updateMessage"});
        QCOMPARE(text_of("updateMessage"), QString::fromUtf8(kInstallingText));
        QVERIFY(action_visible("installAction"));
        QTRY_COMPARE(cards(), QStringList{"firefox|130.0-1|Web browser"});

        // A second installation shows the previous install row until the first download.
        QVERIFY(trigger("installAction"));
        QVERIFY(installs_reach(2));
        QCOMPARE(shown_parts(),
                 (QStringList{"updateMessage", "progressGrid", "installBar", "installCount"}));
        QCOMPARE(text_of("installCount"), QStringLiteral("2 von 2"));
        daemon_->emit_download({"firefox-130.0-1-x86_64.pkg.tar.zst", 10, 100});
        QTRY_COMPARE(row(1), QStringLiteral("firefox-130.0-1-x86_64.pkg.tar.zst|0-100|10|10 %"));
        QCOMPARE(shown_parts(),
                 (QStringList{"updateMessage", "progressGrid"} + all_download_cells()));

        // A failed installation ends the same way: the page lists again.
        daemon_->answer_listing({});
        daemon_->emit_failure();
        QVERIFY(listings_reach(3));
        QVERIFY(wait_listed());
        QTRY_VERIFY(!model()->updateInProgress());
        // Ended before install progress: the grid stays, its cells hidden.
        QCOMPARE(shown_parts(), (QStringList{"upToDateMessage", "progressGrid"}));
        // One listing at the start and one after each installation.
        QCOMPARE(daemon_->listings(), std::size_t{3});
    }

    // The download and install bars have the height their style gives them, in the default
    // style as in KDE's (a second run of this test uses org.kde.desktop).
    void progressBarsHaveTheirStylesHeight() {
        // The Breeze icons a Plasma user has, then the widget style the program gives KDE's Qt
        // Quick style; both before the style draws its first control.
        std::filesystem::create_directories(fixture_->config_home());
        std::ofstream settings(fixture_->config_home() / "kdeglobals");
        settings << "[Icons]\nTheme=breeze\n";
        settings.close();
        QVERIFY(settings.good());
        orvik::desktop::use_breeze_widget_style();
        daemon_->answer_listing(two_packages());
        QVERIFY(open_page());
        QVERIFY(wait_listed());
        QVERIFY(trigger("installAction"));
        QVERIFY(installs_reach(1));
        daemon_->emit_download({"core.db", 100, 1000});
        QTRY_COMPARE(row(1), QStringLiteral("core.db|0-1000|100|10 %"));
        for (int slot = 1; slot <= 4; ++slot) {
            const QString bar = QStringLiteral("downloadBar%1").arg(slot);
            QVERIFY(shown(qPrintable(bar)));
            QTRY_COMPARE(bar_size(bar), expected_bar_size(bar));
        }

        daemon_->emit_update(UpdateProgress{"linux", 50, 2, 1});
        QTRY_VERIFY(shown("installBar"));
        QTRY_COMPARE(bar_size("installBar"), expected_bar_size("installBar"));
    }

    // "Such nochmal" starts the system upgrade, not a new listing, and stays available.
    void searchAgainInstalls() {
        daemon_->answer_listing({});
        QVERIFY(open_page());
        QVERIFY(wait_listed());
        QCOMPARE(
            fixture_->find_action(QStringLiteral("searchAgainAction"))->property("text").toString(),
            QStringLiteral("Such nochmal"));

        QVERIFY(trigger("searchAgainAction"));
        QVERIFY(installs_reach(1));
        QTRY_VERIFY(model()->updateInProgress());
        QCOMPARE(shown_parts(),
                 (QStringList{"upToDateMessage", "progressGrid"} + all_download_cells()));
        QVERIFY(action_visible("searchAgainAction"));
        QVERIFY(trigger("searchAgainAction"));
        QVERIFY(installs_reach(2));
        QCOMPARE(daemon_->listings(), std::size_t{1});

        // Both installations end with the daemon's one outcome; each lists again.
        daemon_->emit_finished();
        QVERIFY(listings_reach(3));
        QVERIFY(wait_listed());
        QTRY_VERIFY(!model()->updateInProgress());
        QCOMPARE(shown_parts(), (QStringList{"upToDateMessage", "progressGrid"}));
    }
};

int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<UpdatesPageTest, QApplication>(argc, argv);
}
#include "updates_page_test.moc"
