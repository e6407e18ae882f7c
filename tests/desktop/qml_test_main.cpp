// Runs QML test cases (TestCase documents, given with -input) with the stand-ins of the KDE QML
// modules on the import path. Any warning or QML error during the run fails it, also one that
// comes outside a test function (while a document loads, or in cleanupTestCase), where
// TestCase's failOnWarning does not reach.
//
// While the test library logs, its own message handler takes every message and passes none on,
// so the run also writes its log to a file, and the warnings found there count; before and after
// that, a message handler of this program counts them.

#include <QtQuickTest/quicktest.h>

#include <QFile>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <vector>

#ifndef ORVIK_QML_STANDINS_DIR
#error "ORVIK_QML_STANDINS_DIR must name the directory of the QML stand-in modules"
#endif

namespace {

// Qt's message handler is a plain function: the count of what it saw can only live here.
std::atomic<int> warnings_seen{0};

void count_and_print(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        warnings_seen.fetch_add(1);
    }
    const QString line = qFormatLogMessage(type, context, message);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

// Warnings, criticals and fatal messages in a plain-text test log.
int warnings_in_log(const QString& path) {
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "FAIL: cannot read the test log %s\n", qPrintable(path));
        return 1;
    }
    int count = 0;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine();
        if (line.startsWith("QWARN") || line.startsWith("QCRITICAL") || line.startsWith("QFATAL")) {
            ++count;
        }
    }
    return count;
}

}  // namespace

class QmlTestSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral(ORVIK_QML_STANDINS_DIR));
    }
};

int main(int argc, char** argv) {
    QTemporaryDir work_dir;
    if (!work_dir.isValid()) {
        std::fprintf(stderr, "FAIL: no temporary directory\n");
        return 1;
    }
    // Without a runtime directory Qt warns once at start; give it a private one.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", work_dir.path().toLocal8Bit());
    }
    qInstallMessageHandler(count_and_print);

    // The log goes to standard output as usual and to a file that is read afterwards.
    const QByteArray log_path = work_dir.filePath(QStringLiteral("log.txt")).toLocal8Bit();
    QByteArray file_logger = log_path + ",txt";
    QByteArray stdout_logger = "-,txt";
    QByteArray output_option = "-o";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.end(), {output_option.data(), stdout_logger.data(), output_option.data(),
                             file_logger.data()});
    args.push_back(nullptr);

    QmlTestSetup setup;
    const int result = quick_test_main_with_setup(static_cast<int>(args.size() - 1), args.data(),
                                                  "qml", nullptr, &setup);
    const int warnings = warnings_seen.load() + warnings_in_log(QString::fromLocal8Bit(log_path));
    if (warnings > 0) {
        std::fprintf(stderr, "FAIL: %d warning(s) or QML error(s) during the run (see above)\n",
                     warnings);
        return result != 0 ? result : 1;
    }
    return result;
}

#include "qml_test_main.moc"
