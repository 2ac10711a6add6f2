// Master and diff inodes, comparisons, ancestry, free space and compaction,
// checked against the master's bytes.
#include <gtest/gtest.h>

#include <set>

#include "core/core_data_test_support.h"

namespace vesk::core {
namespace {

using testing::Bytes;
using testing::Value;

// 256 KiB blocks, so MakePair's master of two and a half blocks spans three chain entries, the
// last one half full.
constexpr uint32_t kBlock = 262144;

class DiffInodeTest : public testing::DataVolume {
 protected:
  // Each test opens a fresh volume with 32 and kBlock; the free-space test below counts its blocks
  // against that 32.
  void SetUp() override { Open(32, kBlock); }

  // A master of 2.5 blocks and an empty diff inode.
  void MakePair() {
    // The master lives in container 0 and the diff in container 1, matching the Record(…, 0) and
    // Record(…, 1) pairs that Build and Update pass.
    master_ = NewFile(0);
    diff_ = NewFile(1);
    // 2 * 262144 + 131072 = 655360 bytes, which is why the master's chain holds three entries.
    bytes_ = Pattern(2 * kBlock + kBlock / 2, 21);
    ASSERT_EQ(Write(master_, 0, bytes_, 0, true), kVeskOk);
  }
  // Every entry of the master must have kAdInDiff set with kAdAllocated and kAdDirty clear, and no
  // data block of its own, so every read falls through to the diff.
  void ExpectAllInDiff() {
    for (uint32_t entry : Chain(master_)) {
      EXPECT_EQ(Entry(entry)->flags & (kAdInDiff | kAdAllocated | kAdDirty), kAdInDiff);
      EXPECT_EQ(Value(Entry(entry)->data_block), 0u);
    }
  }
  // The reverse state: each entry is allocated with its own nonzero data block and no longer
  // points into the diff.
  void ExpectAllOwn() {
    for (uint32_t entry : Chain(master_)) {
      EXPECT_EQ(Entry(entry)->flags & (kAdInDiff | kAdAllocated), kAdAllocated);
      EXPECT_NE(Value(Entry(entry)->data_block), 0u);
    }
  }
  // Both helpers call the exported entry points with the master's record from container 0, the
  // diff's from container 1 and the shared cipher, as the exports' callers do.
  [[nodiscard]] ResultCode Build() {
    return veskBuildDiffInode(kSlot, Record(master_, 0), Record(diff_, 1), cipher_.get());
  }
  [[nodiscard]] ResultCode Update() {
    return veskUpdateDiffInode(kSlot, Record(master_, 0), Record(diff_, 1), cipher_.get());
  }

