#pragma once

// The main of the Qt Test programs, as QTEST_MAIN makes it, with libcurl set up before the
// application or any test starts a thread.

#include <QtTest>

#include "support/libcurl_for_tests.hpp"

namespace orvik::testing {

// Runs the tests of `Test` in an `Application` (QApplication, QCoreApplication).
template <class Test, class Application>
int run_qt_test(int argc, char** argv) {
    const auto libcurl = set_up_libcurl();
    if (!libcurl) {
        return 1;
    }
    Application application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace orvik::testing
