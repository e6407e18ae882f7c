// libFuzzer target: the WireGuard hook check against a model of how wg-quick reads a line.
//
// The model is wg-quick's bash loop (it runs with LC_ALL=C), written independently of the
// checker: `read -r` drops NUL bytes, the comment is cut at the first "#", the key is what
// stands before the first "=", blanks of [[:space:]] are trimmed and case is ignored. Whenever
// the model would hand wg-quick a PreUp, PostUp, PreDown or PostDown key, the checker must refuse
// the configuration; on every line without a NUL byte the checker must read the model's key.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wireguard/hook_check.hpp"

namespace {

bool is_blank(char c) {
    // [[:space:]] of the C locale.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string model_key(std::string_view line) {
    std::string read_line;
    for (const char c : line) {
        if (c != '\0') {
            read_line.push_back(c);
        }
    }
    const auto hash = read_line.find('#');
    std::string key = read_line.substr(0, hash).substr(0, read_line.substr(0, hash).find('='));
    while (!key.empty() && is_blank(key.front())) {
        key.erase(0, 1);
    }
    while (!key.empty() && is_blank(key.back())) {
        key.pop_back();
    }
    return key;
}

bool is_hook(std::string key) {
    for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key == "preup" || key == "postup" || key == "predown" || key == "postdown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view config(reinterpret_cast<const char*>(data), size);
    const bool refused = !orvik::wireguard::refuse_hook_commands(config).has_value();

    std::string_view rest = config;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);

        const std::string key = model_key(line);
        if (is_hook(key) && !refused) {
            std::abort();  // wg-quick would run this line as a command
        }
        if (line.find('\0') == std::string_view::npos &&
            orvik::wireguard::wg_quick_key(line) != key) {
            std::abort();  // the checker reads another key than wg-quick
        }
    }
    return 0;
}
