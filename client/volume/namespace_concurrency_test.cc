// Threads working on one tree at once. Runs under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/volume/mcb_lookup.h"
#include "client/volume/tree_test_support.h"

namespace vesk::client {
namespace {

using testing::TreeVolume;

// Two renames that move items in opposite directions between the same two
// directories take the parents' spin locks in one order, so both finish.
TEST(NamespaceConcurrencyTest, OppositeMovesDoNotDeadlock) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  Mcb* p = v.Create(v.root(), u"p", true);
  Mcb* q = v.Create(v.root(), u"q", true);
  Mcb* x = v.Create(p, u"x", false);
  Mcb* y = v.Create(q, u"y", false);
  ASSERT_TRUE(p && q && x && y);
  const uint32_t pi = p->inode_number;
  const uint32_t qi = q->inode_number;
  auto mover = [&](uint32_t item, uint32_t from, uint32_t to, std::u16string name) {
    int moved = 0;
    for (int i = 0; i < 60; ++i) {
      if (InternalRenameInode(v.drive(), 0, item, from, to, name) == kVeskOk) ++moved;
      std::swap(from, to);
    }
    return moved;
  };
  auto first = std::async(std::launch::async, mover, x->inode_number, pi, qi, u"x");
  auto second = std::async(std::launch::async, mover, y->inode_number, qi, pi, u"y");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), 60);
  EXPECT_EQ(second.get(), 60);
  EXPECT_EQ(x->parent, p);
  EXPECT_EQ(y->parent, q);
  const auto in_memory = v.Snapshot();
  v.Reload();
  EXPECT_EQ(v.Snapshot(), in_memory);
}

// A node found and held under the tree lock is never freed under its
// holder, whatever another thread removes meanwhile.
TEST(NamespaceConcurrencyTest, HeldNodesSurviveRemoval) {
  TreeVolume v;
  ASSERT_TRUE(v.ok());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::recursive_mutex* lock = TreeLock(v.drive(), 0);
      Mcb* node = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        node = FindChildMcbByName(v.drive(), 0, v.root(), u"item");
        if (node != nullptr) HoldMcb(v.drive(), 0, node);
      }
      if (node != nullptr) {
        // Touch the node outside the lock, as a request handler would.
        node->change_counter.fetch_add(1);
        node->state_flags.fetch_or(kMcbWriting);
        ReleaseMcb(v.drive(), 0, node);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    Mcb* item = v.Create(v.root(), u"item", false);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(InternalDeleteInode(v.drive(), 0, core::kRootInode, item->inode_number), kVeskOk);
    RemoveMcb(v.drive(), 0, item);
  }
  stop = true;
  reader.join();
  // Every detached node was freed by its last holder.
  std::lock_guard<std::recursive_mutex> guard(*TreeLock(v.drive(), 0));
  EXPECT_EQ(v.root()->first_child, nullptr);
}

}  // namespace
}  // namespace vesk::client
