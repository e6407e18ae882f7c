// Which server a renewal's requests go to, as libcurl reads the URL.

#include <gtest/gtest.h>

#include <string>

#include "wireguard/server_origin.hpp"

namespace orvik::wireguard {
namespace {

TEST(ServerOrigin, OnlyTheMembersServersBaseUrlIsTheMembersServer) {
    const auto members = read_base_url("https://orvik.kelvane.cloud");
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_EQ(members->origin,
              (Origin{.scheme = "https", .host = "orvik.kelvane.cloud", .port = 443}));
    EXPECT_EQ(members->path, "");

    const struct {
        std::string url;
        bool members;
    } cases[] = {
        {"https://orvik.kelvane.cloud", true},
        {"HTTPS://Orvik.Kelvane.CLOUD", true},
        {"https://orvik.kelvane.cloud:443/", true},
        {"https://user:secret@orvik.kelvane.cloud", true},
        {"https://orvik%2ekelvane.cloud", true},
        // A query or fragment swallows the path that the renewal appends, and another path
        // fetches whatever that path serves (a redirect to another server among them).
        {"https://orvik.kelvane.cloud/some/path?query#fragment", false},
        {"https://orvik.kelvane.cloud/some/path", false},
        {"https://orvik.kelvane.cloud/go?x=", false},
        {"https://orvik.kelvane.cloud/go#", false},
        {"https://orvik.kelvane.cloud?", false},
        {"https://orvik.kelvane.cloud/#", false},
        {"https://orvik.kelvane.cloud//", false},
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
        EXPECT_EQ(is_base_url(c.url, *members), c.members) << c.url;
        // Where the requests go is a weaker question: every URL of the members' server has its
        // origin.
        if (c.members) {
            EXPECT_TRUE(has_origin(c.url, members->origin)) << c.url;
        }
    }
}

TEST(ServerOrigin, ABaseUrlWithAPathIsMatchedByItsPath) {
    const auto members = read_base_url("https://members.example/orvik/");
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_EQ(members->path, "/orvik");
    const struct {
        std::string url;
        bool members;
    } cases[] = {
        {"https://members.example/orvik", true},      {"https://members.example/orvik/", true},
        {"https://members.example/x/../orvik", true},  // the path libcurl sends
        {"https://members.example/orvik//", false},   {"https://members.example/", false},
        {"https://members.example/orvik/x", false},   {"https://members.example/Orvik", false},
        {"https://members.example/orvik?", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_base_url(c.url, *members), c.members) << c.url;
    }
    EXPECT_FALSE(read_base_url("https://members.example/?x=1"));
    EXPECT_FALSE(read_base_url("members.example"));
}

TEST(ServerOrigin, RedirectsLeadWhereLibcurlFollowsThem) {
    const std::string from = "https://orvik.kelvane.cloud/go/api/relay-vpn/device/id";
    const Origin members{.scheme = "https", .host = "orvik.kelvane.cloud", .port = 443};
    const struct {
        std::string location;
        bool members;
    } cases[] = {
        {"/api/relay-vpn/device/id", true},
        {"device/other", true},
        {"?x=1", true},
        {"HTTPS://ORVIK.kelvane.cloud:443/x", true},
        {"https://evil.example/api/relay-vpn/device/id", false},
        {"//evil.example/api", false},
        {"http://orvik.kelvane.cloud/api", false},
        {"https://orvik.kelvane.cloud:8443/api", false},
        {"https://orvik.kelvane.cloud@evil.example/", false},
        {"ftp://orvik.kelvane.cloud/", false},
    };
    for (const auto& c : cases) {
        const auto target = http::redirect_origin(from, c.location);
        EXPECT_EQ(target && *target == members, c.members) << c.location;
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
