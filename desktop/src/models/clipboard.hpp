#pragma once

// Clipboard: the QML singleton that puts a text on the system clipboard (the CLIPBOARD
// selection, not the primary one). It uses the clipboard of the running QGuiApplication, which
// keeps offering the text to other programs until one of them takes the clipboard over.

#include <QObject>
#include <QString>

namespace orvik::desktop {

class Clipboard : public QObject {
    Q_OBJECT

public:
    explicit Clipboard(QObject* parent = nullptr);

    // Sets `text` as the clipboard's plain-text content and returns at once. Where there is no
    // clipboard to reach (no GUI application, called off its thread), logs a warning instead.
    Q_INVOKABLE void copy(const QString& text);
};

}  // namespace orvik::desktop