  uint32_t master_ = 0;
  uint32_t diff_ = 0;
  Bytes bytes_;
};

TEST_F(DiffInodeTest, BuildKeepsTheMastersBytesInTheDiff) {
  MakePair();
  // Bit 0x8 and the version are set before the build so that the checks below can see which fields
  // end up in the diff.
  Record(master_)->flag_word = 0x8;
  Record(master_)->version = 7;
  ASSERT_EQ(Build(), kVeskOk);

  // The master still reads its full bytes, although its entries hold no data block after the
  // build.
  EXPECT_EQ(ReadAll(master_), bytes_);
  EXPECT_EQ(ReadAll(diff_, 1), bytes_);
  ExpectAllInDiff();
  EXPECT_EQ(Value(Super(0)->dirty_block_count), 0u) << "dropped dirty blocks no longer count";
  for (uint32_t entry : Chain(diff_, 1)) EXPECT_NE(Value(Entry(entry, 1)->data_block), 0u);
  InodeRecord* m = Record(master_);
  InodeRecord* d = Record(diff_, 1);
  EXPECT_EQ(Value(m->diff_inode), diff_);
  EXPECT_EQ(Value(d->master_inode), master_);
  EXPECT_EQ(0, std::memcmp(d->master_guid, m->guid, 16));
  // The build clears bit 0x8 in the master and sets it in the diff, while the version is carried
  // over unchanged.
  EXPECT_EQ(Value(m->flag_word) & 0x8, 0u);
  EXPECT_EQ(Value(d->flag_word) & 0x8, 0x8u);
  EXPECT_EQ(Value(d->version), 7u);
  EXPECT_EQ(veskCompareInode(kSlot, 0, master_, 1, diff_, cipher_.get()), 1);
}

TEST_F(DiffInodeTest, WriteIntoABlockInTheDiffTakesItBackFirst) {
  MakePair();
  ASSERT_EQ(Build(), kVeskOk);
  // The master is marked remote first, so the flag checks below show that kAdRemote stays on an
  // entry still in the diff but not on the one the write took back.
  EXPECT_EQ(veskFillFakeRemoteID(kSlot, 0, Record(master_)), kVeskOk);
  const Bytes patch(100, 0x5A);
  // Offset kBlock + 1000 falls in entry 1 only, so entry 1 alone gets its own copy and entries 0
  // and 2 stay in the diff.
  ASSERT_EQ(Write(master_, kBlock + 1000, patch), kVeskOk);
  std::copy(patch.begin(), patch.end(), bytes_.begin() + kBlock + 1000);

  const std::vector<uint32_t> chain = Chain(master_);
  EXPECT_EQ(Entry(chain[0])->flags & (kAdInDiff | kAdRemote), kAdInDiff | kAdRemote);
  EXPECT_EQ(Entry(chain[1])->flags & (kAdInDiff | kAdRemote | kAdAllocated), kAdAllocated);
  EXPECT_EQ(ReadAll(master_), bytes_);
  // The inode comparison now differs, while the block comparison pins the difference to block 1;
  // block 0 still matches.
  EXPECT_EQ(veskCompareInode(kSlot, 0, master_, 1, diff_, cipher_.get()), 0);
  EXPECT_EQ(veskCompareFileBlk(kSlot, 0, master_, 1, diff_, 0, cipher_.get()), 1);
  EXPECT_EQ(veskCompareFileBlk(kSlot, 0, master_, 1, diff_, 1, cipher_.get()), 0);

  // Update carries the master's own blocks into the diff.
  ASSERT_EQ(Update(), kVeskOk);
  EXPECT_EQ(ReadAll(diff_, 1), bytes_);
  EXPECT_EQ(ReadAll(master_), bytes_);
  // After the update, the block the master took back is in the diff again and the master holds
  // none of its own.
  ExpectAllInDiff();
  EXPECT_EQ(veskCompareInode(kSlot, 0, master_, 1, diff_, cipher_.get()), 1);
}

TEST_F(DiffInodeTest, UpdateFollowsAGrowingAndAShrinkingMaster) {
  MakePair();
  ASSERT_EQ(Build(), kVeskOk);
  const Bytes tail = Pattern(kBlock + 7, 22);
  // Appending kBlock + 7 bytes gives 3.5 blocks plus 7 bytes, so the master needs four entries and
  // the update must grow the diff to four as well.
  ASSERT_EQ(Write(master_, bytes_.size(), tail), kVeskOk);
  bytes_.insert(bytes_.end(), tail.begin(), tail.end());
  ASSERT_EQ(Update(), kVeskOk);
  EXPECT_EQ(Value(Record(diff_, 1)->address_count), 4u);
  EXPECT_EQ(ReadAll(diff_, 1), bytes_);
  EXPECT_EQ(ReadAll(master_), bytes_);

  // The master shrinks to one block: the diff follows.
  ASSERT_EQ(veskTruncateInode(kSlot, 0, master_, 3), kVeskOk);
  // The size is set to 1000 so that it lies within the one remaining entry, and bytes_ is cut to
  // match for the reads below.
  Record(master_)->size = 1000;
  bytes_.resize(1000);
  ASSERT_EQ(Update(), kVeskOk);
  EXPECT_EQ(Value(Record(diff_, 1)->address_count), 1u);
  EXPECT_EQ(ReadAll(diff_, 1), bytes_);
  EXPECT_EQ(ReadAll(master_), bytes_);
}

TEST_F(DiffInodeTest, BringBackGivesEveryBlockItsOwnCopy) {
  MakePair();
  ASSERT_EQ(Build(), kVeskOk);
  ASSERT_EQ(veskMoveDiffInodeToMasterInode(kSlot, master_), kVeskOk);
  ExpectAllOwn();
  EXPECT_EQ(ReadAll(master_), bytes_);
  // The copies are the master's own: clearing the diff leaves them intact.
  veskClearShadowInode(kSlot, 1, diff_);
  // Clearing the diff zeroes every flag of its chain, yet the master still reads its bytes from
  // its own blocks.
  for (uint32_t entry : Chain(diff_, 1)) EXPECT_EQ(Value(Entry(entry, 1)->flags), 0u);
  EXPECT_EQ(ReadAll(master_), bytes_);
}

TEST_F(DiffInodeTest, FailuresStopAndKeepTheOldBlocks) {
  MakePair();
  ASSERT_EQ(Build(), kVeskOk);
  // The diff loses a block: bringing back stops there with the failure.
  const std::vector<uint32_t> diff_chain = Chain(diff_, 1);
  // Freeing the diff's second data block leaves the master's entry 1 pointing into the diff with
  // nothing to read.
  ASSERT_EQ(veskFreeFileDataBlock(kSlot, 1, diff_chain[1]), kVeskOk);
  EXPECT_EQ(veskMoveDiffInodeToMasterInode(kSlot, master_), kVeskError);
  const std::vector<uint32_t> chain = Chain(master_);
  // Entry 0 was brought back before the failure. Entry 1 failed, and entry 2 was never reached, so
  // the bring-back stops at the first failure rather than skipping it.
  EXPECT_EQ(Entry(chain[0])->flags & (kAdInDiff | kAdAllocated), kAdAllocated);
  EXPECT_EQ(Entry(chain[1])->flags & (kAdInDiff | kAdAllocated), kAdInDiff);
  EXPECT_EQ(Entry(chain[2])->flags & (kAdInDiff | kAdAllocated), kAdInDiff);
  // A read of the lost block fails; one that cannot read compares different.
  ResultCode rc = kVeskOk;
  // Offset kBlock lies in entry 1, whose block is now unreadable.
  Read(master_, kBlock, 10, 0, &rc);
  EXPECT_EQ(rc, kVeskError);
  // Comparing the master with itself still gives 0 for block 1 and for the whole inode, because a
  // block that cannot be read counts as different.
  EXPECT_EQ(veskCompareFileBlk(kSlot, 0, master_, 0, master_, 1, cipher_.get()), 0);
  EXPECT_EQ(veskCompareInode(kSlot, 0, master_, 0, master_, cipher_.get()), 0);

  // A copy whose source cannot be read answers the failure, not success.
  const uint32_t target = NewFile(0);
  EXPECT_EQ(veskCopyInode(kSlot, 0, master_, 0, target, cipher_.get()), kVeskError);
  // The target's size stays 0 because the copy fails before it sets the size.
  EXPECT_EQ(Value(Record(target)->size), 0u);
  // A write into the lost block cannot take it back and changes nothing.
  EXPECT_EQ(Write(master_, kBlock + 5, Bytes(3, 1)), kVeskError);
  // The failed write leaves entry 1 still in the diff and without a block of its own.
  EXPECT_EQ(Entry(chain[1])->flags & (kAdInDiff | kAdAllocated), kAdInDiff);
}

TEST_F(DiffInodeTest, CopyAndMoveBetweenContainers) {
  MakePair();
  const uint32_t copy = NewFile(1);
  // key_word is set on the source so the copy can be checked to carry it across containers.
  Record(master_)->key_word = 0x1234;
  ASSERT_EQ(veskCopyInode(kSlot, 0, master_, 1, copy, cipher_.get()), kVeskOk);
  EXPECT_EQ(ReadAll(copy, 1), bytes_);
  EXPECT_EQ(Value(Record(copy, 1)->key_word), 0x1234u);
  // Three blocks were copied, and all three count as dirty in the target's container.
  EXPECT_EQ(veskGetDirtyBlkCount(kSlot, 1, Record(copy, 1)), 3u);

  const uint32_t moved = NewFile(0);
  ASSERT_EQ(veskMoveInode(kSlot, 1, copy, 0, moved, cipher_.get()), kVeskOk);
  EXPECT_EQ(ReadAll(moved), bytes_);
  // After the move, the source's chain is released down to zero entries.
  EXPECT_EQ(Value(Record(copy, 1)->address_count), 0u);
  EXPECT_EQ(veskCompareInode(kSlot, 0, moved, 0, master_, cipher_.get()), 1);
  // Copying an inode onto itself is refused.
  EXPECT_EQ(veskCopyInode(kSlot, 0, moved, 0, moved, cipher_.get()), kVeskError);
  const uint32_t empty = NewFile(0);
  const uint32_t empty_copy = NewFile(1);
  // An empty source gives an empty target, with success.
  EXPECT_EQ(veskCopyInode(kSlot, 0, empty, 1, empty_copy, cipher_.get()), kVeskOk);
  EXPECT_EQ(Value(Record(empty_copy, 1)->size), 0u);
}

TEST_F(DiffInodeTest, CompareBlocksAndShortFiles) {
  const uint32_t a = NewFile();
  const uint32_t b = NewFile();
  const Bytes bytes = Pattern(1000, 23);
  ASSERT_EQ(Write(a, 0, bytes), kVeskOk);
  ASSERT_EQ(Write(b, 0, bytes), kVeskOk);
  EXPECT_EQ(veskCompareFileBlk(kSlot, 0, a, 0, b, 0, cipher_.get()), 1);
  EXPECT_EQ(veskCompareInode(kSlot, 0, a, 0, b, cipher_.get()), 1);
  const std::vector<uint32_t> ca = Chain(a);
  const std::vector<uint32_t> cb = Chain(b);
  EXPECT_EQ(veskCompareAdBlock(kSlot, 0, ca[0], 0, cb[0]), 1);

  // Adding 1 to the last of the 1000 bytes makes b differ from a by exactly one byte at its very
  // end.
  ASSERT_EQ(Write(b, 999, Bytes(1, static_cast<uint8_t>(bytes[999] + 1))), kVeskOk);
  EXPECT_EQ(veskCompareFileBlk(kSlot, 0, a, 0, b, 0, cipher_.get()), 0);
  EXPECT_EQ(veskCompareInode(kSlot, 0, a, 0, b, cipher_.get()), 0);
  EXPECT_EQ(veskCompareAdBlock(kSlot, 0, ca[0], 0, cb[0]), 0);
  ASSERT_EQ(veskFreeFileDataBlock(kSlot, 0, cb[0]), kVeskOk);
  // After b's block is freed, the block can no longer be read, so the comparison answers 0.
  EXPECT_EQ(veskCompareAdBlock(kSlot, 0, ca[0], 0, cb[0]), 0) << "unreadable compares different";
}

TEST_F(DiffInodeTest, Ancestry) {
  const uint32_t dir = NewFile();
  const uint32_t file = NewFile();
  Record(dir)->parent_inode = 2;
  Record(file)->parent_inode = dir;
  EXPECT_EQ(veskIsInodeUnderInode(kSlot, 0, file, file), 1);
  EXPECT_EQ(veskIsInodeUnderInode(kSlot, 0, dir, file), 1);
  EXPECT_EQ(veskIsInodeUnderInode(kSlot, 0, file, dir), 0);
  EXPECT_EQ(veskIsInodeUnderInode(kSlot, 0, 2, file), 0);
  // A loop in the parent links ends.
  Record(dir)->parent_inode = file;
  EXPECT_EQ(veskIsInodeUnderInode(kSlot, 0, 7, file), 0);
}

TEST_F(DiffInodeTest, FreeBlocksInTheDataFiles) {
  const uint32_t file = NewFile();
  ASSERT_EQ(Write(file, 0, Bytes(3 * kBlock, 1)), kVeskOk);
  uint32_t free0 = 0;
  uint32_t free1 = 0;
  ASSERT_EQ(veskGetFreeDataBlkNumInDataContainer(kSlot, 0, &free0, &free1), kVeskOk);
  // held is the data file's current length in blocks, and free0 counts the blocks within it that
  // are not in use.
  const uint64_t held = testing::FileBytes(folder_.File(".fdt", 0)) / kBlock;
  // 32 blocks, 3 in use.
  ASSERT_GE(held, 3u);
  EXPECT_EQ(free0, held - 3);
  // A null second count is refused rather than skipped.
  EXPECT_EQ(veskGetFreeDataBlkNumInDataContainer(kSlot, 0, &free0, nullptr), kVeskError);
}

// Compaction with small blocks, so that the data file holds many.
class CompactionTest : public testing::DataVolume {
 protected:
  static constexpr uint32_t kSmall = 4096;
  void SetUp() override { Open(256, kSmall); }
  // Collects the data block numbers held by allocated entries 1 to 255 of container 0, skipping
  // entries that hold no data block.
  std::set<uint32_t> UsedDataBlocks() {
    std::set<uint32_t> used;
    for (uint32_t i = 1; i < 256; ++i) {
      if ((Entry(i)->flags & kAdAllocated) != 0 && Entry(i)->data_block != 0) {
        used.insert(Value(Entry(i)->data_block));
      }
    }
    return used;
  }
};

TEST_F(CompactionTest, MovesBlocksDownAndNeverCutsAnAllocatedBlock) {
  // Entries 1 to 10 belong to a file without data; entry 5 gets block 200.
  const uint32_t low = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, low, 10, 0), kVeskOk);
  const uint32_t filler = NewFile();
  // The filler takes data blocks 1 to 199, so the next allocation, for entry 5 of low, lands on
  // block 200.
  ASSERT_EQ(veskExpandInode(kSlot, 0, filler, 199, 1), kVeskOk);
  const uint32_t pinned_entry = Chain(low)[4];
  ASSERT_EQ(veskAllocateFileDataBlock(kSlot, 0, pinned_entry, 0), kVeskOk);
  ASSERT_EQ(Value(Entry(pinned_entry)->data_block), 200u);
  const Bytes pinned_bytes = Pattern(kSmall, 30);
  ASSERT_EQ(veskWriteDataWithFileAd(kSlot, 0, pinned_entry, pinned_bytes.data(), kSmall, 0,
                                    cipher_.get()),
            kVeskOk);
  // Truncating the filler frees blocks 1 to 199 again while block 200 stays pinned.
  ASSERT_EQ(veskTruncateInode(kSlot, 0, filler, 199), kVeskOk);

