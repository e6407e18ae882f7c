#include "authentication/url_opener.hpp"
