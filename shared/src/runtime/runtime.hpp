#pragma once

// The asynchronous run time of both programs: a pool of worker threads (one per processor unless
// asked otherwise) that runs coroutines, I/O and timers, and a second pool for work that blocks
// (file system), whose threads start as work arrives.
// Destroying the run time stops the workers, abandons pending coroutines and waits for blocking
// work, which sees `stop_token()` and gives up early.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/blocking_pool.hpp"

namespace orvik {

class Runtime {
public:
    struct Options {
        // Worker threads; 0 means one per available processor.
        std::size_t workers = 0;
        // The most threads of the pool for blocking work; they start as work arrives.
        std::size_t blocking_threads = 64;
    };

    // Throws std::system_error when the threads cannot be started.
    Runtime();
    explicit Runtime(Options options);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_.get_token(); }
    // Worker threads, and the threads the pool for blocking work has started so far.
    [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }
    [[nodiscard]] std::size_t blocking_thread_count() const {
        return blocking_pool_.thread_count();
    }

    // Starts `task` on the workers and leaves it running; an escaping exception is logged.
    void spawn(asio::awaitable<void> task);

    // Runs `task` on the workers and blocks the calling thread until it has finished.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Runs `fn` on the pool for blocking work; the awaiting coroutine goes on on a worker.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> blocking(F fn);

private:
    void stop_and_join() noexcept;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_pool_;
    std::stop_source stop_;
    std::vector<std::thread> workers_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto& pool = blocking_pool_;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            [&pool, &fn](auto handler) {
                pool.post([fn = std::move(fn), handler = std::move(handler)]() mutable {
                    std::exception_ptr failure;
                    try {
                        fn();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), failure]() mutable {
                        std::move(handler)(failure);
                    });
                });
            },
            asio::use_awaitable);
    } else {
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                    void(std::exception_ptr, std::optional<R>)>(
            [&pool, &fn](auto handler) {
                pool.post([fn = std::move(fn), handler = std::move(handler)]() mutable {
                    std::exception_ptr failure;
                    std::optional<R> value;
                    try {
                        value.emplace(fn());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), failure,
                                    value = std::move(value)]() mutable {
                        std::move(handler)(failure, std::move(value));
                    });
                });
            },
            asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace orvik
