// Captures the program's log lines in memory for a test: the logger is set up with the given
// filter and a sink of ours; lines() returns what was written, without time stamps.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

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
    explicit LogCapture(std::string_view filter = "") : sink_(std::make_shared<Sink>()) {
        orvik::log::init(orvik::log::Filter::parse(filter), sink_);
    }

    // The sink stays alive as long as the logger holds it, so a thread that still logs after the
    // capture is gone writes into it rather than into freed memory.
    ~LogCapture() = default;

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line as "LEVEL target] message", with the level padded to five characters.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(sink_->text());
        for (std::string line; std::getline(in, line);) {
            // "[<time stamp> LEVEL target] message": drop "[" and the time stamp.
            const auto space = line.find(' ');
            result.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return result;
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return stream_.str();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            stream_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        }
        void flush_() override {}

    private:
        std::ostringstream stream_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace orvik::testing
