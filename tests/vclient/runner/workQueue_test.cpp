#include "vclient/runner/workQueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vclient {
namespace {

TEST(WorkQueueTest, GivesItemsInTheOrderTheyWerePut) {
  WorkQueue<int> queue(3);
  ASSERT_TRUE(queue.put(1));
  ASSERT_TRUE(queue.put(2));
  ASSERT_TRUE(queue.put(3));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.get(), 1);
  EXPECT_EQ(queue.try_get(), 2);
  EXPECT_EQ(queue.get(), 3);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(WorkQueueTest, TryGetOnAnEmptyQueueAnswersAtOnce) {
  WorkQueue<int> queue(1);
  EXPECT_EQ(queue.try_get(), std::nullopt);
}

TEST(WorkQueueTest, RefusesACapacityOfZero) { EXPECT_THROW(WorkQueue<int>(0), ValueError); }

TEST(WorkQueueTest, MoreAcknowledgementsThanItemsIsAnError) {
  WorkQueue<int> queue(2);
  ASSERT_TRUE(queue.put(7));
  (void)queue.get();
  queue.task_done();
  EXPECT_THROW(queue.task_done(), ValueError);
}

TEST(WorkQueueTest, JoinAnswersAtOnceWhenEveryItemWasAcknowledged) {
  WorkQueue<int> queue(2);
  EXPECT_TRUE(queue.join());
  ASSERT_TRUE(queue.put(1));
  (void)queue.get();
  queue.task_done();
  EXPECT_TRUE(queue.join());
}

TEST(WorkQueueTest, ClosingDropsTheItemsAndRefusesNewOnes) {
  WorkQueue<int> queue(4);
  ASSERT_TRUE(queue.put(1));
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.put(2));
  EXPECT_EQ(queue.get(), std::nullopt);
  EXPECT_EQ(queue.try_get(), std::nullopt);
  EXPECT_FALSE(queue.join());
  EXPECT_NO_THROW(queue.task_done());
}

// 8 producers and 8 consumers over a queue of 4: every item arrives exactly once, the
// queue never holds more than its capacity, and join returns only after the last
// acknowledgement.
TEST(WorkQueueTest, EightProducersAndEightConsumersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerProducer = 2000;
  WorkQueue<int> queue(4);
  std::atomic<int> acknowledged = 0;
  std::atomic<std::size_t> largest = 0;
  std::vector<std::vector<int>> received(kThreads);

  std::vector<std::thread> consumers;
  for (int c = 0; c < kThreads; ++c) {
    consumers.emplace_back([&, c] {
      while (std::optional<int> item = queue.get()) {
        received[c].push_back(*item);
        std::size_t seen = queue.size();
        std::size_t prev = largest.load();
        while (seen > prev && !largest.compare_exchange_weak(prev, seen)) {
        }
        ++acknowledged;
        queue.task_done();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.put(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(queue.join());
  EXPECT_EQ(acknowledged.load(), kThreads * kPerProducer);
  queue.close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& part : received) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerProducer));
  for (int i = 0; i < kThreads * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  EXPECT_LE(largest.load(), queue.capacity());
}

// Consumers waiting on an empty queue, producers waiting on a full one and a thread in
// join all wake when the queue is closed, and end.
TEST(WorkQueueTest, ClosingWakesEveryWaiter) {
  constexpr int kThreads = 8;
  WorkQueue<int> empty(1);
  WorkQueue<int> full(1);
  ASSERT_TRUE(full.put(0));
  std::barrier ready(3 * kThreads + 1);
  std::atomic<int> got_nothing = 0, refused = 0, join_failed = 0;

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      if (!empty.get()) ++got_nothing;
    });
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      if (!full.put(i + 1)) ++refused;
    });
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      if (!full.join()) ++join_failed;
    });
  }
  ready.arrive_and_wait();
  empty.close();
  full.close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(got_nothing.load(), kThreads);
  EXPECT_EQ(refused.load(), kThreads);
  EXPECT_EQ(join_failed.load(), kThreads);
}

// A consumer waiting with a stop token gets the item put while it waits, and wakes with
// nothing when the stop is requested; a stop already requested answers at once, even
// with items waiting.
TEST(WorkQueueTest, GetWithAStopTokenEndsOnTheStopRequest) {
  WorkQueue<int> queue(4);
  std::stop_source source;
  std::barrier ready(2);
  std::optional<int> first, second;
  std::thread consumer([&] {
    ready.arrive_and_wait();
    first = queue.get(source.get_token());
    ready.arrive_and_wait();
    second = queue.get(source.get_token());
  });
  ready.arrive_and_wait();
  ASSERT_TRUE(queue.put(7));
  ready.arrive_and_wait();
  source.request_stop();
  consumer.join();
  EXPECT_EQ(first, 7);
  EXPECT_FALSE(second);

  ASSERT_TRUE(queue.put(8));
  EXPECT_FALSE(queue.get(source.get_token()));
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace vclient
