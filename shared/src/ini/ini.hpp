#pragma once

// The INI reader shared by the daemon (/etc/pacman.conf) and the desktop app (its settings file).
//
// The dialect is the plain one pacman uses: "[section]" headers, "key = value" or "key: value"
// lines and bare "key" lines, comments starting at the first ';' or '#' of a line. There are no
// continuation lines, quotes or escapes. Section and key names are case-insensitive (kept in lower
// case); values keep their case and inner blanks.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace orvik::ini {

// A key's value: std::nullopt for a bare "key" line, a string (possibly empty) for "key=...".
using Value = std::optional<std::string>;
using Entry = std::pair<std::string, Value>;

class Document {
public:
    // Section names (lower case) in the order of their first occurrence.
    [[nodiscard]] const std::vector<std::string>& sections() const noexcept { return names_; }
    [[nodiscard]] bool has_section(std::string_view section) const;

    // std::nullopt when the key is absent; an engaged optional holding std::nullopt for a key
    // without value.
    [[nodiscard]] std::optional<Value> entry(std::string_view section, std::string_view key) const;
    // The key's value when the key is there with a value (also ""), else std::nullopt.
    [[nodiscard]] Value value(std::string_view section, std::string_view key) const;
    // The keys of a section in the order of their first occurrence; empty for an unknown section.
    [[nodiscard]] std::vector<Entry> entries(std::string_view section) const;

    // Sets or replaces a key's value, creating the section if needed. Names are folded to lower
    // case; a replaced key keeps its position.
    void set(std::string_view section, std::string_view key, std::string value);
    // The same for a key without value.
    void set_bare(std::string_view section, std::string_view key);

private:
    struct Section {
        std::vector<Entry> entries;
        std::unordered_map<std::string, std::size_t> index;  // key -> position in `entries`
    };

    // Both take names already folded to lower case.
    [[nodiscard]] const Section* find(std::string_view section) const;
    Section& section_named(std::string name);
    void put(std::string_view section, std::string_view key, Value value);

    friend Result<Document> parse(std::string_view text);

    std::vector<std::string> names_;
    std::vector<Section> sections_;  // parallel to `names_`
};

// Parses `text`. On failure the error (kind "ini") has a text naming the line, for example
// "line 3: a section header needs a closing ']'".
Result<Document> parse(std::string_view text);

// Reads and parses a file. Every failure is an "io" error whose text is
// "couldn't read <path>: <cause>", the cause being the system's message for the I/O error,
// "stream did not contain valid UTF-8", or the parse error's text (kept as the nested cause).
Result<Document> read_file(const std::filesystem::path& path);

// Writes `document` back as "[section]\nkey=value\n" lines (a key without value as just "key"),
// sections in order with one blank line between them. Names and values holding characters with a
// meaning to the reader (';', '#', '=', ':', ']', line breaks) don't survive a round trip.
std::string to_string(const Document& document);

}  // namespace orvik::ini
