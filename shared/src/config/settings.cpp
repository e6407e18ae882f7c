#include "config/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/file.hpp"
#include "ini/ini.hpp"

namespace orvik {
namespace {

constexpr const char* kFileName = "orvikrc";
constexpr const char* kSection = "server";

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
    // Only an absolute XDG_CONFIG_HOME counts.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (auto home = home_directory()) {
        return *home / ".config";
    }
    return std::nullopt;
}

}  // namespace

std::string config_path() {
    const auto home = config_home();
    if (!home) {
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(*home, error);
    if (error) {
        return {};
    }
    return (*home / kFileName).string();
}

OrvikConfiguration load_config() {
    const std::string path = config_path();
    if (path.empty()) {
        return {};
    }
    auto document = ini::read_file(path);
    if (!document) {
        return {};
    }
    return {document->value(kSection, "host").value_or(""),
            document->value(kSection, "token").value_or("")};
}

Result<void> save_config(OrvikConfiguration config) {
    // A line break inside a value would end its line and start another, so a value could set
    // keys of its own; such a value is not stored at all.
    for (const std::string* value : {&config.host, &config.token}) {
        if (value->find_first_of("\r\n") != std::string::npos) {
            return fail("settings", "a setting holds a line break");
        }
    }
    ini::Document document;
    document.set(kSection, "host", std::move(config.host));
    document.set(kSection, "token", std::move(config.token));
    return replace_file(config_path(), ini::to_string(document));
}

}  // namespace orvik
