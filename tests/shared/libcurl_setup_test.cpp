// A program's set-up of libcurl, seen from a test program whose main does not make one (plain
// gtest_main), as a program that forgot it would be.

#include "http/libcurl_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/client.hpp"
#include "http/origin.hpp"
#include "support/http_server.hpp"

namespace orvik::http {
namespace {

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

constexpr const char* kNotSetUp = "libcurl has not been set up in this program";

// Without a set-up nothing reaches libcurl: every transfer and every URL parse fails and says why.
void expect_refused(const char* when) {
    const auto sent = perform(get("http://127.0.0.1:1/x"), {});
    ASSERT_FALSE(sent) << when;
    EXPECT_EQ(sent.error().text(), "error sending request for url (http://127.0.0.1:1/x)") << when;
    EXPECT_NE(sent.error().debug().find(kNotSetUp), std::string::npos)
        << when << ": " << sent.error().debug();
    const auto origin = url_origin("https://members.example/");
    ASSERT_FALSE(origin) << when;
    EXPECT_EQ(origin.error().text(), kNotSetUp) << when;
}

TEST(LibcurlSetup, TransfersAndUrlsNeedTheSetUpForAsLongAsItLives) {
    expect_refused("before the set-up");
    {
        auto setup = LibcurlSetup::create();
        ASSERT_TRUE(setup) << setup.error().debug();
        // Started after the set-up, as a program starts its threads.
        orvik::testing::HttpServer server;
        server.server().Get("/x", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("x", "text/plain");
        });
        server.start();
        const auto sent = perform(get(server.base_url() + "/x"), {});
        ASSERT_TRUE(sent) << sent.error().debug();
        EXPECT_EQ(sent->body, "x");
        const auto origin = url_origin("https://members.example/");
        ASSERT_TRUE(origin) << origin.error().debug();
        EXPECT_EQ(origin->host, "members.example");
    }
    expect_refused("after the set-up was released");
}

}  // namespace
}  // namespace orvik::http
