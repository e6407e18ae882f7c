#include "dbus/wireguard_proxy.hpp"
