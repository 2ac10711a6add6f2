// The delta engine on inodes of a small volume: deltas written through the
// container forms rebuild the master byte for byte when applied to the old
// diff inode, and the address-chain shortcuts never claim a block equal
// that is not.
#include "client/sync/delta/container_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "client/sync/delta/container_block_source.h"
#include "client/sync/delta/diff_file_reader.h"
#include "core/core_data_test_support.h"

namespace vesk::delta {
namespace {

using core::testing::Bytes;
using core::testing::Value;

constexpr uint64_t kBlock = kDeltaBlockSize;
constexpr uint64_t kOldSize = 3 * kBlock + kBlock / 2;

struct Patch {
  uint64_t offset;
  Bytes bytes;
};

struct EditCase {
  const char* name;
  std::vector<Patch> patches;  // applied to the master in order
  uint64_t max_new_data;       // bound on the bytes the delta sends
};

class ContainerDeltaTest : public core::testing::DataVolume {
 protected:
  void SetUp() override { Open(64, kBlock); }

  // Writes `bytes` into a fresh file inode of `container`.
  uint32_t FileWith(uint32_t container, const Bytes& bytes) {
    const uint32_t inode = NewFile(container);
    EXPECT_EQ(Write(inode, 0, bytes, container), kVeskOk);
    return inode;
  }

  // A master holding `old_bytes` and its diff inode holding the same. When
  // `linked`, the diff inode is built from the master as the sync engine
  // does (the master's blocks then live in the diff inode); otherwise both
  // hold their own copy.
  std::pair<uint32_t, uint32_t> MasterAndDiff(const Bytes& old_bytes, bool linked) {
    const uint32_t master = FileWith(0, old_bytes);
    if (!linked) return {master, FileWith(1, old_bytes)};
    const uint32_t diff = NewFile(1);
    EXPECT_EQ(veskLinkInode(kSlot, master, diff), kVeskOk);
    EXPECT_EQ(veskBuildDiffInode(kSlot, Record(master, 0), Record(diff, 1), cipher_.get()),
              kVeskOk);
    return {master, diff};
  }

  // Applies the delta diff file `diff` to `base` (both container 1) into a
  // fresh inode and returns what it holds.
  Bytes Apply(uint32_t base, uint32_t diff) {
    const uint32_t target = NewFile(1);
    uint64_t target_size = 0;
    {
      ContainerBlockSource base_file({kSlot, 1, base}, cipher_.get());
      ContainerBlockSource diff_file({kSlot, 1, diff}, cipher_.get());
      ContainerBlockSink sink({kSlot, 1, target}, cipher_.get(), {});
      EXPECT_EQ(ApplyDiffFile(base_file, diff_file, sink, ApplyLimits{}, &target_size), kVeskOk);
    }
    EXPECT_EQ(Value(Record(target, 1)->size), target_size);
    return ReadAll(target, 1);
  }

  static uint64_t NewDataLength(const BlockDelta& delta) {
    uint64_t total = 0;
    for (const NewDataRun& run : delta.new_runs) total += run.length;
    return total;
  }

