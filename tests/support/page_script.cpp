#include "support/page_script.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvik::testing {

std::optional<std::string> script_constant(std::string_view page, std::string_view name) {
    const std::string start = "const " + std::string(name) + " = ";
    while (!page.empty()) {
        const auto line_end = std::min(page.find('\n'), page.size());
        std::string_view line = page.substr(0, line_end);
        page.remove_prefix(std::min(line_end + 1, page.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(start) || !line.ends_with(';')) {
            continue;
        }
        line.remove_prefix(start.size());
        line.remove_suffix(1);
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_string()) {
            return value.get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace orvik::testing
