// libFuzzer target: the charset decoding of answer bodies. The first byte picks a label (or, past
// the list, says that the first line is a Content-Type value to take the label from); the rest
// is the body. Whatever the bytes, the result must be valid UTF-8, and a body that is valid UTF-8
// already must come back unchanged from the UTF-8 decoder (a leading byte-order mark aside).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "http/charset.hpp"

namespace {

// The decoders of the module itself and a spread of those that go through iconv.
constexpr std::array<std::string_view, 20> kLabels = {
    "utf-8",       "utf-16le",   "utf-16be",    "windows-1252",   "x-user-defined",
    "replacement", "iso-8859-2", "koi8-r",      "shift_jis",      "euc-jp",
    "iso-2022-jp", "gb18030",    "gbk",         "big5",           "euc-kr",
    "macintosh",   "ibm866",     "windows-874", "x-mac-cyrillic", "iso-8859-8-i",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string label;
    std::string_view body = input;
    if (data[0] < kLabels.size()) {
        label = kLabels[data[0]];
    } else {
        const auto newline = input.find('\n');
        const std::string_view header = input.substr(0, newline);
        body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
        label = orvik::http::charset_from_content_type(header);
        if (label.empty()) {
            std::abort();  // there is always a label, "utf-8" at least
        }
    }
    const std::string text = orvik::http::decode_to_utf8(body, label);
    if (!orvik::is_valid_utf8(text)) {
        std::abort();
    }
    if (label == "utf-8" && orvik::is_valid_utf8(body) && !body.starts_with("\xef\xbb\xbf") &&
        text != body) {
        std::abort();
    }
    return 0;
}
