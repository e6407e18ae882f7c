#include "log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <atomic>
#include <cstdlib>

#include "core/ascii.hpp"

namespace orvik::log {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool covers(std::string_view entry, std::string_view target) {
    return target.starts_with(entry) &&
           (target.size() == entry.size() || target.substr(entry.size()).starts_with("::"));
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error:
            return spdlog::level::err;
        case Level::warn:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            return spdlog::level::trace;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

// Writes the level the way the filter spells it, in upper case and padded to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical:
                name = "ERROR";
                break;
            case spdlog::level::warn:
                name = "WARN ";
                break;
            case spdlog::level::info:
                name = "INFO ";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

struct Logger {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Set once at start-up (tests may set it again); read by every log call.
std::atomic<std::shared_ptr<const Logger>>& current() {
    static std::atomic<std::shared_ptr<const Logger>> logger;
    return logger;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
    const std::string n = ascii_lower(trim(name));
    if (n == "off")
        return Level::off;
    if (n == "error")
        return Level::error;
    if (n == "warn")
        return Level::warn;
    if (n == "info")
        return Level::info;
    if (n == "debug")
        return Level::debug;
    if (n == "trace")
        return Level::trace;
    return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view entry = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(entry)) {
                filter.default_level_ = *level;
            } else if (entry.find_first_of(" \t") == std::string_view::npos) {
                // A bare target name lets everything of that target through.
                filter.entries_.emplace_back(std::string(entry), Level::trace);
            }
            continue;
        }
        const std::string_view target = trim(entry.substr(0, eq));
        const auto level = parse_level(entry.substr(eq + 1));
        if (target.empty() || !level || entry.find('=', eq + 1) != std::string_view::npos) {
            continue;
        }
        filter.entries_.emplace_back(std::string(target), *level);
    }
    return filter;
}

Level Filter::max_level(std::string_view target) const {
    Level level = default_level_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [name, entry_level] : entries_) {
        // The longest entry wins; of two equal ones, the later.
        if (covers(name, target) && (!found || name.size() >= best)) {
            level = entry_level;
            best = name.size();
            found = true;
        }
    }
    return level;
}

Style parse_style(std::string_view text) {
    const std::string s = ascii_lower(trim(text));
    if (s == "always")
        return Style::always;
    if (s == "never")
        return Style::never;
    return Style::automatic;
}

void init(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v");
    sink->set_formatter(std::move(formatter));
    sink->set_level(spdlog::level::trace);
    current().store(std::make_shared<const Logger>(Logger{std::move(filter), std::move(sink)}));
}

void init(Filter filter, Style style) {
    const auto mode = style == Style::always  ? spdlog::color_mode::always
                      : style == Style::never ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic;
    init(std::move(filter), std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode));
}

void init_from_env() {
    const char* spec = std::getenv("ORVIK_LOG");
    const char* style = std::getenv("ORVIK_LOG_STYLE");
    init(spec != nullptr ? Filter::parse(spec) : Filter{},
         style != nullptr ? parse_style(style) : Style::automatic);
}

bool enabled(std::string_view target, Level level) {
    if (level == Level::off) {
        return false;
    }
    const auto logger = current().load();
    return logger && level <= logger->filter.max_level(target);
}

void write(std::string_view target, Level level, std::string_view message) {
    const auto logger = current().load();
    if (!logger) {
        return;
    }
    const spdlog::details::log_msg msg(
        spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    logger->sink->log(msg);
    logger->sink->flush();
}

}  // namespace orvik::log
