// libFuzzer target: the mirror list reader of the repositories that pacman.conf includes. The
// first line of the input is the repository name, the second the architecture, the rest the
// mirror list. Every server taken comes from one "Server" line that names a scheme ("://"), so
// there are never more servers than lines and none holds a line break.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alpm/handle.hpp"

namespace {

std::string_view next_line(std::string_view& rest) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view repository = next_line(rest);
    const std::string_view arch = next_line(rest);
    const std::string_view content = rest;

    const auto servers = orvik::alpm::mirrorlist_servers(content, repository, arch);
    std::size_t lines = content.empty() ? 0 : 1;
    for (const char c : content) {
        lines += c == '\n' ? 1 : 0;
    }
    if (servers.size() > lines) {
        std::abort();
    }
    const bool plain_names = repository.find_first_of("\n$") == std::string_view::npos &&
                             arch.find_first_of("\n$") == std::string_view::npos;
    for (const auto& server : servers) {
        if (server.find("://") == std::string::npos ||
            (plain_names && server.find('\n') != std::string::npos)) {
            std::abort();
        }
    }
    return 0;
}
