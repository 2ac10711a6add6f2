#include "client/sync/diff/diff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/sync/queue/queue_hooks.h"

namespace vesk::client {
namespace {

// Items for a drive that is not mounted: each runs and finds nothing.
DiffQueueItem ItemFor(uint32_t inode) {
  DiffQueueItem item;
  item.drive = 24;
  item.kind = inode % 2 == 0 ? DiffQueueItem::kDeleteOne : DiffQueueItem::kDeleteAllOfMaster;
  item.inode = inode;
  return item;
}

// Stop while producers still push: the thread ends after the item it runs,
// everything left is dropped, and pushes after the stop stay unrun until a
// new start.
TEST(DiffQueueTest, StopWithItemsQueued) {
  DiffQueue queue;
  for (uint32_t i = 0; i < 500; ++i) queue.Push(ItemFor(i));
  EXPECT_EQ(queue.Pending(), 500u);
  ASSERT_TRUE(queue.Start());
  std::atomic<bool> go{true};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&] {
      for (uint32_t i = 0; go.load() && i < 20000; ++i) queue.Push(ItemFor(i));
    });
  }
  queue.Stop();
  go = false;
  for (std::thread& p : producers) p.join();
  queue.Stop();
  EXPECT_EQ(queue.Pending(), 0u);

  // Started again, it drains what came meanwhile.
  for (uint32_t i = 0; i < 50; ++i) queue.Push(ItemFor(i));
  ASSERT_TRUE(queue.Start());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queue.Pending() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_EQ(queue.Pending(), 0u);
  queue.Stop();
}

}  // namespace
}  // namespace vesk::client
