#include "api/device.hpp"
