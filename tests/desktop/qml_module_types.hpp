#pragma once

// The QML module cloud.kelvane.orvik as qmllint sees it. The program registers its QML types in
// C++ when it starts (models/registration.cpp), which leaves no type description for tools; these
// declarations name the same classes under the same names, so that the build writes the module's
// qmldir and qmltypes from the classes' own meta-objects and the qmllint test checks the pages
// against them. Nothing here is linked into a program.

#include <QtQmlIntegration/qqmlintegration.h>

#include <QObject>

#include "models/clipboard.hpp"
#include "models/download_status.hpp"
#include "models/login.hpp"
#include "models/orvik.hpp"
#include "models/otp.hpp"
#include "models/owners.hpp"
#include "models/two_factor.hpp"
#include "models/updates.hpp"

namespace orvik::desktop::qml_lint {

// The types a page creates.
struct OrvikType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Orvik)
    QML_NAMED_ELEMENT(Orvik)
};
struct LoginType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Login)
    QML_NAMED_ELEMENT(Login)
};
struct UpdatesType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Updates)
    QML_NAMED_ELEMENT(Updates)
};
struct OneTimePasswordsType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::OneTimePasswords)
    QML_NAMED_ELEMENT(OneTimePasswords)
};

// The singletons.
struct ClipboardType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Clipboard)
    QML_NAMED_ELEMENT(Clipboard)
    QML_SINGLETON
};
struct OtpType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Otp)
    QML_NAMED_ELEMENT(Otp)
    QML_SINGLETON
};
struct OwnersType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::Owners)
    QML_NAMED_ELEMENT(Owners)
    QML_SINGLETON
};

// Reached only through the download slots of Updates, never by name.
struct DownloadStatusType {
    Q_GADGET
    QML_FOREIGN(orvik::desktop::DownloadStatus)
    QML_ANONYMOUS
};

}  // namespace orvik::desktop::qml_lint
