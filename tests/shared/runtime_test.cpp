#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/async_semaphore.hpp"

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
        {
            auto release = std::move(first);
        }
        auto wait_for_all = [&record] { record.done.wait(); };
        co_await runtime.blocking(std::move(wait_for_all));
    }());
    EXPECT_EQ(record.max_holders, 1);
    EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<void> take_turn(AsyncSemaphore& semaphore, LockRecord& record, int id) {
    auto turn = co_await semaphore.acquire(std::chrono::steady_clock::time_point::max());
    if (!turn) {
        co_return;
    }
    record.max_holders = std::max(record.max_holders, ++record.holders);
    record.order.push_back(id);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --record.holders;
    record.done.count_down();
}

TEST(AsyncSemaphore, LetsItsCountThroughAtATimeInArrivalOrder) {
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    AsyncSemaphore semaphore(2);
    LockRecord record;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto first = co_await semaphore.acquire(std::chrono::steady_clock::time_point::max());
        for (int i = 0; i < 5; ++i) {
            runtime.spawn(take_turn(semaphore, record, i));
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        {
            auto release = std::move(first);
        }
        auto wait_for_all = [&record] { record.done.wait(); };
        co_await runtime.blocking(std::move(wait_for_all));
    }());
    // One turn was held while they arrived: one of them ran at a time, then two.
    EXPECT_EQ(record.max_holders, 2);
    EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<void> wait_for_turn(AsyncSemaphore& semaphore, std::promise<bool>& got) {
    bool had = false;
    {
        const auto turn = co_await semaphore.acquire(std::chrono::steady_clock::time_point::max());
        had = turn.has_value();
    }  // given back before the test hears of it
    got.set_value(had);
}

TEST(AsyncSemaphore, AWaiterGivesUpAtItsDeadlineWithoutTakingATurn) {
    using namespace std::chrono_literals;
    Runtime runtime({.workers = 2, .blocking_threads = 1});
    AsyncSemaphore semaphore(1);
    std::promise<bool> later;
    auto later_got = later.get_future();
    std::vector<std::string> events;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto held = co_await semaphore.acquire(std::chrono::steady_clock::time_point::max());
        const auto expired = co_await semaphore.acquire(std::chrono::steady_clock::now() + 20ms);
        events.push_back(expired ? "turn" : "gave up");
        // The turn given back goes to the next waiter, not to the one that gave up.
        runtime.spawn(wait_for_turn(semaphore, later));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        {
            auto release = std::move(held);
        }
        auto wait_for_later = [&later_got] { return later_got.wait_for(30s); };
        if (co_await runtime.blocking(std::move(wait_for_later)) == std::future_status::ready) {
            events.push_back(later_got.get() ? "later turn" : "later gave up");
        }
        // Its turn is back by now: a waiter whose deadline has passed already still gets a free
        // turn at once.
        const auto free = co_await semaphore.acquire(std::chrono::steady_clock::now() - 1s);
        events.push_back(free ? "free turn" : "no free turn");
    }());
    EXPECT_EQ(events, (std::vector<std::string>{"gave up", "later turn", "free turn"}));
}

}  // namespace
}  // namespace orvik
