#include "api/owner.hpp"
