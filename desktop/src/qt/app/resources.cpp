#include "qt/app/resources.hpp"

#include <QtGlobal>
#include <mutex>

// The resource is compiled into a static library, so its registration has to be asked for by name.
inline void init_orvik_resources() { Q_INIT_RESOURCE(orvik_desktop_qml); }

namespace orvik::desktop {

void register_resources() {
    static std::once_flag once;
    std::call_once(once, [] { init_orvik_resources(); });
}

}  // namespace orvik::desktop
