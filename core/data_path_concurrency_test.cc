// Readers under the shared lock and writers under the exclusive lock on one
// container: readers of a file being rewritten with the same bytes always
// see them, and writers of their own files never disturb each other.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/core_data_test_support.h"

namespace vesk::core {
namespace {

using testing::Bytes;

class DataPathConcurrencyTest : public testing::DataVolume {
 protected:
  // Three threads reading random ranges (up to `most` bytes) of `master`
  // until *done, each range checked against `bytes`; *failed once one read
  // went wrong.
  std::vector<std::thread> StartReaders(uint32_t master, const Bytes& bytes, uint32_t most,
                                        std::atomic<bool>* done, std::atomic<bool>* failed) {
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([=, this, &bytes] {
        std::mt19937 random(t);
        while (!*done && !*failed) {
          const uint32_t offset = random() % static_cast<uint32_t>(bytes.size());
          const uint32_t length = 1 + random() % most;
          Bytes out(length);
          uint32_t got = 0;
          if (veskReadInode(kSlot, 0, master, offset, 0, length, out.data(), &got, 1,
                            cipher_.get()) != kVeskOk) {
            *failed = true;
            break;
          }
          const size_t want = std::min<size_t>(length, bytes.size() - offset);
          if (got != want || !std::equal(out.begin(), out.begin() + want, bytes.begin() + offset)) {
            *failed = true;
          }
        }
      });
    }
    return readers;
  }
};

TEST_F(DataPathConcurrencyTest, ReadersAndWritersTogether) {
  constexpr uint32_t kBlock = 4096;
  Open(512, kBlock);
  const uint32_t shared = NewFile();
  const Bytes shared_bytes = Pattern(24 * kBlock + 100, 40);
  ASSERT_EQ(Write(shared, 0, shared_bytes), kVeskOk);

  constexpr int kWriters = 2;
  std::vector<uint32_t> own(kWriters);
  for (auto& n : own) n = NewFile();
  std::vector<Bytes> own_bytes(kWriters);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 400 && !failed; ++i) {
        const uint32_t offset = random() % shared_bytes.size();
        const uint32_t length = 1 + random() % (3 * kBlock);
        Bytes out(length);
        uint32_t done = 0;
        if (veskReadInode(kSlot, 0, shared, offset, 0, length, out.data(), &done, 1,
                          cipher_.get()) != kVeskOk) {
          failed = true;
          break;
        }
        const size_t want = std::min<size_t>(length, shared_bytes.size() - offset);
        if (done != want ||
            !std::equal(out.begin(), out.begin() + want, shared_bytes.begin() + offset)) {
          failed = true;
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(99);
    for (int i = 0; i < 100 && !failed; ++i) {
      const uint32_t offset = random() % shared_bytes.size();
      const uint32_t length =
          std::min<uint32_t>(1 + random() % (2 * kBlock), shared_bytes.size() - offset);
      uint32_t done = 0;
      if (veskWriteInode(kSlot, 0, shared, offset, 0, length, shared_bytes.data() + offset, &done,
                         1, cipher_.get(), 1) != kVeskOk) {
        failed = true;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(1000 + w);
      Bytes& model = own_bytes[w];
      for (int i = 0; i < 150 && !failed; ++i) {
        const uint32_t offset = random() % (20 * kBlock);
        const Bytes data = Pattern(1 + random() % (2 * kBlock), 500 + i);
        uint32_t done = 0;
        if (veskWriteInode(kSlot, 0, own[w], offset, 0, static_cast<uint32_t>(data.size()),
                           data.data(), &done, 1, cipher_.get(), 1) != kVeskOk) {
          failed = true;
          break;
        }
        if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
        std::copy(data.begin(), data.end(), model.begin() + offset);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadAll(shared), shared_bytes);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(ReadAll(own[w]), own_bytes[w]);
}

// The uploader marks a diff block as sent while readers of the master read
// through to the diff inode: the flag change goes through the diff
// container's writer lock, so a reader never sees a half-changed entry.
TEST_F(DataPathConcurrencyTest, ReadsOfAMasterWhileItsDiffBlocksAreMarkedSent) {
  constexpr uint32_t kBlock = 262144;
  Open(64, kBlock);
  const uint32_t master = NewFile(0);
  const uint32_t diff = NewFile(1);
  const Bytes bytes = Pattern(3 * kBlock + 500, 77);
  ASSERT_EQ(Write(master, 0, bytes, 0, true), kVeskOk);
  ASSERT_EQ(veskBuildDiffInode(kSlot, Record(master, 0), Record(diff, 1), cipher_.get()), kVeskOk);
  const std::vector<uint32_t> entries = Chain(diff, 1);
  ASSERT_EQ(entries.size(), 4u);

  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers = StartReaders(master, bytes, kBlock, &done, &failed);
  for (int round = 0; round < 200 && !failed; ++round) {
    for (uint32_t entry : entries) {
      const bool sent = round % 2 == 0;
      ASSERT_EQ(veskChangeFileAdBlkFlags(kSlot, 1, entry, sent ? kAdRemote : kAdDirty,
                                         sent ? (kAdDirty | kAdChanged) : 0),
                kVeskOk);
    }
  }
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_FALSE(failed);
  for (uint32_t entry : entries) {
    EXPECT_EQ(Entry(entry, 1)->flags & (kAdAllocated | kAdDirty), kAdAllocated | kAdDirty);
  }
  EXPECT_EQ(veskChangeFileAdBlkFlags(kSlot, 1, 0, kAdRemote, 0), kVeskError);
}

// A received copy is linked to a master while readers of the master read
// through to its diff inode: the link changes under its own mutex, which
// the read takes too, so a reader finds either copy whole and never a link
// half written.
TEST_F(DataPathConcurrencyTest, ReadsOfAMasterWhileItsDiffLinkChanges) {
  constexpr uint32_t kBlock = 262144;
  Open(64, kBlock);
  const uint32_t master = NewFile(0);
  const uint32_t first = NewFile(1);
  const uint32_t second = NewFile(1);
  const Bytes bytes = Pattern(3 * kBlock + 500, 91);
  ASSERT_EQ(Write(master, 0, bytes, 0, true), kVeskOk);
  ASSERT_EQ(veskBuildDiffInode(kSlot, Record(master, 0), Record(first, 1), cipher_.get()), kVeskOk);
  ASSERT_EQ(veskCopyInode(kSlot, 1, first, 1, second, cipher_.get()), kVeskOk);
  ASSERT_EQ(veskGetDiffLink(kSlot, Record(master, 0)), first);

  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers = StartReaders(master, bytes, kBlock, &done, &failed);
  for (int round = 0; round < 2000 && !failed; ++round) {
    const uint32_t link = round % 2 == 0 ? second : first;
    if (round % 3 == 0) {
      ASSERT_EQ(veskLinkInode(kSlot, master, link), kVeskOk);
    } else {
      ASSERT_EQ(veskSetDiffLink(kSlot, Record(master, 0), link), kVeskOk);
    }
  }
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(veskGetDiffLink(kSlot, Record(master, 0)), first);  // round 1999 linked it
  EXPECT_EQ(ReadAll(master), bytes);

  // Only a record of container 0's table has a link to read or change.
  EXPECT_EQ(veskSetDiffLink(kSlot, Record(first, 1), second), kVeskInodeInvalid);
  EXPECT_EQ(veskGetDiffLink(kSlot, Record(first, 1)), kNoInode);
  EXPECT_EQ(+Record(first, 1)->diff_inode, kNoInode);
}

}  // namespace
}  // namespace vesk::core
