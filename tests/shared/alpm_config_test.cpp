// How the daemon reads repositories, signature levels and libalpm's log levels.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvik::alpm
