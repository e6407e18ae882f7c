#include "models/registration.hpp"

namespace orvik::desktop {

void register_qml_types() {}

}  // namespace orvik::desktop
