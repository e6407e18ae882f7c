#include "models/clipboard.hpp"
