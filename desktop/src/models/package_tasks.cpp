#include "models/package_tasks.hpp"
