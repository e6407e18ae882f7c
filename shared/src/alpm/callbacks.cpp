#include "alpm/callbacks.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "core/utf8.hpp"
#include "log/log.hpp"

namespace orvik::alpm {
namespace {

constexpr std::string_view kTarget = "liborvik::alpm::packages";

CallbackContext& context_of(void* context) {
    return *static_cast<CallbackContext*>(context);
}

// False in a child that libalpm forked. Only async-signal-safe calls and plain reads here.
bool in_owner(void* context) noexcept {
    return ::getpid() == static_cast<const CallbackContext*>(context)->owner;
}

std::string text_of(const char* text) {
    return text != nullptr ? to_valid_utf8(text) : "";
}

log::Level log_level(int level) {
    switch (level) {
        case ALPM_LOG_ERROR:
            return log::Level::error;
        case ALPM_LOG_WARNING:
            return log::Level::warn;
        case ALPM_LOG_DEBUG:
        case ALPM_LOG_FUNCTION:
            return log::Level::debug;
        default:
            return log::Level::info;
    }
}

// libalpm formats its line from a printf format; a line that cannot be formatted is dropped.
// Lines are short: almost all fit into the buffer on the stack and are formatted only once.
std::optional<std::string> format_line(const char* format, va_list args) {
    if (format == nullptr) {
        return std::nullopt;
    }
    std::array<char, 512> buffer;
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(buffer.data(), buffer.size(), format, first);
    va_end(first);
    if (length < 0) {
        return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    std::string line(static_cast<std::size_t>(length), '\0');
    va_list second;
    va_copy(second, args);
    std::vsnprintf(line.data(), line.size() + 1, format, second);
    va_end(second);
    return line;
}

std::string_view trim_end(std::string_view text) {
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// The names of the two packages of a conflict.
std::pair<std::string, std::string> conflict_names(const alpm_conflict_t* conflict) {
    return {text_of(alpm_pkg_get_name(conflict->package1)),
            text_of(alpm_pkg_get_name(conflict->package2))};
}

void send_download(CallbackContext& context, const std::string& filename, std::int64_t status,
                   std::int64_t total) {
    log::info(kTarget, "{}: {}/{}", filename, status, total);
    if (!context.senders.download.send({filename, status, total})) {
        log::error(kTarget, "Failed to send download progress: channel closed");
    }
}

}  // namespace

std::unique_ptr<CallbackContext> make_callback_context(ProgressSenders senders) {
    return std::make_unique<CallbackContext>(
        CallbackContext{.senders = std::move(senders), .corrupted = false, .owner = ::getpid()});
}

std::string_view level_name(int level) {
    switch (log_level(level)) {
        case log::Level::error:
            return "ERROR";
        case log::Level::warn:
            return "WARN";
        case log::Level::debug:
            return "DEBUG";
        default:
            return "INFO";
    }
}

void log_callback(void* context, alpm_loglevel_t level, const char* format, va_list args) {
    if (!in_owner(context)) {
        return;
    }
    auto line = format_line(format, args);
    if (!line) {
        return;
    }
    std::string text = is_valid_utf8(*line) ? std::move(*line) : to_valid_utf8(*line);
    const int number = static_cast<int>(level);
    log::at(log_level(number), kTarget, "{}", trim_end(text));
    if (!context_of(context).senders.log.send({std::move(text), std::string(level_name(number))})) {
        log::error(kTarget, "Failed to send log progress: channel closed");
    }
}

void progress_callback(void* context, alpm_progress_t, const char* package, int percent,
                       std::size_t howmany, std::size_t current) {
    if (!in_owner(context)) {
        return;
    }
    const std::string name = text_of(package);
    log::info(kTarget, "{} {}% ({}/{})", name, percent, current, howmany);
    if (!context_of(context).senders.update.send({name, percent,
                                                  static_cast<std::uint64_t>(howmany),
                                                  static_cast<std::uint64_t>(current)})) {
        log::error(kTarget, "Failed to send update progress: channel closed");
    }
}

void question_callback(void* context, alpm_question_t* question) {
    if (!in_owner(context)) {
        return;
    }
    switch (question->type) {
        case ALPM_QUESTION_INSTALL_IGNOREPKG:
            question->install_ignorepkg.install = 1;
            break;
        case ALPM_QUESTION_REPLACE_PKG:
            question->replace.replace = 1;
            log::info(kTarget, "Replacing package {} with {}",
                      text_of(alpm_pkg_get_name(question->replace.oldpkg)),
                      text_of(alpm_pkg_get_name(question->replace.newpkg)));
            break;
        case ALPM_QUESTION_CONFLICT_PKG: {
            question->conflict.remove = 1;
            const auto [first, second] = conflict_names(question->conflict.conflict);
            log::error(kTarget, "Cancel due to conflict between {} and {}", first, second);
            break;
        }
        case ALPM_QUESTION_CORRUPTED_PKG:
            question->corrupted.remove = 1;
            log::error(kTarget, "Corrupted file {}", text_of(question->corrupted.filepath));
            context_of(context).corrupted = true;
            break;
        case ALPM_QUESTION_REMOVE_PKGS:
            question->remove_pkgs.skip = 0;
            break;
        case ALPM_QUESTION_SELECT_PROVIDER:
            question->select_provider.use_index = 0;
            break;
        case ALPM_QUESTION_IMPORT_KEY:
            question->import_key.import = 1;
            break;
    }
}

void download_callback(void* context, const char* filename, alpm_download_event_type_t event,
                       void* data) {
    if (!in_owner(context)) {
        return;
    }
    auto& ctx = context_of(context);
    const std::string name = text_of(filename);
    switch (event) {
        case ALPM_DOWNLOAD_PROGRESS: {
            const auto* progress = static_cast<const alpm_download_event_progress_t*>(data);
            send_download(ctx, name, progress->downloaded, progress->total);
            break;
        }
        case ALPM_DOWNLOAD_COMPLETED: {
            const auto* completed = static_cast<const alpm_download_event_completed_t*>(data);
            if (completed->result >= 0) {
                send_download(ctx, name, completed->total, completed->total);
            }
            break;
        }
        case ALPM_DOWNLOAD_INIT:
        case ALPM_DOWNLOAD_RETRY:
            break;
    }
}

void attach_callbacks(alpm_handle_t* handle, CallbackContext* context) {
    alpm_option_set_logcb(handle, &log_callback, context);
    alpm_option_set_progresscb(handle, &progress_callback, context);
    alpm_option_set_questioncb(handle, &question_callback, context);
    alpm_option_set_dlcb(handle, &download_callback, context);
}

}  // namespace orvik::alpm
