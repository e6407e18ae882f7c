/*
 * Tests the bounded channel that make_channel builds: a Sender and a Receiver sharing a capacity
 * and a Wakeup. A send never blocks. Records beyond the capacity wait outside, and each receive
 * lets them in in order, so held() never exceeds the capacity. The receiver reports closed once
 * every sender copy is gone and nothing is left. release() on the receiver makes later sends fail
 * and returns the count of records still waiting for room. A Wakeup either rings on every send or,
 * built with Ring::when_armed, only once after arm().
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "runtime/runtime.hpp"

namespace orvik {
namespace {

TEST(Channel, StaysBoundedKeepsOrderAndNeverBlocksTheSender) {
    auto wakeup = std::make_shared<Wakeup>();
    // Capacity 16; the wakeup is kept so the channel can ring it on each send.
    auto [sender, receiver] = make_channel<int>(16, wakeup);
    // A burst far larger than the channel: every send returns at once.
    for (int i = 0; i < 100; ++i) {
        // send returns true for as long as the receiver exists, even when the record cannot yet
        // fit.
        ASSERT_TRUE(sender.send(i));
    }
    // held() counts only what is inside the channel: 16 of the 100, with the other 84 waiting.
    EXPECT_EQ(receiver.held(), 16u);
    std::vector<int> received;
    // Each receive frees a slot, and the oldest waiting record moves in, so all 100 come out in
    // send order.
    while (auto value = receiver.try_receive()) {
        received.push_back(*value);
        EXPECT_LE(receiver.held(), 16u);
    }
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(received, expected);
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndNothingIsLeft) {
    auto [sender, receiver] = make_channel<int>(16, std::make_shared<Wakeup>());
    // A copy is another sender; the channel stays open until every copy is gone.
    auto copy = sender;
    ASSERT_TRUE(copy.send(1));
    sender = Sender<int>{};
    // One copy remains, so the channel is not closed.
    EXPECT_FALSE(receiver.closed());
    copy = Sender<int>{};
    // No sender remains, yet the channel stays open while a record is still held.
    EXPECT_FALSE(receiver.closed());  // one record left
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_TRUE(receiver.closed());
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndWaitingRecordsAreCounted) {
    auto [sender, receiver] = make_channel<int>(2, std::make_shared<Wakeup>());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sender.send(i));
    }
    EXPECT_EQ(receiver.release(), 3u);  // two were in the channel, three waited for room
    // After release() every send fails.
    EXPECT_FALSE(sender.send(6));
}

TEST(Channel, ManySendersFromManyThreadsLoseNothing) {
    auto [sender, receiver] = make_channel<int>(16, std::make_shared<Wakeup>());
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread captures its own copy of the sender; the jthreads join when the block
            // ends, so all 4000 sends are done before any receiving starts.
            threads.emplace_back([s = sender, t]() mutable {
                for (int i = 0; i < 1000; ++i) {
                    s.send(t * 1000 + i);
                }
            });
        }
    }
    // Drops the last sender, so the receiver can report closed once it has been drained.
    sender = Sender<int>{};
    std::vector<int> last(4, -1);
    std::size_t count = 0;
    while (auto value = receiver.try_receive()) {
        // Recovers the sending thread, since thread t sends t*1000+i with i below 1000; for
        // example, 2417 came from thread 2.
        const int t = *value / 1000;
        EXPECT_GT(*value, last[t]);  // each sender's records keep their order
        last[t] = *value;
        ++count;
    }
    // 4 threads times 1000 records each, none lost.
    EXPECT_EQ(count, 4000u);
    EXPECT_TRUE(receiver.closed());
}

TEST(Channel, TakesWhatItHoldsInOrderAndLetsTheWaitingOnesIn) {
    auto [sender, receiver] = make_channel<int>(4, std::make_shared<Wakeup>());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sender.send(i));
    }
    std::vector<int> taken;
    // Capacity 4, 10 sent: the first take_into empties the 4 held records, after which 4 waiting
    // ones move in, then 4 more, then the last 2, then nothing.
    const std::size_t counts[] = {4, 4, 2, 0};
    for (const std::size_t count : counts) {
        // take_into appends to `taken` and returns how many records it moved; held() then reports
        // min(4, what is still unsent to `taken`).
        EXPECT_EQ(receiver.take_into(taken), count);
        EXPECT_EQ(receiver.held(), std::min<std::size_t>(4, 10 - taken.size()));
    }
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(taken, expected);
}

TEST(Channel, RingsAPlainWakeupAtEverySend) {
    using namespace std::chrono_literals;
    // One worker is enough to run the waiting coroutine.
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    auto wakeup = std::make_shared<Wakeup>();
    auto [sender, receiver] = make_channel<int>(16, wakeup);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sender.send(i));
        // The wait starts only after the send and still finishes, so each send leaves a ring
        // behind for a later waiter.
        auto woken = asio::co_spawn(runtime.executor(), wakeup->wait(runtime.stop_token()),
                                    asio::use_future);
        EXPECT_EQ(woken.wait_for(30s), std::future_status::ready) << i;
    }
}

// What rings an armed wakeup: a send, or the last sender going; only the first of several does.
TEST(Channel, RingsAnArmedWakeupOnceAndWakesItsWaiter) {
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        bool release_instead_of_send;
    } cases[] = {{"a send", false}, {"the last sender going", true}};
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    for (const auto& c : cases) {
        // Built with Ring::when_armed, this wakeup rings only after arm(), and ringing disarms it.
        auto wakeup = std::make_shared<Wakeup>(Wakeup::Ring::when_armed);
        auto [sender, receiver] = make_channel<int>(16, wakeup);
        // A second channel shares the same wakeup; it is used below to send after the ring.
        auto other = make_channel<int>(16, wakeup);
        wakeup->arm();
        if (c.release_instead_of_send) {
            // Dropping the only sender counts as the last sender going.
            sender = Sender<int>{};
        } else {
            ASSERT_TRUE(sender.send(1)) << c.what;
        }
        EXPECT_FALSE(wakeup->armed()) << c.what;
        // The waiter sleeps only after the notification: it must find it kept.
        auto woken = asio::co_spawn(runtime.executor(), wakeup->wait(runtime.stop_token()),
                                    asio::use_future);
        EXPECT_EQ(woken.wait_for(30s), std::future_status::ready) << c.what;
        // Unarmed now: a later send leaves the wakeup alone.
        ASSERT_TRUE(other.first.send(2)) << c.what;
        EXPECT_FALSE(wakeup->armed()) << c.what;
    }
}

}  // namespace
}  // namespace orvik
