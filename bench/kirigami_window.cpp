// The floor of the start-up benchmark: a minimal Kirigami application window with one page, of
// the same size as orvik-desktop's main window, made as orvik-desktop makes its own (a
// QApplication, which KDE's Qt Quick Controls style needs, and a QQmlApplicationEngine).

#include <QApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import org.kde.kirigami as Kirigami
        Kirigami.ApplicationWindow {
            width: Kirigami.Units.gridUnit * 65
            height: Kirigami.Units.gridUnit * 40
            title: "Kirigami"
            pageStack.initialPage: Kirigami.Page {
                title: "Seite"
            }
        }
    )");
    return QApplication::exec();
}
