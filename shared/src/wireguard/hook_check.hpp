#pragma once

// wg-quick runs the PreUp, PostUp, PreDown and PostDown keys of a configuration as root shell
// commands, so a downloaded configuration must not carry any of them, however the key is spelled.
// The check reads each line exactly as wg-quick's bash loop does:
//   while read -r line; do stripped="${line%%\#*}"; key="${stripped%%=*}"; trim key; ...
// with `LC_ALL=C` and `shopt -s nocasematch`: bash's `read` drops NUL bytes, the comment is cut at
// the first "#", the key is what stands before the first "=" (the whole line when there is none),
// blanks of the C locale's [[:space:]] are trimmed on both sides and case is ignored.

#include <string_view>

#include "core/error.hpp"

namespace orvik::wireguard {

// The key of one configuration line (without its line break) as wg-quick reads it, trimmed of
// space, \t, \n, \v, \f and \r.
std::string_view wg_quick_key(std::string_view line) noexcept;

// Whether `key` (as wg_quick_key gives it) names a command hook.
bool is_hook_key(std::string_view key) noexcept;

// Refuses a configuration that holds a NUL byte (bash would drop it and join what stands around
// it) or a line whose key is a hook.
Result<void> refuse_hook_commands(std::string_view config);

}  // namespace orvik::wireguard
