#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace orvik::log {
namespace {

TEST(LogFilter, PicksTheLongestEntryThatCoversTheTarget) {
    const struct {
        const char* spec;
        const char* target;
        Level expected;
    } cases[] = {
        {"", "orvikd", Level::error},
        {"info", "orvikd", Level::info},
        {"INFO", "liborvik::wireguard", Level::info},
        {"liborvik=debug", "liborvik::wireguard", Level::debug},
        {"liborvik=debug", "liborvikd", Level::error},  // not a "::" child
        {"liborvik=debug", "orvikd", Level::error},
        {"warn,liborvik::alpm=trace", "liborvik::alpm::packages", Level::trace},
        {"warn,liborvik::alpm=trace", "liborvik::dbus", Level::warn},
        {"liborvik=info,liborvik::dbus=off", "liborvik::dbus::wireguard", Level::off},
        {"orvikd", "orvikd", Level::trace},               // a bare target lets everything through
        {"info,nonsense=loud", "nonsense", Level::info},  // unreadable entry left out
        {"a=b=c,debug", "a", Level::debug},
        {" info , orvikd = warn ", "orvikd", Level::warn},
        {"info,,", "x", Level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).max_level(c.target), c.expected)
            << c.spec << " / " << c.target;
    }
}

TEST(LogStyle, ReadsTheThreeStyles) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    EXPECT_EQ(parse_style("sometimes"), Style::automatic);
}

// Counts how often it was formatted.
struct Counted {
    int* formatted;
};

}  // namespace
}  // namespace orvik::log

template <>
struct fmt::formatter<orvik::log::Counted> : fmt::formatter<std::string_view> {
    auto format(const orvik::log::Counted& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace orvik::log {
namespace {

class LogOutput : public ::testing::Test {
protected:
    void use_filter(const char* spec) {
        init(Filter::parse(spec), std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    }
    std::ostringstream out_;
};

TEST_F(LogOutput, WritesTimeLevelTargetAndMessage) {
    use_filter("info");
    info("orvikd", "Starting {}", "orvikd");
    warn("liborvik::dbus", "careful");
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  orvikd\] Starting orvikd\n)"
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  liborvik::dbus\] careful\n)");
    EXPECT_TRUE(std::regex_match(out_.str(), line)) << out_.str();
}

TEST_F(LogOutput, FormatsOnlyLinesThatPass) {
    use_filter("liborvik::wireguard=info");
    int formatted = 0;
    debug("liborvik::wireguard", "{}", Counted{&formatted});
    info("orvikd", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(out_.str(), "");
    info("liborvik::wireguard", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
}

TEST_F(LogOutput, UnsetFilterWritesErrorsOnly) {
    init(Filter{}, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    info("orvikd", "hidden");
    error("orvikd", "shown");
    EXPECT_EQ(out_.str().find("hidden"), std::string::npos);
    EXPECT_NE(out_.str().find("ERROR orvikd] shown"), std::string::npos);
}

}  // namespace
}  // namespace orvik::log
