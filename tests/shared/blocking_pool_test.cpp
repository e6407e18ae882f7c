/*
 * Exercises BlockingPool, which starts a thread only when posted work finds none idle, grows no
 * further than its bound and queues whatever does not fit; join runs the queue and then drops work
 * posted later. The last test checks that Runtime's blocking() uses such a pool and starts its
 * threads on demand. Promises, latches and a shared future hold the pieces of work still, so each
 * thread_count or idle_count check runs only once the pool has reached the state under test.
 * eventually() polls where no such signal exists.
 */
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvik {
namespace {

// Every wait is bounded by this, so a pool that hangs fails the test instead of stalling the run.
constexpr auto kDeadline = std::chrono::seconds(10);

// Waits until `condition` holds; false at the deadline.
template <class Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Polls with yield rather than sleeping: the conditions watched here turn true within
    // microseconds, and a sleep would slow every loop iteration that uses this.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(BlockingPool, StartsAThreadOnlyWhenWorkFindsNoneFree) {
    BlockingPool pool(4);
    EXPECT_EQ(pool.thread_count(), 0U);

    // Posts five pieces one after another, each after the previous has finished and its thread is
    // idle again, so at most one thread is ever needed.
    for (int i = 0; i < 5; ++i) {
        std::promise<void> ran;
        // `ran` is captured by reference; the wait on its future keeps it alive until the piece
        // has set it.
        pool.post([&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
        // Back to waiting before the next piece arrives: that one finds it free.
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
    }
    // All five pieces ran on the first thread started.
    EXPECT_EQ(pool.thread_count(), 1U);
}

TEST(BlockingPool, GrowsToItsBoundAndQueuesTheRest) {
    constexpr int kBound = 3;
    constexpr int kWork = 7;
    BlockingPool pool(kBound);
    // Each piece that holds a thread counts this down once, so it opens only when kBound pieces
    // run at the same time.
    std::latch bound_reached(kBound);
    std::promise<void> release;
    // A shared future lets all three blocked pieces wait on the one release.
    const std::shared_future<void> released = release.get_future().share();
    std::mutex order_mutex;
    std::vector<int> order;
    std::latch finished(kWork);
    std::atomic<int> running = 0;
    std::atomic<int> most_running = 0;

    for (int i = 0; i < kWork; ++i) {
        pool.post([&, i] {
            const int now = ++running;
            // Keeps the highest number of pieces seen running together, checked against the bound
            // below.
            most_running = std::max(most_running.load(), now);
            {
                const std::scoped_lock lock(order_mutex);
                order.push_back(i);
            }
            // Only the first kBound pieces block; the rest run straight through once a thread
            // takes them.
            if (i < kBound) {
                bound_reached.count_down();
                released.wait();
            }
            --running;
            finished.count_down();
        });
    }
    // The first pieces hold every thread the bound allows; the others wait for one.
    ASSERT_TRUE(eventually([&] { return bound_reached.try_wait(); }));
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kBound));
    {
        const std::scoped_lock lock(order_mutex);
        // While the first pieces hold every thread, no queued piece has started, so the order
        // holds exactly kBound entries.
        EXPECT_EQ(order.size(), static_cast<std::size_t>(kBound));
    }

    release.set_value();
    finished.wait();
    // Threads outlive the work: the count stays at the bound after the queue is empty.
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kBound));
    EXPECT_LE(most_running.load(), kBound);
    std::vector<int> queued(order.begin() + kBound, order.end());
    // The three threads take the queued pieces in any order, so the order is sorted before
    // comparing, which shows each queued piece ran exactly once.
    std::ranges::sort(queued);
    EXPECT_EQ(queued, (std::vector<int>{3, 4, 5, 6}));
}

TEST(BlockingPool, JoinRunsTheQueuedWorkThenDropsLaterWork) {
    BlockingPool pool(1);
    std::promise<void> release;
    std::promise<void> started;
    std::vector<int> done;  // written by the pool's one thread, read after join
    pool.post([&] {
        started.set_value();
        // Keeps the pool's single thread busy, so pieces 1 to 3 are queued behind this one.
        release.get_future().wait();
        done.push_back(0);
    });
    for (int i = 1; i <= 3; ++i) {
        pool.post([&done, i] { done.push_back(i); });
    }
    started.get_future().wait();
    // join blocks the calling thread, so the release has to come from another thread; join then
    // waits for this piece and for all of the queue.
    std::thread releaser([&release] { release.set_value(); });
    pool.join();
    releaser.join();
    // With one thread, the queued pieces run in the order they were posted.
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));

    // Posted after join: the piece never runs and no thread is started for it.
    pool.post([&done] { done.push_back(4); });
    pool.join();
    EXPECT_EQ(done.size(), 4U);
    EXPECT_EQ(pool.thread_count(), 0U);
}

TEST(BlockingPool, TheRunTimeStartsItsBlockingThreadsAsWorkArrives) {
    // The bound of 64 is only a ceiling; no blocking thread exists until blocking() is first
    // called.
    Runtime runtime({.workers = 2, .blocking_threads = 64});
    EXPECT_EQ(runtime.worker_count(), 2U);
    EXPECT_EQ(runtime.blocking_thread_count(), 0U);
    // block_on drives the coroutine to completion on the caller's thread; blocking() runs the
    // lambda on a blocking thread and resumes the coroutine with its result.
    const int value = runtime.block_on(
        [&]() -> asio::awaitable<int> { co_return co_await runtime.blocking([] { return 7; }); }());
    EXPECT_EQ(value, 7);
    // That one call started exactly one blocking thread.
    EXPECT_EQ(runtime.blocking_thread_count(), 1U);
}

}  // namespace
}  // namespace orvik
