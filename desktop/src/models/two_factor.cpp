#include "models/two_factor.hpp"
