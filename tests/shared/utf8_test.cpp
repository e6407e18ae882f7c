#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

TEST(Utf8, TellsWellFormedFromMalformed) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"machine", true},
        {"Gr\xc3\xbc\xc3\x9f", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},              // cut short
        {"\xc0\x80", false},          // overlong NUL
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"a\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"pkg\xff", "pkg\xef\xbf\xbd"},
        {"\xf0\x9f\x98"
         "A",
         "\xef\xbf\xbd"
         "A"},                                                     // cut-short sequence: one
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: two
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xe2\x82", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, TrimsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim_ascii(" \t0123abcd\r\n"), "0123abcd");
    EXPECT_EQ(trim_ascii("\n"), "");
    EXPECT_EQ(trim_ascii("a b"), "a b");
}

}  // namespace
}  // namespace orvik
