#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <vector>

#include "runtime/async_mutex.hpp"

namespace orvik {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndHandsBackItsValue) {
    Runtime runtime({.workers = 1, .blocking_threads = 2});
    const auto result = runtime.block_on([&]() -> asio::awaitable<std::pair<bool, int>> {
        const auto worker = std::this_thread::get_id();
        const auto where = co_await runtime.blocking(&std::this_thread::get_id);
        const int value = co_await runtime.blocking([] { return 42; });
        co_return std::pair{where != worker, value};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, 42);
}

TEST(Runtime, BlockingWorkPassesItsExceptionOn) {
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    EXPECT_THROW(runtime.block_on([&]() -> asio::awaitable<void> {
        co_await runtime.blocking([] { throw std::runtime_error("boom"); });
    }()),
                 std::runtime_error);
}

TEST(Runtime, ShutdownStopsBlockingWorkThatWatchesTheStopToken) {
    std::promise<void> started;
    {
        Runtime runtime({.workers = 1, .blocking_threads = 1});
        auto wait_for_shutdown = [](Runtime& rt, std::promise<void>& up) -> asio::awaitable<void> {
            auto wait_for_stop = [&up, stop = rt.stop_token()] {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                up.set_value();
                cv.wait(lock, stop, [] { return false; });
            };
            co_await rt.blocking(std::move(wait_for_stop));
        };
        runtime.spawn(wait_for_shutdown(runtime, started));
        started.get_future().wait();
    }  // would hang here if the pool ignored the shutdown
    SUCCEED();
}

struct LockRecord {
    std::vector<int> order;
    int holders = 0;
    int max_holders = 0;
    std::latch done{5};
};

asio::awaitable<void> hold_briefly(AsyncMutex& mutex, LockRecord& record, int id) {
    auto guard = co_await mutex.lock();
    record.max_holders = std::max(record.max_holders, ++record.holders);
    record.order.push_back(id);
    // Give the others a chance to barge in while the lock is held.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --record.holders;
    record.done.count_down();
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrderOneHolderAtATime) {
    // One worker makes the interleaving repeatable: tasks run in the order they were posted.
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    AsyncMutex mutex;
    LockRecord record;

    runtime.block_on([&]() -> asio::awaitable<void> {
        auto first = co_await mutex.lock();
        for (int i = 0; i < 5; ++i) {
            runtime.spawn(hold_briefly(mutex, record, i));
        }
        // Let all five reach the mutex, then let go of it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        { auto release = std::move(first); }
        auto wait_for_all = [&record] { record.done.wait(); };
        co_await runtime.blocking(std::move(wait_for_all));
    }());
    EXPECT_EQ(record.max_holders, 1);
    EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace orvik
