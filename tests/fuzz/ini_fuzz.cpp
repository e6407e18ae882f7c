// libFuzzer target: the INI reader of pacman.conf and the desktop's settings file. Any text must
// give a document or an error. A document written back must read again as the same document:
// writing a read document and reading it again is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ini/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = orvik::ini::parse(text);
    if (!document) {
        if (document.error().text().empty()) {
            std::abort();
        }
        return 0;
    }
    // The lookups the programs make.
    (void)document->value("options", "Architecture");
    (void)document->entry("server", "host");
    for (const auto& section : document->sections()) {
        for (const auto& [key, value] : document->entries(section)) {
            if (document->entry(section, key) != std::optional<orvik::ini::Value>(value)) {
                std::abort();  // a key does not read back as its section lists it
            }
        }
    }

    const std::string written = orvik::ini::to_string(*document);
    const auto again = orvik::ini::parse(written);
    if (!again || orvik::ini::to_string(*again) != written ||
        again->sections() != document->sections()) {
        std::abort();
    }
    return 0;
}
