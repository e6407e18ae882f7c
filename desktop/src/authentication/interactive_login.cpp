#include "authentication/interactive_login.hpp"
