#include "dbus/bus/bus_address.hpp"

#include <gtest/gtest.h>

namespace orvik::dbus {
namespace {

TEST(BusAddress, AcceptsWellFormedAddressesAndRefusesTheRest) {
    const struct {
        const char* address;
        bool valid;
    } cases[] = {
        {"unix:path=/var/run/dbus/system_bus_socket", true},
        {"unix:path=/tmp/a%20b", true},
        {"unix:abstract=/tmp/dbus-x,guid=0123abcd", true},
        {"tcp:host=127.0.0.1,port=1234;unix:path=/run/bus", true},
        {"unix:path=/run/bus;", true},
        {"nonsense:", true},  // readable; connecting is what fails
        {"", false},
        {";", false},
        {"garbage", false},
        {":path=/x", false},
        {"unix:path", false},
        {"unix:=x", false},
        {"unix:path=/tmp/a b", false},
        {"unix:path=/tmp/%zz", false},
        {"unix:path=/tmp/%4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_bus_address(c.address).has_value(), c.valid) << c.address;
    }
}

TEST(BusAddress, DefaultsToTheSystemSocket) {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/x", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/tmp/x");
}

}  // namespace
}  // namespace orvik::dbus
