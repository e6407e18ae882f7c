/*
 * Parses pacman-style INI text into a Document, reads it from files and writes it back out.
 * Document keeps section names and Section records in two parallel vectors that are searched
 * linearly, so sections stay in first-seen order. Each Section pairs an ordered entry list with a
 * hash index from key to position. The public lookups and setters fold names to lower case before
 * calling find, section_named or put, which expect folded names; parse, a friend, calls those
 * directly with names it has already folded.
 */
#include "ini/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/file.hpp"
#include "core/utf8.hpp"

namespace orvik::ini {
namespace {

constexpr std::string_view kDefaultSection = "default";

// Lower-cases ASCII letters only; other bytes, UTF-8 sequences included, pass through, so "Ä" and
// "ä" stay distinct names.
std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

Error read_error(const std::filesystem::path& path, std::string_view cause) {
    return Error("io", fmt::format("couldn't read {}: {}", path.string(), cause));
}

}  // namespace

bool Document::has_section(std::string_view section) const {
    return find(fold(section)) != nullptr;
}

std::optional<Value> Document::entry(std::string_view section, std::string_view key) const {
    const Section* s = find(fold(section));
    if (s == nullptr) {
        return std::nullopt;
    }
    const auto it = s->index.find(fold(key));
    if (it == s->index.end()) {
        return std::nullopt;
    }
    return s->entries[it->second].second;
}

Value Document::value(std::string_view section, std::string_view key) const {
    // value_or(std::nullopt) merges both empty cases: an absent key and a bare key each come out
    // as std::nullopt.
    return entry(section, key).value_or(std::nullopt);
}

std::vector<Entry> Document::entries(std::string_view section) const {
    const Section* s = find(fold(section));
    return s == nullptr ? std::vector<Entry>{} : s->entries;
}

void Document::set(std::string_view section, std::string_view key, std::string value) {
    put(fold(section), fold(key), std::move(value));
}

void Document::set_bare(std::string_view section, std::string_view key) {
    put(fold(section), fold(key), std::nullopt);
}

const Document::Section* Document::find(std::string_view section) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == section) {
            return &sections_[i];
        }
    }
    return nullptr;
}

// Returns the existing section or appends a new one; the reference is only good until another
// section is appended, since sections_ may then reallocate.
Document::Section& Document::section_named(std::string name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            return sections_[i];
        }
    }
    names_.push_back(std::move(name));
    return sections_.emplace_back();
}

void Document::put(std::string_view section, std::string_view key, Value value) {
    Section& s = section_named(std::string(section));
    // try_emplace stores the next position only for a new key; a repeated key reuses its stored
    // position, so the later value wins and the key keeps its first place.
    const auto [it, inserted] = s.index.try_emplace(std::string(key), s.entries.size());
    if (inserted) {
        s.entries.emplace_back(std::string(key), std::move(value));
    } else {
        s.entries[it->second].second = std::move(value);
    }
}

Result<Document> parse(std::string_view text) {
    Document document;
    std::string section(kDefaultSection);
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Counted before blank and comment lines are skipped, so error numbers match the file's
        // lines, starting at 1.
        ++number;

        // Cut before the header test, so "[a#b]" becomes "[a" and fails for lack of a closing ']'.
        if (const auto comment = line.find_first_of(";#"); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        line = trim_ascii(line);
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            // The last ']' closes the header and anything after it is dropped: "[Options] x" gives
            // close 8 and the name "options".
            const auto close = line.rfind(']');
            if (close == std::string_view::npos) {
                return fail("ini",
                            fmt::format("line {}: a section header needs a closing ']'", number));
            }
            section = fold(trim_ascii(line.substr(1, close - 1)));
            // Registering the header right away keeps a keyless section in sections(); a repeated
            // header reuses the earlier section, merging their keys.
            document.section_named(section);
            continue;
        }
        // The first '=' or ':' splits key from value, so "a:b=c" has key "a" and value "b=c"; with
        // neither, `value` stays std::nullopt and the key is bare.
        const auto delimiter = line.find_first_of("=:");
        const std::string key = fold(trim_ascii(line.substr(0, delimiter)));
        if (key.empty()) {
            return fail("ini", fmt::format("line {}: a key must not be empty", number));
        }
        Value value;
        if (delimiter != std::string_view::npos) {
            value = std::string(trim_ascii(line.substr(delimiter + 1)));
        }
        document.put(section, key, std::move(value));
    }
    return document;
}

Result<Document> read_file(const std::filesystem::path& path) {
    // Qualified so it calls the core file reader, not this function.
    auto content = orvik::read_file(path);
    if (!content) {
        return fail(read_error(path, content.error().text()));
    }
    if (!is_valid_utf8(*content)) {
        return fail(read_error(path, "stream did not contain valid UTF-8"));
    }
    auto document = parse(*content);
    if (!document) {
        Error cause = std::move(document.error());
        std::string text = fmt::format("couldn't read {}: {}", path.string(), cause.text());
        return fail(Error("io", std::move(text), std::move(cause)));
    }
    return document;
}

std::string to_string(const Document& document) {
    std::string out;
    for (const std::string& section : document.sections()) {
        // A section without keys still gets its header line.
        if (!out.empty()) {
            out += '\n';
        }
        out += '[';
        out += section;
        out += "]\n";
        for (const auto& [key, value] : document.entries(section)) {
            out += key;
            if (value) {
                out += '=';
                out += *value;
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace orvik::ini
