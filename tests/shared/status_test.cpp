#include "http/status.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace orvik::http {
namespace {

TEST(HttpStatus, ShowsCodeAndRegisteredPhrase) {
    EXPECT_EQ(status_display(200), "200 OK");
    EXPECT_EQ(status_display(404), "404 Not Found");
    EXPECT_EQ(status_display(304), "304 Not Modified");
    EXPECT_EQ(status_display(599), "599 <unknown status code>");
    // As the registry has them now.
    EXPECT_EQ(status_display(413), "413 Content Too Large");
    EXPECT_EQ(status_display(418), "418 <unknown status code>");
}

TEST(HttpStatus, ErrorTextNamesClientOrServerSide) {
    EXPECT_EQ(status_error(404, "http://h/x").text(),
              "HTTP status client error (404 Not Found) for url (http://h/x)");
    EXPECT_EQ(status_error(503, "http://h/x").text(),
              "HTTP status server error (503 Service Unavailable) for url (http://h/x)");
    EXPECT_EQ(status_error(499, "http://h/x").text(),
              "HTTP status client error (499) for url (http://h/x)");
}

}  // namespace
}  // namespace orvik::http
