#include "wireguard/hook_check.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"

namespace orvik::wireguard {
namespace {

constexpr bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_c_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view wg_quick_key(std::string_view line) noexcept {
    const std::string_view stripped = line.substr(0, line.find('#'));
    return trim_blanks(stripped.substr(0, stripped.find('=')));
}

bool is_hook_key(std::string_view key) noexcept {
    constexpr std::array<std::string_view, 4> kHooks{"preup", "postup", "predown", "postdown"};
    return std::ranges::any_of(
        kHooks, [key](std::string_view hook) { return equals_ignoring_case(key, hook); });
}

Result<void> refuse_hook_commands(std::string_view config) {
    if (config.find('\0') != std::string_view::npos) {
        return fail("wireguard",
                    "Refusing the downloaded Wireguard config: it holds a NUL byte, which is not "
                    "text");
    }
    while (!config.empty()) {
        const auto newline = config.find('\n');
        const std::string_view line = config.substr(0, newline);
        config =
            newline == std::string_view::npos ? std::string_view{} : config.substr(newline + 1);
        if (const auto key = wg_quick_key(line); is_hook_key(key)) {
            return fail(Error("wireguard",
                              fmt::format("Refusing the downloaded Wireguard config: it sets {}, "
                                          "which would run commands as root",
                                          key)));
        }
    }
    return {};
}

}  // namespace orvik::wireguard
