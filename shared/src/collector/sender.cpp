#include "collector/sender.hpp"
