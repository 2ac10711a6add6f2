// Two readers of one file look its blocks up together while its chain grows
// and shrinks past them and other files' chains change: lookups write
// nothing shared, and every block is found where it lies.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/core_data_test_support.h"

namespace vesk::core {
namespace {

using testing::Bytes;

class BlockIndexConcurrencyTest : public testing::DataVolume {};

TEST_F(BlockIndexConcurrencyTest, TwoReadersOfOneFileWhileChainsChange) {
  constexpr uint32_t kBlock = 4096;
  constexpr uint32_t kBlocks = 40;
  Open(1024, kBlock);
  const uint32_t shared = NewFile();
  const Bytes bytes = Pattern(kBlocks * kBlock, 7);
  ASSERT_EQ(Write(shared, 0, bytes), kVeskOk);
  const std::vector<uint32_t> chain = Chain(shared);
  ASSERT_EQ(chain.size(), kBlocks);
  InodeRecord* record = Record(shared);

  std::atomic<bool> failed{false};
  std::atomic<int> readers_done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t + 1);
      for (int i = 0; i < 2000 && !failed; ++i) {
        const uint32_t b = random() % kBlocks;
        // The client's range check runs under the shared hold, as here.
        if (veskLockFileSystemShare(kSlot, 0) != 1) {
          failed = true;
          break;
        }
        const uint32_t entry = veskFileNoToAdBlkNo(kSlot, 0, record, b);
        veskUnlockFileSystemShare(kSlot, 0);
        if (entry != chain[b]) failed = true;
        if (i % 8 == 0) {
          Bytes out(kBlock);
          uint32_t done = 0;
          if (veskReadInode(kSlot, 0, shared, b * kBlock, 0, kBlock, out.data(), &done, 1,
                            cipher_.get()) != kVeskOk ||
              done != kBlock ||
              !std::equal(out.begin(), out.end(), bytes.begin() + size_t{b} * kBlock)) {
            failed = true;
          }
        }
      }
      ++readers_done;
    });
  }
  // The shared file's tail grows and is cut back: the blocks read never move.
  threads.emplace_back([&] {
    std::mt19937 random(50);
    while (readers_done < 2 && !failed) {
      const int32_t grow = 1 + static_cast<int32_t>(random() % 30);
      if (veskExpandInode(kSlot, 0, shared, grow, 0) != kVeskOk ||
          veskTruncateInode(kSlot, 0, shared, grow) != kVeskOk) {
        failed = true;
      }
    }
  });
  // Other files are made, grown, looked up and deleted, reusing numbers.
  threads.emplace_back([&] {
    std::mt19937 random(60);
    while (readers_done < 2 && !failed) {
      const uint32_t n = veskCreateInode(kSlot, 0, 0);
      if (n == kNoInode) {
        failed = true;
        break;
      }
      const int32_t grow = 8 + static_cast<int32_t>(random() % 40);
      InodeRecord* r = nullptr;
      if (veskExpandInode(kSlot, 0, n, grow, 0) != kVeskOk ||
          veskLoadInode(kSlot, 0, n, &r) != kVeskOk) {
        failed = true;
        break;
      }
      if (veskLockFileSystemShare(kSlot, 0) == 1) {
        const uint32_t entry = veskFileNoToAdBlkNo(kSlot, 0, r, static_cast<uint32_t>(grow - 1));
        if (entry != r->last_address) failed = true;
        veskUnlockFileSystemShare(kSlot, 0);
      }
      if (veskUnloadInode(kSlot, 0, n) != kVeskOk ||
          veskTruncateInode(kSlot, 0, n, grow) != kVeskOk ||
          veskDeleteInode(kSlot, 0, n) != kVeskOk) {
        failed = true;
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(Chain(shared), chain);
}

}  // namespace
}  // namespace vesk::core
