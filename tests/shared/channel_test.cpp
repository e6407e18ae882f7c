#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace orvik {
namespace {

TEST(Channel, StaysBoundedKeepsOrderAndNeverBlocksTheSender) {
    auto wakeup = std::make_shared<Wakeup>();
    auto [sender, receiver] = make_channel<int>(16, wakeup);
    // A burst far larger than the channel: every send returns at once.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(sender.send(i));
    }
    EXPECT_EQ(receiver.held(), 16u);
    std::vector<int> received;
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
    auto copy = sender;
    ASSERT_TRUE(copy.send(1));
    sender = Sender<int>{};
    EXPECT_FALSE(receiver.closed());
    copy = Sender<int>{};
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
    EXPECT_FALSE(sender.send(6));
}

TEST(Channel, ManySendersFromManyThreadsLoseNothing) {
    auto [sender, receiver] = make_channel<int>(16, std::make_shared<Wakeup>());
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([s = sender, t]() mutable {
                for (int i = 0; i < 1000; ++i) {
                    s.send(t * 1000 + i);
                }
            });
        }
    }
    sender = Sender<int>{};
    std::vector<int> last(4, -1);
    std::size_t count = 0;
    while (auto value = receiver.try_receive()) {
        const int t = *value / 1000;
        EXPECT_GT(*value, last[t]);  // each sender's records keep their order
        last[t] = *value;
        ++count;
    }
    EXPECT_EQ(count, 4000u);
    EXPECT_TRUE(receiver.closed());
}

}  // namespace
}  // namespace orvik
