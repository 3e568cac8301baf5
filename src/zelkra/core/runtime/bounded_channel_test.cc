/*
 * Checks message order, waiting on a full queue and what each side sees once either end closes.
 * The cases with a second thread join it before reading its final result, so the assertions after
 * the join do not depend on timing.
 */
#include "zelkra/core/runtime/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zelkra::core {
namespace {

TEST(BoundedChannel, DeliversInOrderThenEndsAfterTheProducerCloses) {
  BoundedChannel<std::vector<int>> channel(1);
  std::vector<int> received;
  std::thread consumer([&] {
    while (auto batch = channel.receive()) {
      received.insert(received.end(), batch->begin(), batch->end());
    }
  });
  // With one slot, a new batch enters only after the consumer took the one before. Batch i carries
  // 2i and 2i + 1, so 200 batches arrive as 0 to 399.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(channel.send({2 * i, 2 * i + 1}));
  channel.close_send();
  consumer.join();
  ASSERT_EQ(received.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(received[i], i);
}

TEST(BoundedChannel, SendWaitsForAFreeSlot) {
  BoundedChannel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  std::atomic<bool> second_sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(channel.send(2));
    second_sent = true;
  });
  // If the producer has not started by now, the flag is still false, so a slow machine cannot fail
  // this check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_sent.load());  // the one slot is taken
  EXPECT_EQ(channel.receive(), 1);
  producer.join();
  EXPECT_TRUE(second_sent.load());
  EXPECT_EQ(channel.receive(), 2);
}

TEST(BoundedChannel, AConsumerThatStopsReleasesAWaitingProducer) {
  // Closed while the producer waits for a slot, and before any later send.
  BoundedChannel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = channel.send(2) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  channel.close_receive();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(channel.send(3));
  // Returns at once although close_send() was never called, because a closed receiving end also
  // ends the wait.
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(BoundedChannel, QueuedMessagesOutliveTheProducersClose) {
  BoundedChannel<int> channel(2);
  ASSERT_TRUE(channel.send(7));
  ASSERT_TRUE(channel.send(8));
  channel.close_send();
  EXPECT_EQ(channel.receive(), 7);
  EXPECT_EQ(channel.receive(), 8);
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace zelkra::core
