#pragma once

namespace orvik::desktop {

// Registers the QML module "cloud.kelvane.orvik" 1.0: the creatable types Orvik, Login, Updates
// and OneTimePasswords, then the singletons Clipboard, Otp and Owners. Called once, before the
// application object exists.
void register_qml_types();

}  // namespace orvik::desktop
