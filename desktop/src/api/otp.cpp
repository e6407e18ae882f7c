#include "api/otp.hpp"
