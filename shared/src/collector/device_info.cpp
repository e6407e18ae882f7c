#include "collector/device_info.hpp"
