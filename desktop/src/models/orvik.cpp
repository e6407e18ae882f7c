#include "models/orvik.hpp"
