// orvik-desktop's start-up: Qt's messages in the program's log, the widget style it chooses, and
// one whole run of the application from the logger to the end of the event loop.

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <QtPlugin>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "qt/app/application.hpp"
#include "qt/app/message_forwarder.hpp"
#include "qt/app/widget_style.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/libcurl_for_tests.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

using orvik::testing::LogCapture;

Q_IMPORT_PLUGIN(PlatformThemeStandInPlugin)

namespace {

// Seen from inside the application object's constructor, before anything else runs in it.
QString desktop_file_name_at_construction;

// Ends the event loop with a code that the start-up must not pass on, once the window is on screen
// and the engine has finished what Kirigami builds asynchronously (the tool bars' buttons): a
// window torn down in the middle of that makes Qt warn.
void quit_once_the_window_is_up() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick_window = qobject_cast<QQuickWindow*>(window);
        QQmlEngine* engine = quick_window != nullptr ? qmlEngine(quick_window) : nullptr;
        if (engine == nullptr || !quick_window->isExposed()) {
            continue;
        }
        const QQmlIncubationController* incubation = engine->incubationController();
        if (incubation == nullptr || incubation->incubatingObjectCount() == 0) {
            QCoreApplication::exit(3);
            return;
        }
    }
    QTimer::singleShot(10, quit_once_the_window_is_up);
}

// The start of a child of aStartKeepsTheStyleSomeoneNamed: its first argument, and the line with
// the style it chose on its standard error.
constexpr const char* kReportWidgetStyle = "--report-widget-style";
constexpr const char* kStyleLine = "widget style: ";

// Makes the QApplication as the program does, lets the program choose its widget style and writes
// the style's name.
int report_widget_style(int argc, char** argv) {
    const QApplication application(argc, argv);
    orvik::desktop::use_breeze_widget_style();
    std::cerr << kStyleLine << orvik::desktop::widget_style_origin().style << std::endl;
    return 0;
}

