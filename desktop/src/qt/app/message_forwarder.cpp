#include "qt/app/message_forwarder.hpp"

#include <fmt/format.h>

#include <string>

#include "log/log.hpp"

namespace orvik::desktop {
namespace {

log::Level level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return log::Level::debug;
        case QtInfoMsg:
            return log::Level::info;
        case QtWarningMsg:
            return log::Level::warn;
        case QtCriticalMsg:
        case QtFatalMsg:
            return log::Level::error;
    }
    return log::Level::error;
}

}  // namespace

void forward_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string target = (context.category != nullptr && *context.category != '\0')
                                   ? std::string(context.category)
                                   : std::string("default");
    const log::Level level = level_of(type);
    if (!log::enabled(target, level)) {
        return;
    }
    const std::string text = message.toStdString();
    if (context.function != nullptr && *context.function != '\0') {
        log::write(target, level, fmt::format("[in {}] {}", context.function, text));
    } else {
        log::write(target, level, text);
    }
}

void install_message_forwarder() { qInstallMessageHandler(forward_qt_message); }

}  // namespace orvik::desktop
