#pragma once

namespace orvik::desktop {

// Makes the QML documents and the icon compiled into the program available under
// "qrc:/cloud/kelvane/orvik/". Runs once per process; later calls do nothing.
void register_resources();

}  // namespace orvik::desktop
