// Several threads on one container: inode creation under the shared lock
// races only through the bitmaps and counters, which stay exact; chain
// changes under the exclusive lock interleave with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "core/records.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;
using testing::Value;

constexpr uint32_t kSlot = 5;

TEST(CoreConcurrencyTest, EightThreadsCreateInodesAtOnce) {
  TempFolder folder;
  Cipher cipher;
  FsParams params = SmallParams(kSlot, folder.path(), 256);
  params.inode_count = 4096;
  params.dir_block_count = 1024;
  ASSERT_EQ(VeskFormat(&params), kVeskOk);
  ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
  params = SmallParams(kSlot, folder.path(), 256);
  Guid group = TestGroup();
  ASSERT_EQ(veskInitializeFileSystem(&params, cipher.get(), &group), kVeskOk);

  constexpr int kCreators = 6;
  constexpr int kPerThread = 300;
  std::vector<std::vector<uint32_t>> made(kCreators);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool directory = i % 8 == 0;
        uint32_t n = veskCreateInode(kSlot, 0, directory ? 1 : 0);
        if (n == 0xFFFFFFFF) {
          ++failures;
          continue;
        }
        made[t].push_back(n);
        // Complete the inode as the client does; the shared hold orders the
        // store against deletes, which read states under the exclusive lock.
        InodeRecord* r = nullptr;
        veskLockFileSystemShare(kSlot, 0);
        if (veskLoadInode(kSlot, 0, n, &r) != kVeskOk) {
          ++failures;
        } else {
          if (r->inode_number != n) {
            ++failures;
          } else {
            r->state = kInodeInUse;
          }
          if (veskUnloadInode(kSlot, 0, n) != kVeskOk) ++failures;
        }
        veskUnlockFileSystemShare(kSlot, 0);
      }
    });
  }
  // Two more threads grow and shrink files of their own meanwhile.
  uint32_t growers[2] = {};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      uint32_t n = veskCreateInode(kSlot, 0, 0);
      growers[t] = n;
      for (int i = 0; i < 50; ++i) {
        if (veskExpandInode(kSlot, 0, n, 1 + i % 7, 1) != kVeskOk) ++failures;
        if (veskTruncateInode(kSlot, 0, n, 100) != kVeskOk) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (uint32_t n : growers) EXPECT_EQ(veskDeleteInode(kSlot, 0, n), kVeskOk);

  std::set<uint32_t> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kCreators} * kPerThread);  // no number twice
  SuperBlock* sb = nullptr;
  ASSERT_EQ(veskLoadSuper(kSlot, 0, &sb), kVeskOk);
  EXPECT_EQ(Value(sb->free_inodes), 4096u - 3 - all.size());
  EXPECT_EQ(Value(sb->highest_inode), *all.rbegin());
  EXPECT_EQ(Value(sb->free_file_blocks), 256u);
  EXPECT_EQ(Value(sb->free_dir_entries), 1024u - 2 - kCreators * ((kPerThread + 7) / 8));
  EXPECT_EQ(veskUninitializeFileSystem(kSlot, 0, 0, cipher.get()), 2u);
}

// The client's request handlers write an item's state byte under the
// item's spin lock only, while the driver's loads and closes of the same
// item go on: every read of the byte beside them is atomic, as their write
// is (under TSan a plain read is a reported race).
TEST(CoreConcurrencyTest, LoadsAndClosesWhileAHandlerWritesTheState) {
  TempFolder folder;
  Cipher cipher;
  FsParams params = SmallParams(kSlot, folder.path(), 64);
  ASSERT_EQ(VeskFormat(&params), kVeskOk);
  ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
  params = SmallParams(kSlot, folder.path(), 64);
  Guid group = TestGroup();
  ASSERT_EQ(veskInitializeFileSystem(&params, cipher.get(), &group), kVeskOk);
  const uint32_t n = veskCreateInode(kSlot, 0, 0);
  InodeRecord* r = nullptr;
  ASSERT_EQ(veskLoadInode(kSlot, 0, n, &r), kVeskOk);
  StoreInodeState(r, kInodeInUse);

  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::thread handler([&] {
    for (int i = 0; i < kRounds; ++i) StoreInodeState(r, i % 2 == 0 ? kInodeCreated : kInodeInUse);
  });
  std::thread driver([&] {
    for (int i = 0; i < kRounds; ++i) {
      InodeRecord* loaded = nullptr;
      if (veskLoadInode(kSlot, 0, n, &loaded) != kVeskOk || loaded != r) ++failures;
      if (veskUnloadInode(kSlot, 0, n) != kVeskOk) ++failures;
    }
  });
  handler.join();
  driver.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, n), kVeskOk);
  EXPECT_EQ(Value(r->load_count), 0);
  EXPECT_EQ(veskUninitializeFileSystem(kSlot, 0, 0, cipher.get()), 2u);
}

TEST(CoreConcurrencyTest, SpinLockWordSerialisesThreads) {
  uint32_t word = 0;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(veskAcquireSpinLock(&word, 1, "SpinLockWordSerialisesThreads", __LINE__), 1);
        ++counter;
        veskReleaseSpinLock(&word, "SpinLockWordSerialisesThreads", __LINE__);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 200);
  EXPECT_EQ(word, 0u);
}

}  // namespace
}  // namespace vesk::core
