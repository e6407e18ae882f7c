#include "models/registration.hpp"

#include <QtQml>

#include "models/clipboard.hpp"
#include "models/login.hpp"
#include "models/orvik.hpp"
#include "models/otp.hpp"
#include "models/owners.hpp"
#include "models/two_factor.hpp"
#include "models/updates.hpp"

namespace orvik::desktop {
namespace {

constexpr const char* kUri = "cloud.kelvane.orvik";
constexpr int kMajor = 1;
constexpr int kMinor = 0;

}  // namespace

void register_qml_types() {
    qmlRegisterType<Orvik>(kUri, kMajor, kMinor, "Orvik");
    qmlRegisterType<Login>(kUri, kMajor, kMinor, "Login");
    qmlRegisterType<Updates>(kUri, kMajor, kMinor, "Updates");
    qmlRegisterType<OneTimePasswords>(kUri, kMajor, kMinor, "OneTimePasswords");

    // The singletons exist once per process, from here until the process ends; QML must not
    // take them over (they have no parent, so ownership is set explicitly).
    auto* clipboard = new Clipboard;
    auto* otp = new Otp;
    auto* owners = new Owners;
    for (QObject* singleton : {static_cast<QObject*>(clipboard), static_cast<QObject*>(otp),
                               static_cast<QObject*>(owners)}) {
        QJSEngine::setObjectOwnership(singleton, QJSEngine::CppOwnership);
    }
    qmlRegisterSingletonInstance(kUri, kMajor, kMinor, "Clipboard", clipboard);
    qmlRegisterSingletonInstance(kUri, kMajor, kMinor, "Otp", otp);
    qmlRegisterSingletonInstance(kUri, kMajor, kMinor, "Owners", owners);
}

}  // namespace orvik::desktop
