#include "models/download_status.hpp"
