#pragma once

// The levelled logger of both programs. Every line goes to standard error with a time stamp, the
// level, the target (a module path such as "liborvik::wireguard") and the message.
//
// ORVIK_LOG holds the filter: a default level and/or "target=level" entries separated by commas
// ("info", "warn,liborvik::alpm=debug"). An entry for a target also covers its "::" children; the
// longest matching entry wins. Unset, only errors are written. ORVIK_LOG_STYLE picks the colours:
// "auto" (the default), "always" or "never".
//
// The logger is process-wide, set up once by the program's start-up and read-only afterwards.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace orvik::log {

enum class Level { off = 0, error, warn, info, debug, trace };

std::optional<Level> parse_level(std::string_view name);

class Filter {
public:
    // Errors only.
    Filter() = default;
    // Reads a filter text; entries that cannot be read are left out.
    static Filter parse(std::string_view spec);

    // The most verbose level that `target` may write.
    [[nodiscard]] Level max_level(std::string_view target) const;

private:
    Level default_level_ = Level::error;
    std::vector<std::pair<std::string, Level>> entries_;
};

enum class Style { automatic, always, never };

// "auto", "always" and "never"; anything else is "auto".
Style parse_style(std::string_view text);

// Sets up the logger from ORVIK_LOG and ORVIK_LOG_STYLE, writing to standard error.
void init_from_env();
// Sets up the logger with an explicit filter and sink (tests capture lines this way).
void init(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink);
// Sets up the logger with an explicit filter, writing to standard error in `style`.
void init(Filter filter, Style style);

[[nodiscard]] bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Formats and writes a line; the message is only formatted when the filter lets it through.
template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    if (enabled(target, level)) {
        write(target, level, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace orvik::log
