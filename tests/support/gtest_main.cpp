// The main of the GoogleTest programs: libcurl is set up before any test starts a thread.

#include <gtest/gtest.h>

#include "support/libcurl_for_tests.hpp"

int main(int argc, char** argv) {
    const auto libcurl = orvik::testing::set_up_libcurl();
    if (!libcurl) {
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