void quit_with_a_failure_code() {
    desktop_file_name_at_construction = QGuiApplication::desktopFileName();
    // The engine loads the window before the event loop runs this.
    QTimer::singleShot(0, quit_once_the_window_is_up);
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void forwardsQtMessagesByTheTable_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("expected");

        QTest::newRow("warning in a category") << int(QtWarningMsg) << "qt.qml.binding"
                                               << ""
                                               << "WARN  qt.qml.binding] text";
        QTest::newRow("debug without category") << int(QtDebugMsg) << ""
                                                << ""
                                                << "DEBUG default] text";
        QTest::newRow("info") << int(QtInfoMsg) << "default"
                              << ""
                              << "INFO  default] text";
        QTest::newRow("critical") << int(QtCriticalMsg) << "qt.core"
                                  << ""
                                  << "ERROR qt.core] text";
        QTest::newRow("named function") << int(QtWarningMsg) << "x"
                                        << "void f(int)"
                                        << "WARN  x] [in void f(int)] text";
    }

    void forwardsQtMessagesByTheTable() {
        QFETCH(int, type);
        QFETCH(QString, category);
        QFETCH(QString, function);
        QFETCH(QString, expected);

        const LogCapture capture("debug");
        const std::string cat = category.toStdString();
        const std::string fn = function.toStdString();
        const QMessageLogContext context("file.cpp", 12, fn.empty() ? nullptr : fn.c_str(),
                                         cat.empty() ? nullptr : cat.c_str());
        orvik::desktop::forward_qt_message(static_cast<QtMsgType>(type), context, "text");
        QCOMPARE(capture.lines(), (std::vector<std::string>{expected.toStdString()}));
    }

    void withoutAFilterOnlyCriticalMessagesAreWritten() {
        const LogCapture capture;
        const QMessageLogContext context;
        for (const QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}) {
            orvik::desktop::forward_qt_message(type, context, "m");
        }
        QCOMPARE(capture.lines(), (std::vector<std::string>{"ERROR default] m"}));
    }

    // Breeze replaces only Qt's own fallback, never a style the user or the desktop chose: the
    // decision for the origins a test cannot start (the themes of desktops and of Qt's plugins).
    void replacesOnlyQtsFallbackStyle_data() {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("styleOverride");
        QTest::addColumn<QString>("platformTheme");
        QTest::addColumn<bool>("replaces");

        QTest::newRow("Qt's fallback") << "fusion" << "" << "" << true;
        QTest::newRow("fallback, other case") << "Fusion" << "" << "" << true;
        QTest::newRow("Qt's GTK 3 theme") << "fusion" << "" << "gtk3" << true;
        QTest::newRow("Qt's GTK 3 theme, other case") << "fusion" << "" << "GTK3" << true;
        QTest::newRow("Qt's portal theme") << "fusion" << "" << "xdgdesktopportal" << true;
        QTest::newRow("Qt's portal theme in Flatpak") << "fusion" << "" << "flatpak" << true;
        QTest::newRow("the desktop's Breeze") << "breeze" << "" << "kde" << false;
        QTest::newRow("another desktop's style") << "kvantum" << "" << "" << false;
        QTest::newRow("KDE's theme naming Fusion") << "fusion" << "" << "kde" << false;
        QTest::newRow("qt6ct naming Fusion") << "fusion" << "" << "qt6ct" << false;
        QTest::newRow("a theme whose key starts alike") << "fusion" << "" << "gtk3x" << false;
        QTest::newRow("QT_STYLE_OVERRIDE or -style") << "fusion" << "fusion" << "" << false;
    }

    void replacesOnlyQtsFallbackStyle() {
        QFETCH(QString, style);
        QFETCH(QString, styleOverride);
        QFETCH(QString, platformTheme);
        QFETCH(bool, replaces);

        QCOMPARE(
            orvik::desktop::is_qts_fallback_style({.style = style.toStdString(),
                                                   .style_override = styleOverride.toStdString(),
                                                   .platform_theme = platformTheme.toStdString()}),
            replaces);
    }

    // The style of real starts (the program's start-up as far as its widget style, in a process
    // of its own): what QT_STYLE_OVERRIDE, the command line and a platform theme name stays, Qt's
    // own fallback to Fusion (the offscreen platform's theme names it) becomes Breeze.
    void aStartKeepsTheStyleSomeoneNamed_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("styleOverride");
        QTest::addColumn<QString>("platformTheme");
        QTest::addColumn<QString>("style");

        const QStringList none;
        QTest::newRow("nothing named") << none << "" << "" << "breeze";
        QTest::newRow("QT_STYLE_OVERRIDE=fusion") << none << "fusion" << "" << "fusion";
        QTest::newRow("QT_STYLE_OVERRIDE=Fusion") << none << "Fusion" << "" << "fusion";
        QTest::newRow("QT_STYLE_OVERRIDE of no installed style")
            << none << "no-such-style" << "" << "breeze";
        QTest::newRow("-style fusion") << QStringList{"-style", "fusion"} << "" << "" << "fusion";
        QTest::newRow("-style=fusion") << QStringList{"-style=fusion"} << "" << "" << "fusion";
        QTest::newRow("--style=fusion") << QStringList{"--style=fusion"} << "" << "" << "fusion";
        QTest::newRow("-style windows")
            << QStringList{"-style", "windows"} << "" << "" << "windows";
        QTest::newRow("a style sheet is no style")
            << QStringList{"-stylesheet", "/dev/null"} << "" << "" << "breeze";
        QTest::newRow("a theme naming Fusion")
            << none << "" << "orvik-test-theme:Fusion" << "fusion";
        QTest::newRow("a theme naming Fusion after a style not installed")
            << none << "" << "orvik-test-theme:no-such-style:Fusion" << "fusion";
        QTest::newRow("a theme naming Fusion, from the command line")
            << QStringList{"-platformtheme", "orvik-test-theme:Fusion"} << "" << "" << "fusion";
        QTest::newRow("a theme naming only a style not installed")
            << none << "" << "orvik-test-theme:no-such-style" << "breeze";
        QTest::newRow("a theme naming Windows")
            << none << "" << "orvik-test-theme:Windows" << "windows";
        QTest::newRow("-style over the theme's name")
            << QStringList{"-style", "fusion"} << "" << "orvik-test-theme:Windows" << "fusion";
    }

    void aStartKeepsTheStyleSomeoneNamed() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, styleOverride);
        QFETCH(QString, platformTheme);
        QFETCH(QString, style);

        std::vector<std::string> args{kReportWidgetStyle};
        for (const QString& argument : arguments) {
            args.push_back(argument.toStdString());
        }
        // An empty value unsets the variable, whatever the test's own environment holds.
        orvik::testing::ChildProcess start(std::filesystem::read_symlink("/proc/self/exe"), args,
                                           {{"QT_QPA_PLATFORM", "offscreen"},
                                            {"QT_STYLE_OVERRIDE", styleOverride.toStdString()},
                                            {"QT_QPA_PLATFORMTHEME", platformTheme.toStdString()}});
        QCOMPARE(start.wait_for_exit(std::chrono::seconds(60)), 0);
        const std::string& output = start.stderr_text();
        const auto line = output.find(kStyleLine);
        QVERIFY2(line != std::string::npos, output.c_str());
        const auto begin = line + std::string_view(kStyleLine).size();
        QCOMPARE(QString::fromStdString(output.substr(begin, output.find('\n', begin) - begin)),
                 style);
    }

    void runsTheApplicationAndReturnsWhateverTheLoopReturned() {
        // No daemon on the bus and no settings file: the window opens all the same, and the
        // WireGuard refresh logs its failure.
        orvik::testing::PrivateBus system_bus;
        system_bus.export_as_system_bus();
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        qputenv("ORVIK_LOG", "warn");

        qAddPreRoutine(quit_with_a_failure_code);
        orvik::Runtime runtime;
        char name[] = "orvik-desktop";
        char* argv[] = {name, nullptr};
        orvik::desktop::run_application(runtime, 1, argv);

        QCOMPARE(desktop_file_name_at_construction, QString("dev.dalwen.orvik"));
        QVERIFY(QCoreApplication::instance() == nullptr);
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == kReportWidgetStyle) {
        // The rest of the arguments follow the program's name, as the program would get them.
        argv[1] = argv[0];
        return report_widget_style(argc - 1, argv + 1);
    }
    // As orvik-desktop's main does before it starts the run time.
    const auto libcurl = orvik::testing::set_up_libcurl();
    if (!libcurl) {
        return 1;
    }
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
