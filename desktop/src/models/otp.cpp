#include "models/otp.hpp"
