#pragma once

// Routes Qt's own log messages (qDebug, qWarning, QML warnings, ...) into the program's logger:
// the level from the message type, the category as target ("default" when there is none), and
// "[in <function>] <message>" when Qt names the function.

#include <QString>
#include <QtGlobal>

namespace orvik::desktop {

// The message handler itself; Qt calls it on whichever thread produced the message.
void forward_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Installs forward_qt_message as Qt's message handler.
void install_message_forwarder();

}  // namespace orvik::desktop
