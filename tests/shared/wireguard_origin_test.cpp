// Which server a renewal's requests go to, as libcurl reads the URL.

#include <gtest/gtest.h>

#include <string>

#include "wireguard/server_origin.hpp"

namespace orvik::wireguard {
namespace {

TEST(ServerOrigin, OnlyTheMembersServerHasItsOrigin) {
    const auto members = url_origin("https://orvik.kelvane.cloud");
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_EQ(*members, (Origin{.scheme = "https", .host = "orvik.kelvane.cloud", .port = 443}));

    const struct {
        std::string url;
        bool members;
    } cases[] = {
        {"https://orvik.kelvane.cloud", true},
        {"HTTPS://Orvik.Kelvane.CLOUD", true},
        {"https://orvik.kelvane.cloud:443/", true},
        {"https://orvik.kelvane.cloud/some/path?query#fragment", true},
        {"https://user:secret@orvik.kelvane.cloud", true},
        {"https://orvik%2ekelvane.cloud", true},
        // User names and look-alikes: the host is what follows the last "@" of the authority.
        {"https://orvik.kelvane.cloud@evil.example", false},
        {"https://orvik.kelvane.cloud:443@evil.example", false},
        {"https://orvik.kelvane.cloud\\@evil.example", false},
        {"https://orvik.kelvane.cloud.evil.example", false},
        {"https://evil.example/orvik.kelvane.cloud", false},
        {"https://evil.example?@orvik.kelvane.cloud", false},
        {"https://evil.example#@orvik.kelvane.cloud", false},
        // Another scheme or port is another server.
        {"http://orvik.kelvane.cloud", false},
        {"https://orvik.kelvane.cloud:8443", false},
        {"ftp://orvik.kelvane.cloud", false},
        // Nothing that cannot be read.
        {"orvik.kelvane.cloud", false},
        {"", false},
        {"https://orvik.kelvane.cloud%00.evil.example", false},
        {std::string("https://orvik.kelvane.cloud\0.evil.example", 41), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_origin(c.url, *members), c.members) << c.url;
    }
}

TEST(ServerOrigin, DefaultPortsAndNumericHostsAreReadAsTheConnectionSeesThem) {
    const struct {
        std::string url;
        Origin origin;
    } cases[] = {
        {"http://127.0.0.1", {"http", "127.0.0.1", 80}},
        {"http://127.1:80/", {"http", "127.0.0.1", 80}},
        {"http://0x7f.0.0.1:8080", {"http", "127.0.0.1", 8080}},
        {"https://[::1]:443", {"https", "[::1]", 443}},
    };
    for (const auto& c : cases) {
        const auto origin = url_origin(c.url);
        ASSERT_TRUE(origin) << c.url << ": " << origin.error().text();
        EXPECT_EQ(*origin, c.origin) << c.url;
    }
}

}  // namespace
}  // namespace orvik::wireguard
