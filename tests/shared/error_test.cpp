/*
 * Checks how a chain of errors reads. An error built from only a kind and a cause shows its
 * cause's text through text() and through formatting, while one with its own text shows that text
 * instead. debug() and debug_line() list every kind and text down the chain, the first with
 * indented lines and the second with nested parentheses.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(Error, WrapperShowsTheTextOfItsCause) {
    const Error wrapped("wireguard", Error("http", "error sending request for url (x)",
                                           Error("curl", "Couldn't connect to server")));
    EXPECT_EQ(wrapped.text(), "error sending request for url (x)");
    EXPECT_EQ(fmt::format("{}", wrapped), "error sending request for url (x)");
    EXPECT_EQ(wrapped.debug(),
              "wireguard\n"
              "    caused by http: error sending request for url (x)\n"
              "        caused by curl: Couldn't connect to server");
    EXPECT_EQ(wrapped.debug_line(),
              "wireguard (caused by http: error sending request for url (x) (caused by curl: "
              "Couldn't connect to server))");
}

TEST(Error, OwnTextHidesTheCauseFromTheUserButNotFromTheDebugDescription) {
    const Error error("polkit", "not authorized", Error("dbus", "org.x.Denied: no"));
    EXPECT_EQ(error.text(), "not authorized");
    EXPECT_EQ(error.debug(), "polkit: not authorized\n    caused by dbus: org.x.Denied: no");
}

}  // namespace
}  // namespace orvik
