#include "models/updates.hpp"
