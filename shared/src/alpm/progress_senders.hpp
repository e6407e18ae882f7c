#pragma once

#include "core/pacman_records.hpp"
#include "runtime/channel.hpp"

namespace orvik::alpm {

// The sending ends of one daemon call's log, update and download channels. Copies share them;
// the channels close when the last copy is gone.
struct ProgressSenders {
    Sender<LogMessage> log;
    Sender<UpdateProgress> update;
    Sender<DownloadProgress> download;
};

}  // namespace orvik::alpm
