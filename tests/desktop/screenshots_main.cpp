// orvik-screenshots: renders orvik-desktop's pages in a real window with sample data and writes
// one PNG per view into the directory given as the only argument.
//
//   orvik-screenshots DIR
//
// It runs the page tests' environment (temporary home, private system and session buses, the
// run time), the members' server stand-in orvik-server-standin with a stored login, and a
// stand-in of the daemon's package object that lists a few updates and, once the upgrade has
// been started, reports download and install progress and then holds, so the progress stays on
// screen. The real MainApp.qml is loaded from the program's resource; the pages are opened by
// triggering their actions, and each picture is taken once its content is there. Meant for an X
// server (scripts/screenshots.sh runs it under Xvfb); any Qt warning fails the run.

#include <QtQuickTest/quicktest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QSize>
#include <QString>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/pacman_records.hpp"
#include "http/libcurl_setup.hpp"
#include "pacman_standin.hpp"
#include "page_fixture.hpp"
#include "qt/app/widget_style.hpp"

namespace {

using orvik::testing::PageFixture;

constexpr const char* kToken = "screenshots-token";
const QSize kWide(1280, 800);
const QSize kNarrow(480, 800);

// A run stops at the first step that does not come about; `what` says which.
struct StepFailed {
    std::string what;
};

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw StepFailed{what};
    }
}

std::vector<orvik::UpdatablePackage> sample_updates() {
    return {
        {"linux", "6.6.8.arch1-1", "The Linux kernel and modules"},
        {"firefox", "121.0-1", "Standalone web browser from mozilla.org"},
        {"mesa", "1:23.3.2-1",
         "An open-source implementation of the OpenGL specification, with the Vulkan, VA-API "
         "and VDPAU drivers of the common graphics cards"},
        {"systemd", "255.2-2", "system and service manager"},
        {"python", "3.11.6-1", "Next generation of the python high-level scripting language"},
        {"ttf-dejavu", "2.37+18+g9b5d1b2f-6", ""},
        {"libreoffice-fresh", "7.6.4-1",
         "LibreOffice branch which contains new features and program enhancements"},
    };
}

class Screenshots {
public:
    explicit Screenshots(QString directory)
        : directory_(std::move(directory)), pacman_(fixture_.system_bus()) {
        pacman_.answer_listing(sample_updates());
    }

    void run() {
        server_url_ = fixture_.start_server_standin(ORVIK_SERVER_STANDIN_PATH, {"--token", kToken});
        require(!server_url_.empty(), "orvik-server-standin did not start");
        write_desktop_settings();
        // The widget style the program chooses, which KDE's Qt Quick style draws with; made once
        // the settings it reads are in place.
        orvik::desktop::use_breeze_widget_style();

        logged_out();
        logged_in();
        updates();
        devices();
        two_factor();

        require(fixture_.no_warnings(), "Qt warnings while the pages ran (see above)");
    }

private:
    // --- The views ------------------------------------------------------------------------------

    void logged_out() {
        require(fixture_.store_login("", ""), "cannot write the settings file");
        load(kWide);
        require(fixture_.wait_shown("loginCard") && fixture_.wait_shown("updateCard"),
                "main page cards (logged out)");
        shoot("main-logged-out.png");

        require(fixture_.trigger_action("loginAction"), "login action");
        require(fixture_.wait_shown("LoginPage") && fixture_.wait_shown("loginMessage"),
                "login page");
        shoot("login.png");
    }

    void logged_in() {
        require(fixture_.store_login(server_url_, kToken), "cannot write the settings file");
        load(kWide);
        require(fixture_.wait_shown("orvikCard") && fixture_.wait_shown("twoFactorCard"),
                "main page cards");
        shoot("main-logged-in-wide.png");

        require(fixture_.resize(kNarrow), "narrow window");
        require(fixture_.wait_shown("orvikCard"), "main page cards (narrow)");
        shoot("main-logged-in-narrow.png");
        require(fixture_.resize(kWide), "wide window");
    }

    void updates() {
        require(fixture_.trigger_action("updateAction"), "updates action");
        require(fixture_.wait_shown("UpdatesPage"), "updates page");
        QObject* list = fixture_.find("packageList");
        require(list != nullptr, "package list");
        const auto count = static_cast<int>(sample_updates().size());
        require(PageFixture::wait_for_property(list, "count", count), "the listed updates");
        require(fixture_.wait_shown("updateMessage"), "update message");
        shoot("updates-list.png");

        // The upgrade: the model subscribes to the signals before it calls InstallUpdates.
        require(fixture_.trigger_action("installAction"), "install action");
        require(PageFixture::wait_until([this] { return pacman_.installs() >= 1; }),
                "InstallUpdates call");
        const std::vector<orvik::DownloadProgress> downloads{
            {"linux-6.6.8.arch1-1-x86_64.pkg.tar.zst", 98'566'144, 141'213'696},
            {"firefox-121.0-1-x86_64.pkg.tar.zst", 41'943'040, 69'206'016},
            {"mesa-1:23.3.2-1-x86_64.pkg.tar.zst", 3'145'728, 19'922'944},
            {"systemd-255.2-2-x86_64.pkg.tar.zst", 7'340'032, 7'864'320},
        };
        for (const auto& download : downloads) {
            pacman_.emit_download(download);
        }
        require(fixture_.wait_shown("downloadName4"), "download rows");
        QObject* last = fixture_.find("downloadName4");
        require(PageFixture::wait_for_property(last, "text",
                                               QString::fromStdString(downloads.back().filename)),
                "all four downloads shown");
        shoot("updates-installing.png");

        pacman_.emit_update({"firefox", 40, 7, 3});
        require(fixture_.wait_shown("installBar"), "install row");
        require(PageFixture::wait_for_property(fixture_.find("installCount"), "text",
                                               QString("3 von 7")),
                "install counters");
        shoot("updates-installing-packages.png");
    }

