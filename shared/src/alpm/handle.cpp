#include "alpm/handle.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "core/file.hpp"
#include "core/utf8.hpp"
#include "ini/ini.hpp"
#include "log/log.hpp"

namespace orvik::alpm {
namespace {

constexpr std::string_view kTarget = "liborvik::alpm";
constexpr unsigned int kParallelDownloads = 4;

struct Repository {
    std::string name;
    std::vector<std::string> servers;
    int sig_level = ALPM_SIG_USE_DEFAULT;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (content && !is_valid_utf8(*content)) {
        return fail("io", "stream did not contain valid UTF-8");
    }
    return content;
}

// The repositories of pacman.conf, in the order of their sections.
Result<std::vector<Repository>> read_repositories(const Paths& paths) {
    auto config = ini::read_file(paths.config_file);
    if (!config) {
        return fail(std::move(config.error()));
    }
    std::vector<Repository> repositories;
    for (const auto& section : config->sections()) {
        if (section == "options") {
            continue;
        }
        if (auto server = config->value(section, "server")) {
            repositories.push_back(
                {section, {std::move(*server)}, sig_level(config->value(section, "siglevel"))});
        } else if (auto include = config->value(section, "include")) {
            std::error_code error;
            if (!std::filesystem::exists(*include, error) || error) {
                continue;
            }
            auto content = read_utf8_file(*include);
            if (!content) {
                return fail(std::move(content.error()));
            }
            repositories.push_back(
                {section, mirrorlist_servers(*content, section, paths.arch), ALPM_SIG_USE_DEFAULT});
        }
    }
    return repositories;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

Error alpm_error(alpm_errno_t code) {
    return Error("alpm", alpm_strerror(code));
}

void HandleRelease::operator()(alpm_handle_t* handle) const noexcept {
    alpm_trans_release(handle);
    alpm_release(handle);
}

int sig_level(const std::optional<std::string>& value) {
    struct Word {
        std::string_view word;
        int level;
    };
    static constexpr std::array<Word, 9> kWords{{
        {"NONE", 0},
        {"PACKAGE", ALPM_SIG_PACKAGE},
        {"PACKAGE_OPTIONAL", ALPM_SIG_PACKAGE_OPTIONAL},
        {"PACKAGE_MARGINAL_OK", ALPM_SIG_PACKAGE_MARGINAL_OK},
        {"PACKAGE_UNKNOWN_OK", ALPM_SIG_PACKAGE_UNKNOWN_OK},
        {"DATABASE", ALPM_SIG_DATABASE},
        {"DATABASE_OPTIONAL", ALPM_SIG_DATABASE_OPTIONAL},
        {"DATABASE_MARGINAL_OK", ALPM_SIG_DATABASE_MARGINAL_OK},
        {"DATABASE_UNKNOWN_OK", ALPM_SIG_DATABASE_UNKNOWN_OK},
    }};
    if (value) {
        for (const auto& [word, level] : kWords) {
            if (*value == word) {
                return level;
            }
        }
    }
    return ALPM_SIG_USE_DEFAULT;
}

std::vector<std::string> mirrorlist_servers(std::string_view content, std::string_view repository,
                                            std::string_view arch) {
    std::vector<std::string> servers;
    while (!content.empty()) {
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content =
            newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with("Server") || line.find("://") == std::string_view::npos) {
            continue;
        }
        while (line.starts_with("Server = ")) {
            line.remove_prefix(std::string_view("Server = ").size());
        }
        std::string url(line);
        replace_all(url, "$arch", arch);
        replace_all(url, "$repo", repository);
        servers.push_back(std::move(url));
    }
    return servers;
}

Result<UniqueHandle> init_alpm(const Paths& paths) {
    alpm_errno_t code{};
    UniqueHandle handle(alpm_initialize(paths.root.c_str(), paths.db_path.c_str(), &code));
    if (!handle) {
        return fail(alpm_error(code));
    }
    alpm_handle_t* h = handle.get();
    if (alpm_option_add_cachedir(h, paths.cache_dir.c_str()) != 0) {
        return fail(alpm_error(alpm_errno(h)));
    }
    auto repositories = read_repositories(paths);
    if (!repositories) {
        return fail(std::move(repositories.error()));
    }
    for (const auto& repository : *repositories) {
        if (has_nul(repository.name) || std::ranges::any_of(repository.servers, has_nul)) {
            return fail("alpm", "a repository name or server contains a NUL character");
        }
        log::info(kTarget, "Registering repository: {}", repository.name);
        alpm_db_t* db = alpm_register_syncdb(h, repository.name.c_str(),
                                             static_cast<int>(repository.sig_level));
        if (db == nullptr) {
            log::error(kTarget, "Failed to register syncdb core: {}", alpm_strerror(alpm_errno(h)));
            continue;
        }
        for (const auto& server : repository.servers) {
            if (alpm_db_add_server(db, server.c_str()) != 0) {
                return fail(alpm_error(alpm_errno(h)));
            }
        }
        if (alpm_db_set_usage(db, ALPM_DB_USAGE_ALL) != 0) {
            return fail(alpm_error(alpm_errno(h)));
        }
    }
    return handle;
}

Result<AlpmHandle> new_alpm_handle(ProgressSenders senders, const Paths& paths) {
    auto handle = init_alpm(paths);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    auto context = make_callback_context(std::move(senders));
    attach_callbacks(handle->get(), context.get());
    alpm_option_set_parallel_downloads(handle->get(), kParallelDownloads);
    AlpmHandle result(std::move(*handle), std::move(context));
    if (auto unlocked = check_db_lock(paths); !unlocked) {
        return fail(std::move(unlocked.error()));
    }
    return result;
}

}  // namespace orvik::alpm
