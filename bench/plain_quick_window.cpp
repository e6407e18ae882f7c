// The baseline of the start-up benchmark: a plain Qt Quick window of the same Qt and the same
// size as orvik-desktop's main window, with nothing in it.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow { visible: true; width: 900; height: 640; title: "plain" }
    )");
    return QGuiApplication::exec();
}
