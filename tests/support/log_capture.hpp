// Captures the program's log lines in memory for a test: the logger is set up with the given
// filter and a sink of ours; lines() returns the records written, without time stamps.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

    // Each record as "LEVEL target] message", with the level padded to five characters; a
    // message of several lines stays one record.
    [[nodiscard]] std::vector<std::string> lines() const { return sink_->records(); }

    // How many records are exactly `line`.
    [[nodiscard]] long count(const std::string& line) const {
        return std::ranges::count(lines(), line);
    }

    // Waits until a record starts with `prefix`; false when none did within `deadline`.
    [[nodiscard]] bool wait_for(const std::string& prefix,
                                std::chrono::milliseconds deadline) const {
        return sink_->wait_for(prefix, deadline);
    }

    // The first record that starts with `prefix`, or "".
    [[nodiscard]] std::string find(const std::string& prefix) const {
        for (auto& line : lines()) {
            if (line.starts_with(prefix)) {
                return line;
            }
        }
        return {};
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> records() {
            std::lock_guard lock(mutex_);
            return records_;
        }

        bool wait_for(const std::string& prefix, std::chrono::milliseconds deadline) {
            std::unique_lock lock(mutex_);
            return added_.wait_for(lock, deadline, [&] {
                return std::ranges::any_of(
                    records_, [&](const std::string& line) { return line.starts_with(prefix); });
            });
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::string record(formatted.data(), formatted.size());
            // "[<time stamp> LEVEL target] message": drop "[" and the time stamp.
            record.erase(0, record.find(' ') + 1);
            while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
                record.pop_back();
            }
            records_.push_back(std::move(record));
            added_.notify_all();
        }
        void flush_() override {}

    private:
        std::vector<std::string> records_;
        // Notified under base_sink's mutex, which guards `records_`.
        std::condition_variable_any added_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace orvik::testing
