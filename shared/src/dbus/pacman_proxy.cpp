#include "dbus/pacman_proxy.hpp"
