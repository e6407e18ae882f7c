#include "models/login.hpp"
