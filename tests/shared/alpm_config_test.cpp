// How the daemon reads repositories, signature levels and libalpm's log levels.

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "alpm/callbacks.hpp"
#include "alpm/handle.hpp"

namespace orvik::alpm {
namespace {

TEST(MirrorList, KeepsServerLinesWithSchemesAndFillsInRepositoryAndArchitecture) {
    const std::string content =
        "## Germany\n"
        "#Server = https://commented.example/$repo/os/$arch\n"
        "  Server = https://indented.example/$repo\n"
        "Server = /local/path/$repo\n"
        "Server = https://one.example/$repo/os/$arch\r\n"
        "Server = Server = https://twice.example/$repo/$arch\n"
        "Server=https://no-blanks.example/$repo\n"
        "server = https://lower-case.example/$repo\n"
        "Server = https://trailing.example/$repo  \n"
        "Server = https://last-line.example/$repo";
    EXPECT_EQ(mirrorlist_servers(content, "core", "x86_64"),
              (std::vector<std::string>{
                  "https://one.example/core/os/x86_64", "https://twice.example/core/x86_64",
                  "Server=https://no-blanks.example/core", "https://trailing.example/core  ",
                  "https://last-line.example/core"}));
}

TEST(SignatureLevel, OnlyTheExactWordsCount) {
    const struct {
        std::optional<std::string> value;
        int level;
    } cases[] = {
        {"NONE", 0},
        {"PACKAGE", ALPM_SIG_PACKAGE},
        {"DATABASE_OPTIONAL", 0x800},
        {"DATABASE_UNKNOWN_OK", 0x2000},
        {"Never", ALPM_SIG_USE_DEFAULT},
        {"Required DatabaseOptional", ALPM_SIG_USE_DEFAULT},
        {"PACKAGE DATABASE", ALPM_SIG_USE_DEFAULT},
        {"none", ALPM_SIG_USE_DEFAULT},
        {"", ALPM_SIG_USE_DEFAULT},
        {std::nullopt, ALPM_SIG_USE_DEFAULT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sig_level(c.value), c.level) << c.value.value_or("(missing)");
    }
}

TEST(LogLevel, MapsLibalpmNumbersAndTreatsTheRestAsInfo) {
    const struct {
        int number;
        std::string_view name;
    } cases[] = {{1, "ERROR"}, {2, "WARN"}, {3, "INFO"}, {4, "DEBUG"}, {5, "INFO"},
                 {8, "DEBUG"}, {0, "INFO"}, {9, "INFO"}, {16, "INFO"}, {1 << 20, "INFO"}};
    for (const auto& c : cases) {
        EXPECT_EQ(level_name(c.number), c.name) << c.number;
    }
}

// Calls the log callback the way libalpm does, with a printf format and its arguments.
void log_line(CallbackContext& context, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_callback(&context, static_cast<alpm_loglevel_t>(level), format, args);
    va_end(args);
}

TEST(LogCallback, SendsEachLineAsFormattedWithItsLevel) {
    const std::string long_name(2000, 'x');
    auto [log_tx, log_rx] = make_channel<LogMessage>(16, std::make_shared<Wakeup>());
    auto context = make_callback_context({log_tx, {}, {}});
    log_tx = Sender<LogMessage>{};
    log_line(*context, ALPM_LOG_DEBUG, "checking %s (%d/%d)\n", "orvik-0001", 3, 150);
    // Longer than any ordinary line: formatted whole all the same.
    log_line(*context, ALPM_LOG_WARNING, "%s: %s\n", long_name.c_str(), "kept");
    // Bytes that are not UTF-8 become U+FFFD; a line without a line feed keeps having none.
    log_line(*context, ALPM_LOG_ERROR, "bad %s", "\xff\xfe!");
    log_line(*context, ALPM_LOG_FUNCTION, "%s", "");

    const struct {
        std::string message;
        std::string level;
    } expected[] = {{"checking orvik-0001 (3/150)\n", "DEBUG"},
                    {long_name + ": kept\n", "WARN"},
                    {"bad \xEF\xBF\xBD\xEF\xBF\xBD!", "ERROR"},
                    {"", "DEBUG"}};
    for (const auto& e : expected) {
        const auto record = log_rx.try_receive();
        ASSERT_TRUE(record.has_value()) << e.message;
        EXPECT_EQ(record->message, e.message);
        EXPECT_EQ(record->level, e.level) << e.message;
    }
    EXPECT_FALSE(log_rx.try_receive().has_value());
}

}  // namespace
}  // namespace orvik::alpm
