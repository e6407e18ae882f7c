#include "eol/eol_notices.hpp"
