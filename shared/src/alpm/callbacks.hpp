#pragma once

// The callbacks that every libalpm handle of the daemon gets. They run inside libalpm on the
// package operation's thread and never wait: each copies what it needs, writes its log line and
// hands one record to its channel (which never blocks, see runtime/channel.hpp).
//
// libalpm forks for ldconfig, install scriptlets and hooks, and in the child, before it runs the
// program, it still calls these callbacks (releasing its copy of the handle logs). A child of a
// multi-threaded process may only make async-signal-safe calls: a lock that another thread of the
// daemon held at the fork (a channel's, the logger's, the allocator's) stays locked for good
// there. So every callback first compares getpid() with the process that made the handle and
// returns at once in any other process, before it touches anything else.

#include <alpm.h>
#include <sys/types.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "alpm/progress_senders.hpp"

namespace orvik::alpm {

// What the callbacks of one handle share: the call's senders, the handle's `corrupted` flag and
// the process that made the handle (the only one in which the callbacks do anything).
struct CallbackContext {
    ProgressSenders senders;
    bool corrupted = false;
    pid_t owner = 0;
};

// The context for a handle made by this process.
std::unique_ptr<CallbackContext> make_callback_context(ProgressSenders senders);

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
