/*
 * Passes each formatted log line to standard error through an spdlog sink, except lines whose
 * message contains the channel-closed text, which only raise a process-wide atomic counter.
 * init_logging installs this sink through log::init with the ORVIK_LOG filter, and
 * refused_records() reads the counter.
 */
#include "log_sink.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "log/log.hpp"

namespace orvik::bench {
namespace {

constexpr std::string_view kRefusedLine = "progress: channel closed";

std::atomic<std::size_t> refused{0};

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find(kRefusedLine) != std::string_view::npos) {
            // Relaxed order is enough because the counter is a lone tally, with no other data
            // published alongside it.
            refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

}  // namespace

void init_logging() {
    const char* filter = std::getenv("ORVIK_LOG");
    log::init(filter != nullptr ? log::Filter::parse(filter) : log::Filter(),
              std::make_shared<CountingSink>());
}

std::size_t refused_records() {
    return refused.load(std::memory_order_relaxed);
}

}  // namespace orvik::bench
