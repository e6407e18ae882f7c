#include "dbus/signal_stream.hpp"
