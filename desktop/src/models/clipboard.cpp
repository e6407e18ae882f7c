#include "models/clipboard.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include "log/log.hpp"

namespace orvik::desktop {

namespace {

constexpr std::string_view kTarget = "orvik_desktop::models::clipboard";

}  // namespace

Clipboard::Clipboard(QObject* parent) : QObject(parent) {}

void Clipboard::copy(const QString& text) {
    // The clipboard belongs to the GUI application and is only usable on its thread; it is
    // looked up at each copy because this object is made before the application exists.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    QClipboard* clipboard = app != nullptr && QThread::currentThread() == app->thread()
                                ? QGuiApplication::clipboard()
                                : nullptr;
    if (clipboard == nullptr) {
        log::warn(kTarget, "Cannot copy to the clipboard: no clipboard available");
        return;
    }
    clipboard->setText(text, QClipboard::Clipboard);
}

}  // namespace orvik::desktop
