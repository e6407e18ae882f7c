#pragma once

// The callbacks that every libalpm handle of the daemon gets. They run inside libalpm on the
// package operation's thread and never wait: each copies what it needs, writes its log line and
// hands one record to its channel (which never blocks, see runtime/channel.hpp).

#include <alpm.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "alpm/progress_senders.hpp"

namespace orvik::alpm {

// What the callbacks of one handle share: the call's senders and the handle's `corrupted` flag.
struct CallbackContext {
    ProgressSenders senders;
    bool corrupted = false;
};

// "ERROR", "WARN", "INFO" or "DEBUG" for a libalpm level number; unknown numbers are INFO.
std::string_view level_name(int level);

void log_callback(void* context, alpm_loglevel_t level, const char* format, va_list args);
void progress_callback(void* context, alpm_progress_t kind, const char* package, int percent,
                       std::size_t howmany, std::size_t current);
void question_callback(void* context, alpm_question_t* question);
void download_callback(void* context, const char* filename, alpm_download_event_type_t event,
                       void* data);

// Registers the four callbacks on `handle` with `context`.
void attach_callbacks(alpm_handle_t* handle, CallbackContext* context);

}  // namespace orvik::alpm