  // A file of nine blocks keeps data only in blocks 1, 5 and 9.
  const uint32_t file = NewFile();
  const Bytes bytes = Pattern(9 * kSmall, 31);
  ASSERT_EQ(Write(file, 0, bytes), kVeskOk);
  const std::vector<uint32_t> chain = Chain(file);
  // Freeing chain indices 1, 2, 3, 5, 6 and 7 leaves data only at indices 0, 4 and 8, which hold
  // blocks 1, 5 and 9.
  for (int b : {1, 2, 3, 5, 6, 7}) ASSERT_EQ(veskFreeFileDataBlock(kSlot, 0, chain[b]), kVeskOk);
  ASSERT_EQ(UsedDataBlocks(), (std::set<uint32_t>{1, 5, 9, 200}));
  // The file's entries all lie above entry 10, past low's entries, including the pinned one.
  for (uint32_t entry : chain) ASSERT_GT(entry, 10u);

  ASSERT_EQ(veskDefragment(kSlot, 0, 1, 0, 0), kVeskOk);
  // Compaction moves blocks 5 and 9 down into 2 and 3, and block 200 stays where it is.
  EXPECT_EQ(UsedDataBlocks(), (std::set<uint32_t>{1, 2, 3, 200}));
  // The data moved with the blocks.
  for (int b : {0, 4, 8}) {
    EXPECT_EQ(Read(file, uint64_t(b) * kSmall, kSmall),
              Bytes(bytes.begin() + b * kSmall, bytes.begin() + (b + 1) * kSmall));
  }
  // The first run of 80 free blocks starts at 4, but block 200 is in use.
  EXPECT_EQ(testing::FileBytes(folder_.File(".fdt", 0)), 201ull * kSmall);
  Bytes back(kSmall);
  ASSERT_EQ(veskReadBlockByAdBlockNo(kSlot, 0, pinned_entry, kSmall, back.data(), cipher_.get(), 0),
            kVeskOk);
  EXPECT_EQ(back, pinned_bytes);

  // Without the pinned block, the cut follows the run.
  ASSERT_EQ(veskFreeFileDataBlock(kSlot, 0, pinned_entry), kVeskOk);
  ASSERT_EQ(veskDefragment(kSlot, 0, 1, 0, 0), kVeskOk);
  // With blocks 1 to 3 in use, the run of 80 free blocks starts at 4, so the file is cut at 4 + 80
  // = 84 blocks.
  EXPECT_EQ(testing::FileBytes(folder_.File(".fdt", 0)), 84ull * kSmall);
  // A limit above the length leaves it.
  ASSERT_EQ(Write(file, 9 * kSmall, Bytes(1, 1)), kVeskOk);
  const uint64_t grown = testing::FileBytes(folder_.File(".fdt", 0));
  // The limit is given in bytes, here the file's current length, so no cut is made below it.
  ASSERT_EQ(veskDefragment(kSlot, 0, 1, static_cast<uint32_t>(grown), 0), kVeskOk);
  EXPECT_EQ(testing::FileBytes(folder_.File(".fdt", 0)), grown);
}

}  // namespace
}  // namespace vesk::core