  static std::vector<EditCase> EditCases() {
    const Bytes old_bytes = Pattern(kOldSize, 1);
    Bytes shifted(kOldSize + 1);
    shifted[0] = 0xA5;
    std::memcpy(shifted.data() + 1, old_bytes.data(), old_bytes.size());
    return {
        {"unchanged", {}, 0},
        {"one block patched", {{kBlock + kBlock / 2, Bytes(100, 0x5A)}}, 4096},
        {"appended", {{kOldSize, Pattern(70000, 2)}}, 70000 + 4096},
        {"scattered",
         {{10, Bytes(3, 1)}, {2 * kBlock + 7, Bytes(50, 2)}, {kOldSize - 9, Bytes(9, 3)}},
         3 * 4096},
        {"one byte prepended", {{0, shifted}}, 4096},
        {"rewritten", {{0, Pattern(kOldSize, 3)}}, kOldSize},
    };
  }
};

TEST_F(ContainerDeltaTest, DiffFileRebuildsTheMaster) {
  const Bytes old_bytes = Pattern(kOldSize, 1);
  for (bool linked : {true, false}) {
    for (const EditCase& edit : EditCases()) {
      SCOPED_TRACE(std::string(edit.name) + (linked ? ", linked" : ", own copies"));
      auto [master, old_diff] = MasterAndDiff(old_bytes, linked);
      Bytes expected = old_bytes;
      for (const Patch& patch : edit.patches) {
        ASSERT_EQ(Write(master, patch.offset, patch.bytes, 0, true), kVeskOk);
        expected.resize(std::max<size_t>(expected.size(), patch.offset + patch.bytes.size()));
        std::copy(patch.bytes.begin(), patch.bytes.end(), expected.begin() + patch.offset);
      }
      ASSERT_EQ(ReadAll(master), expected);

      BlockDelta delta;
      ASSERT_EQ(ComputeBlockDelta(kSlot, master, 0, old_diff, 1, cipher_.get(), &delta), kVeskOk);
      EXPECT_LE(NewDataLength(delta), edit.max_new_data);
      EXPECT_EQ(delta.Unchanged(), edit.patches.empty());

      const uint32_t new_diff = NewFile(1);
      uint64_t diff_size = 0;
      ASSERT_EQ(WriteDiffFile(kSlot, master, old_diff, new_diff, cipher_.get(), &diff_size),
                kVeskOk);
      core::InodeRecord* written = Record(new_diff, 1);
      if (edit.patches.empty()) {
        EXPECT_EQ(diff_size, 0u);
        EXPECT_EQ(Value(written->size), 0u);
        EXPECT_EQ(Value(written->address_count), 0u);
        EXPECT_EQ(Value(written->flag_word) & kFlagDataToSend, 0u);
        continue;
      }
      EXPECT_EQ(Value(written->size), diff_size);
      EXPECT_NE(Value(written->flag_word) & kFlagDataToSend, 0u);
      for (uint32_t entry : Chain(new_diff, 1)) {
        EXPECT_NE(Entry(entry, 1)->flags & core::kAdDirty, 0);
      }
      EXPECT_EQ(Apply(old_diff, new_diff), expected);
    }
  }
}

// A master block whose data lives in its diff inode is that inode's block,
// and no other's: against another old file of the same size the blocks are
// compared (and differ), or the delta would rebuild the wrong content.
TEST_F(ContainerDeltaTest, LinkedBlocksCountOnlyAgainstTheirOwnDiffInode) {
  const Bytes master_bytes = Pattern(kOldSize, 4);
  auto [master, linked_diff] = MasterAndDiff(master_bytes, true);
  for (uint32_t entry : Chain(master)) ASSERT_NE(Entry(entry)->flags & core::kAdInDiff, 0);
  const Bytes other_bytes = Pattern(kOldSize, 5);
  const uint32_t other = FileWith(1, other_bytes);

  const uint32_t new_diff = NewFile(1);
  uint64_t diff_size = 0;
  ASSERT_EQ(WriteDiffFile(kSlot, master, other, new_diff, cipher_.get(), &diff_size), kVeskOk);
  EXPECT_GT(diff_size, kOldSize);
  EXPECT_EQ(Apply(other, new_diff), master_bytes);
}

// Blocks without data of their own cannot be compared stored block to
// stored block; the failed compare counts as "different" and the rolling
// search still finds the content.
TEST_F(ContainerDeltaTest, BlocksThatCannotBeComparedAreSearched) {
  const Bytes bytes = Pattern(kOldSize, 6);
  auto [master, diff] = MasterAndDiff(bytes, true);
  const uint32_t copy = FileWith(0, bytes);
  // The master's entries have no data block: its reads go to the diff inode.
  ASSERT_EQ(veskCompareAdBlock(kSlot, 0, Chain(copy)[0], 0, Chain(master)[0]), 0);

  BlockDelta delta;
  ASSERT_EQ(ComputeBlockDelta(kSlot, copy, 0, master, 0, cipher_.get(), &delta), kVeskOk);
  EXPECT_TRUE(delta.new_runs.empty());
  uint64_t covered = 0;
  for (const OldBlockRun& run : delta.old_runs) {
    EXPECT_EQ(run.old_offset, run.new_offset);
    covered += run.length;
  }
  EXPECT_EQ(covered, kOldSize);
}

TEST_F(ContainerDeltaTest, InodesThatDoNotLoadAreRefused) {
  const uint32_t master = FileWith(0, Pattern(1000, 7));
  const uint32_t new_diff = NewFile(1);
  const uint32_t directory = veskCreateInode(kSlot, 1, 1);
  ASSERT_NE(directory, core::kNoInode);
  uint64_t diff_size = 1;
  for (uint32_t old_diff : {200u, 100000u, directory}) {
    SCOPED_TRACE(old_diff);
    EXPECT_NE(WriteDiffFile(kSlot, master, old_diff, new_diff, cipher_.get(), &diff_size), kVeskOk);
    EXPECT_EQ(diff_size, 0u);
  }
  BlockDelta delta;
  EXPECT_NE(ComputeBlockDelta(kSlot, master, 0, 200, 1, cipher_.get(), &delta), kVeskOk);
  EXPECT_NE(ComputeBlockDelta(5, master, 0, new_diff, 1, cipher_.get(), &delta), kVeskOk);
}

// A diff file that does not fit leaves the new diff inode empty.
TEST_F(ContainerDeltaTest, FailedWriteLeavesTheDiffInodeEmpty) {
  auto [master, old_diff] = MasterAndDiff(Pattern(kOldSize, 8), false);
  ASSERT_EQ(Write(master, 0, Pattern(kOldSize, 9), 0, true), kVeskOk);
  // Fill container 1 but for two blocks: the diff file needs four.
  core::SuperBlock* super = Super(1);
  const uint64_t free_blocks = Value(super->free_file_blocks);
  ASSERT_GT(free_blocks, 2u);
  FileWith(1, Bytes((free_blocks - 2) * kBlock, 0x11));
  ASSERT_EQ(Value(Super(1)->free_file_blocks), 2u);

  const uint32_t new_diff = NewFile(1);
  uint64_t diff_size = 1;
  EXPECT_NE(WriteDiffFile(kSlot, master, old_diff, new_diff, cipher_.get(), &diff_size), kVeskOk);
  EXPECT_EQ(diff_size, 0u);
  EXPECT_EQ(Value(Record(new_diff, 1)->size), 0u);
  EXPECT_EQ(Value(Record(new_diff, 1)->address_count), 0u);
  EXPECT_EQ(Value(Record(new_diff, 1)->flag_word) & kFlagDataToSend, 0u);
}

// A file long enough to be signed and searched by several threads at once:
// they all read the same inodes through the storage kernel, and the delta
// still rebuilds the master.
class LargeContainerDeltaTest : public ContainerDeltaTest {
 protected:
  void SetUp() override { Open(144, kBlock); }
};

TEST_F(LargeContainerDeltaTest, ThreadsReadingTheInodesRebuildTheMaster) {
  constexpr uint64_t kLargeSize = 33 * kBlock * 4 + 333;  // 33 MiB and a bit
  const Bytes old_bytes = Pattern(kLargeSize, 10);
  auto [master, old_diff] = MasterAndDiff(old_bytes, false);
  // One byte in front shifts every block; a patch near the end keeps the
  // search from being cut short by the bytes equal at the end.
  Bytes expected(1, 0x3C);
  expected.insert(expected.end(), old_bytes.begin(), old_bytes.end());
  std::fill_n(expected.begin() + (32 << 20), 64, 0x77);
  ASSERT_EQ(Write(master, 0, expected, 0, true), kVeskOk);

  BlockDelta delta;
  ASSERT_EQ(ComputeBlockDelta(kSlot, master, 0, old_diff, 1, cipher_.get(), &delta), kVeskOk);
  EXPECT_LE(NewDataLength(delta), 4096u);
  const uint32_t new_diff = NewFile(1);
  uint64_t diff_size = 0;
  ASSERT_EQ(WriteDiffFile(kSlot, master, old_diff, new_diff, cipher_.get(), &diff_size), kVeskOk);
  EXPECT_EQ(Apply(old_diff, new_diff), expected);
}

}  // namespace
}  // namespace vesk::delta
