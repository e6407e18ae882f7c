// orvik-desktop's start-up: Qt's messages in the program's log, the widget style it chooses, and
// one whole run of the application from the logger to the end of the event loop.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <string>
#include <vector>

#include "qt/app/application.hpp"
#include "qt/app/message_forwarder.hpp"
#include "qt/app/widget_style.hpp"
#include "runtime/runtime.hpp"
#include "support/libcurl_for_tests.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

using orvik::testing::LogCapture;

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

    // Breeze replaces only Qt's own fallback, never a style the user or the desktop chose.
    void replacesOnlyQtsFallbackStyle_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("styleOverride");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("replaces");

        const QStringList plain{"orvik-desktop"};
        QTest::newRow("Qt's fallback") << "fusion" << "" << plain << true;
        QTest::newRow("fallback, other case") << "Fusion" << "" << plain << true;
        QTest::newRow("the desktop's Breeze") << "breeze" << "" << plain << false;
        QTest::newRow("another desktop's style") << "kvantum" << "" << plain << false;
        QTest::newRow("QT_STYLE_OVERRIDE") << "fusion" << "fusion" << plain << false;
        QTest::newRow("-style NAME")
            << "fusion" << "" << QStringList{"orvik-desktop", "-style", "fusion"} << false;
        QTest::newRow("--style=NAME")
            << "fusion" << "" << QStringList{"orvik-desktop", "--style=fusion"} << false;
        QTest::newRow("-style=NAME")
            << "fusion" << "" << QStringList{"orvik-desktop", "-style=fusion"} << false;
        QTest::newRow("a word that only starts alike")
            << "fusion" << "" << QStringList{"orvik-desktop", "-stylesheet", "x.qss"} << true;
    }

    void replacesOnlyQtsFallbackStyle() {
        QFETCH(QString, current);
        QFETCH(QString, styleOverride);
        QFETCH(QStringList, arguments);
        QFETCH(bool, replaces);

        std::vector<std::string> argv;
        for (const QString& argument : arguments) {
            argv.push_back(argument.toStdString());
        }
        QCOMPARE(orvik::desktop::replaces_widget_style(current.toStdString(),
                                                       styleOverride.toStdString(), argv),
                 replaces);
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
    // As orvik-desktop's main does before it starts the run time.
    const auto libcurl = orvik::testing::set_up_libcurl();
    if (!libcurl) {
        return 1;
    }
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
