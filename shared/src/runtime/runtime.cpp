#include "runtime/runtime.hpp"

#include <sched.h>

#include <asio/detached.hpp>

#include "log/log.hpp"

namespace orvik {
namespace {

// The processors this process may run on (fewer than the machine has under an affinity mask).
std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_pool_(options.blocking_threads) {
    std::size_t count = options.workers;
    if (count == 0) {
        count = available_processors();
    }
    try {
        workers_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this] { io_.run(); });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
}

void Runtime::stop_and_join() noexcept {
    stop_.request_stop();
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    blocking_pool_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr failure) {
        if (!failure) {
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::error("liborvik::runtime", "A task ended with an exception: {}", e.what());
        } catch (...) {
            log::error("liborvik::runtime", "A task ended with an unknown exception");
        }
    });
}

}  // namespace orvik