    void devices() {
        require(fixture_.trigger_action("orvikAction"), "devices action");
        require(fixture_.wait_shown("OrvikPage"), "device page");
        require(PageFixture::wait_until([this] { return fixture_.shown_count("deviceCard") >= 4; }),
                "device cards");
        shoot("devices.png");
    }

    void two_factor() {
        require(fixture_.trigger_action("twoFactorAction"), "two-factor action");
        require(fixture_.wait_shown("TwoFactorPage"), "two-factor page");
        require(
            PageFixture::wait_until([this] { return fixture_.shown_count("sharedGroup") >= 1; }),
            "shared groups");
        require(PageFixture::wait_until([this] { return icons_settled(); }), "code icons");
        // The picture is to show codes of another member too, so the first group's heading
        // must lie inside the window.
        auto* group = qobject_cast<QQuickItem*>(fixture_.find("sharedGroup", true));
        require(group != nullptr &&
                    group->mapToScene(QPointF(0, 0)).y() + 40 < fixture_.window()->height(),
                "a shared group in view");
        shoot("two-factor.png");
    }

    // --- Helpers --------------------------------------------------------------------------------

    // The desktop settings of the pictures' home, in KDE's kdeglobals as a Plasma user has it:
    // the Breeze icons, and animations that take no time (so that each picture shows a state,
    // not the transition into it); the Breeze widget style, whose durations KDE's style uses,
    // reads its own in breezerc. Read when Kirigami's KDE style starts, before the first window.
    void write_desktop_settings() {
        std::filesystem::create_directories(fixture_.config_home());
        std::ofstream settings(fixture_.config_home() / "kdeglobals");
        settings << "[Icons]\nTheme=breeze\n\n[KDE]\nAnimationDurationFactor=0\n";
        settings.close();
        require(settings.good(), "cannot write kdeglobals");
        std::ofstream breeze(fixture_.config_home() / "breezerc");
        breeze << "[Style]\nAnimationsEnabled=false\n";
        breeze.close();
        require(breeze.good(), "cannot write breezerc");
    }

    void load(QSize size) {
        require(fixture_.load(QString::fromUtf8(orvik::testing::kMainAppDocument), size),
                "MainApp.qml did not load");
    }

    // Every code's icon has loaded (or failed to load): images load asynchronously.
    bool icons_settled() const {
        constexpr int kReady = 1;  // QQuickImageBase::Ready
        constexpr int kError = 3;  // QQuickImageBase::Error
        for (QObject* image : fixture_.find_by_class("QQuickImage")) {
            const int status = image->property("status").toInt();
            if (image->objectName() == "icon" && status != kReady && status != kError) {
                return false;
            }
        }
        return true;
    }

    // Lets the window lay out and render the current state, then writes the picture.
    void shoot(const QString& name) {
        QQuickWindow* window = fixture_.window();
        require(window != nullptr, "no window");
        require(
            QQuickTest::qWaitForPolish(window, static_cast<int>(orvik::testing::kPageWait.count())),
            "layout of " + name.toStdString());
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        require(swapped.wait(static_cast<int>(orvik::testing::kPageWait.count())),
                "a frame of " + name.toStdString());
        const QImage image = window->grabWindow();
        require(!image.isNull(), "grabbing " + name.toStdString());
        const QString path = QDir(directory_).filePath(name);
        require(image.save(path), "writing " + path.toStdString());
        std::printf("%s (%dx%d)\n", path.toLocal8Bit().constData(), image.width(), image.height());
    }

    QString directory_;
    PageFixture fixture_;
    orvik::testing::PacmanStandIn pacman_;
    std::string server_url_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvik-screenshots DIR\n");
        return 2;
    }
    // Before Qt or the page fixture's run time start a thread.
    const auto libcurl = orvik::http::LibcurlSetup::create();
    if (!libcurl) {
        std::fprintf(stderr, "orvik-screenshots: %s\n", libcurl.error().debug_line().c_str());
        return 1;
    }
    QApplication application(argc, argv);
    // The pointer rests in the screen's corner, away from the window, so no item is hovered.
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        QCursor::setPos(screen, screen->geometry().bottomRight());
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(directory)) {
        std::fprintf(stderr, "orvik-screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    try {
        Screenshots(directory).run();
    } catch (const StepFailed& failed) {
        std::fprintf(stderr, "orvik-screenshots: %s\n", failed.what.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik-screenshots: %s\n", error.what());
        return 1;
    }
    return 0;
}
