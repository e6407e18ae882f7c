#include "collector/detector.hpp"
