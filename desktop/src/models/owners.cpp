#include "models/owners.hpp"
