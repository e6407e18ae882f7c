// Captures the program's log lines in memory for a test: the logger is set up with the given
// filter and a sink of ours; lines() returns what was written, without time stamps.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace orvik::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "") {
        orvik::log::init(orvik::log::Filter::parse(filter),
                         std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    }

    // Each line as "LEVEL target] message", with the level padded to five characters.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) {
            // "[<time stamp> LEVEL target] message": drop "[" and the time stamp.
            const auto space = line.find(' ');
            result.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return result;
    }

private:
    std::ostringstream stream_;
};

}  // namespace orvik::testing
