/*
 * Exercises the INI reader and writer. parse turns text into a Document, lower-casing section and
 * key names as it reads them and again on every lookup, while values keep their case. value,
 * entry, entries, sections and has_section read the Document back; set and set_bare change it in
 * place; to_string writes a canonical text that parses to the same Document. read_file adds
 * reading from disk and a UTF-8 check, and wraps any failure as an io error that keeps the parse
 * error as its cause.
 */
#include "ini/ini.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvik::ini {
namespace {

namespace fs = std::filesystem;

// Fails the current test with the debug description when parsing fails, but still returns an empty
// Document so the test can keep checking.
Document parsed(std::string_view text) {
    auto document = parse(text);
    EXPECT_TRUE(document) << document.error().debug();
    return document ? std::move(*document) : Document{};
}

TEST(IniParse, ValueOfASingleLine) {
    // Each text is parsed on its own; `value` is what section "s", key `key` holds.
    const struct {
        std::string text;
        std::string key;
        std::optional<std::string> value;
    } cases[] = {
        // Comments start at the first ';' or '#' wherever it is.
        {"[s]\nServer = http://x # mirror", "server", "http://x"},
        {"[s]\nServer = http://x ; mirror", "server", "http://x"},
        {"[s]\nServer = http://x/#anchor", "server", "http://x/"},
        {"[s]\nkey = a;b#c", "key", "a"},
        {"[s]\n# key = commented out", "key", std::nullopt},
        {"[s]\n   ; key = commented out", "key", std::nullopt},
        // The first of '=' and ':' splits key and value.
        {"[s]\na: b=c", "a", "b=c"},
        {"[s]\na=b:c", "a", "b:c"},
        {"[s]\na : b", "a", "b"},
        // Values keep their case and inner blanks, but not surrounding ones.
        {"[s]\nSigLevel =  Required   DatabaseOptional \t", "siglevel",
         "Required   DatabaseOptional"},
        {"[s]\n\tkey\t=\tv", "key", "v"},
        // Lookups fold the asked key too.
        {"[s]\nKEY = V", "KeY", "V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Document document = parsed(c.text);
        EXPECT_EQ(document.value("s", c.key), c.value);
    }
}

// Header names are trimmed and lower-cased, so [  Extra Repo  ] is found as "extra repo" or as
// "Extra Repo". Text after the closing bracket is dropped, and no default section appears because
// no key comes before the first header.
TEST(IniParse, SectionNamesAreFoldedTrimmedAndIgnoreTrailingText) {
    const Document document = parsed(
        "[Core]\n"
        "a = 1\n"
        "[  Extra Repo  ] trailing text\n"
        "b = 2\n"
        "[x]y]\n"
        "c = 3\n");
    // The name runs to the last "]" of the line.
    EXPECT_EQ(document.sections(), (std::vector<std::string>{"core", "extra repo", "x]y"}));
    EXPECT_EQ(document.value("core", "a"), "1");
    EXPECT_EQ(document.value("CORE", "A"), "1");
    EXPECT_EQ(document.value("Extra Repo", "b"), "2");
    EXPECT_EQ(document.value("x]y", "c"), "3");
    EXPECT_TRUE(document.has_section("Core"));
    EXPECT_FALSE(document.has_section("default"));
    EXPECT_FALSE(document.has_section("x"));
}

// An explicit [Default] header folds to the same name as the implicit section, so later joins top
// there, and sections keep the order in which they first appear.
TEST(IniParse, KeysBeforeTheFirstHeaderBelongToDefault) {
    const Document document = parsed(
        "top = 1\n"
        "[options]\n"
        "inner = 2\n"
        "[Default]\n"
        "later = 3\n");
    EXPECT_EQ(document.sections(), (std::vector<std::string>{"default", "options"}));
    EXPECT_EQ(document.entries("default"), (std::vector<Entry>{{"top", "1"}, {"later", "3"}}));
    EXPECT_EQ(document.value("options", "top"), std::nullopt);
    EXPECT_EQ(document.value("default", "inner"), std::nullopt);
}

// [A] folds to a, so z is appended after x and a keeps its first place; [c] with no keys still
// counts as a section.
TEST(IniParse, RepeatedSectionContinuesAtItsFirstPosition) {
    const Document document = parsed(
        "[a]\n"
        "x = 1\n"
        "[b]\n"
        "y = 2\n"
        "[A]\n"
        "z = 3\n"
        "[c]\n");
    EXPECT_EQ(document.sections(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(document.entries("a"), (std::vector<Entry>{{"x", "1"}, {"z", "3"}}));
    EXPECT_EQ(document.entries("b"), (std::vector<Entry>{{"y", "2"}}));
    EXPECT_TRUE(document.has_section("c"));
    EXPECT_TRUE(document.entries("c").empty());
}

// FIRST replaces the value of first without moving it, and a bare second replaces "2" with no
// value at all.
TEST(IniParse, RepeatedKeyTakesTheLastValueAtTheFirstPosition) {
    const Document document = parsed(
        "[s]\n"
        "first = 1\n"
        "second = 2\n"
        "FIRST = 3\n"
        "second\n");
    EXPECT_EQ(document.entries("s"),
              (std::vector<Entry>{{"first", "3"}, {"second", std::nullopt}}));
    EXPECT_EQ(document.value("s", "first"), "3");
}

// entry has three outcomes: nullopt for an absent key or section, an engaged value holding nullopt
// for a bare key, and an empty string for a key followed by = and nothing else. value folds the
// first two together, so only entry tells a bare key from a missing one.
TEST(IniParse, KeyWithoutValueDiffersFromEmptyValueAndAbsentKey) {
    const Document document = parsed(
        "[options]\n"
        "Color\n"
        "Empty =\n"
        "Colon:\n");
    EXPECT_EQ(document.entry("options", "color"),
              std::optional<Value>(std::in_place, std::nullopt));
    EXPECT_EQ(document.value("options", "color"), std::nullopt);
    EXPECT_EQ(document.entry("options", "empty"), std::optional<Value>(""));
    EXPECT_EQ(document.value("options", "empty"), "");
    EXPECT_EQ(document.value("options", "colon"), "");
    EXPECT_EQ(document.entry("options", "missing"), std::nullopt);
    EXPECT_EQ(document.entry("nowhere", "color"), std::nullopt);
    EXPECT_TRUE(document.entries("nowhere").empty());
}

// Each \r\n ending is removed with its line, the blank line is skipped, and the last line needs no
// newline.
TEST(IniParse, LineEndings) {
    const Document document = parsed("[s]\r\na = 1\r\nb\r\n\r\nc = 3");
    EXPECT_EQ(document.entries("s"),
              (std::vector<Entry>{{"a", "1"}, {"b", std::nullopt}, {"c", "3"}}));
}

// Whitespace and comments create no section, not even default.
TEST(IniParse, EmptyAndBlankTextsHaveNoSections) {
    for (const std::string_view text : {"", "\n", "  \r\n\t\n", "; only\n# comments"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parsed(text).sections().empty());
    }
}

// Line numbers start at 1 and count blank and comment lines too. In the third case the ';' opens a
// comment before the ']', so the header has no closing bracket.
TEST(IniParse, MalformedLinesNameTheLine) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[options", "line 1: a section header needs a closing ']'"},
        {"a = 1\n\n[options\n[fine]", "line 3: a section header needs a closing ']'"},
        {"[s]\r\n; note\r\n[broken ; ] is in a comment\r\n",
         "line 3: a section header needs a closing ']'"},
        {"[s]\n = x", "line 2: a key must not be empty"},
        {"[s]\nk=v\n\n:x\n", "line 4: a key must not be empty"},
        {"[s]\n=", "line 2: a key must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto document = parse(c.text);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().kind(), "ini");
        EXPECT_EQ(document.error().text(), c.message);
    }
}

// set on an existing key keeps its position, a new section is appended after the others, and
// set_bare adds a key with no value; every name passed in is lower-cased first.
TEST(IniDocument, SetFoldsNamesAndReplacesInPlace) {
    Document document = parsed("[S]\na = 1\nb = 2\n");
    document.set("S", "A", "One");
    document.set("New", "Key", "");
    document.set_bare("s", "c");
    EXPECT_EQ(document.sections(), (std::vector<std::string>{"s", "new"}));
    EXPECT_EQ(document.entries("s"),
              (std::vector<Entry>{{"a", "One"}, {"b", "2"}, {"c", std::nullopt}}));
    EXPECT_EQ(document.entry("new", "key"), std::optional<Value>(""));
}

// The expected text shows the canonical form: default as an explicit first header, name=value with
// no blanks, bare keys on their own, comments dropped, a blank line between sections, and empty
// sections kept. Writing the reparsed text gives the same bytes, and an empty Document writes
// nothing.
TEST(IniDocument, ToStringWritesCanonicalFormThatParsesBack) {
    const Document document = parsed(
        "top=0\n"
        "[Options]  # main\n"
        "  HoldPkg   =  pacman glibc  \n"
        "Color\n"
        "Empty =\n"
        "[core]\n"
        "Include = /etc/pacman.d/mirrorlist\n"
        "[empty]\n");
    const std::string text = to_string(document);
    EXPECT_EQ(text,
              "[default]\n"
              "top=0\n"
              "\n"
              "[options]\n"
              "holdpkg=pacman glibc\n"
              "color\n"
              "empty=\n"
              "\n"
              "[core]\n"
              "include=/etc/pacman.d/mirrorlist\n"
              "\n"
              "[empty]\n");

    const Document again = parsed(text);
    EXPECT_EQ(again.sections(), document.sections());
    for (const std::string& section : document.sections()) {
        EXPECT_EQ(again.entries(section), document.entries(section)) << section;
    }
    EXPECT_EQ(to_string(again), text);
    EXPECT_EQ(to_string(Document{}), "");
}

class IniFile : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so each test in each process gets
    // its own directory; anything already there is removed first.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("orvik-ini-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Binary mode writes the bytes exactly as given, including invalid UTF-8.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = root_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path root_;
};

TEST_F(IniFile, ReadsAFile) {
    const fs::path path = write("pacman.conf", "[options]\nArchitecture = auto\n[core]\n");
    const auto document = read_file(path);
    ASSERT_TRUE(document) << document.error().debug();
    EXPECT_EQ(document->sections(), (std::vector<std::string>{"options", "core"}));
    EXPECT_EQ(document->value("options", "architecture"), "auto");
}

// Every failure has kind io and the text "couldn't read <path>: " followed by the reason: the
// system message for a missing file or a directory, the UTF-8 check, or the parse message with its
// line.
TEST_F(IniFile, FailuresSayWhichFileAndWhy) {
    const fs::path missing = root_ / "missing.conf";
    // The explicit count 13 covers the whole text: four bytes of header, six of key and equals
    // sign, the two invalid bytes and the newline.
    const fs::path binary = write("binary.conf", std::string("[s]\nkey = \xff\xfe\n", 13));
    const fs::path malformed = write("malformed.conf", "[s]\nk = v\n[broken\n");
    const struct {
        fs::path path;
        std::string text;
    } cases[] = {
        {missing, "couldn't read " + missing.string() + ": No such file or directory"},
        {root_, "couldn't read " + root_.string() + ": Is a directory"},
        {binary, "couldn't read " + binary.string() + ": stream did not contain valid UTF-8"},
        {malformed,
         "couldn't read " + malformed.string() + ": line 3: a section header needs a closing ']'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto document = read_file(c.path);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().kind(), "io");
        EXPECT_EQ(document.error().text(), c.text);
    }
}

// The parse error stays reachable as the cause of the io error, with its own ini kind and line
// message.
TEST_F(IniFile, ParseFailureKeepsTheParseErrorAsCause) {
    const auto document = read_file(write("bad.conf", "[s]\n= x\n"));
    ASSERT_FALSE(document);
    ASSERT_NE(document.error().cause(), nullptr);
    EXPECT_EQ(document.error().cause()->kind(), "ini");
    EXPECT_EQ(document.error().cause()->text(), "line 2: a key must not be empty");
}

}  // namespace
}  // namespace orvik::ini
