// Inodes, chains, allocation and eviction, through the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;
using testing::Value;

// An open slot whose container 0 has 16 file blocks: entries and data blocks
// 1 to 15 can be handed out.
class InodeTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlot = 0;

  void SetUp() override { OpenSlot(kSlot, folder_, 16); }
  void TearDown() override {
    for (uint32_t slot : open_slots_) veskUninitializeFileSystem(slot, 0, 0, cipher_.get());
  }

  void OpenSlot(uint32_t slot, const TempFolder& folder, uint32_t blocks) {
    FsParams params = SmallParams(static_cast<uint8_t>(slot), folder.path(), blocks);
    ASSERT_EQ(VeskFormat(&params), kVeskOk);
    ASSERT_EQ(VeskFinishFormat(slot, 0, 0), 2u);
    params = SmallParams(static_cast<uint8_t>(slot), folder.path(), blocks);
    Guid group = TestGroup();
    ASSERT_EQ(veskInitializeFileSystem(&params, cipher_.get(), &group), kVeskOk);
    open_slots_.push_back(slot);
  }

  // Loads the record and gives the load back at once; the pointer stays
  // valid while the slot is open.
  InodeRecord* Record(uint32_t inode, uint32_t container = 0, uint32_t slot = kSlot) {
    InodeRecord* r = nullptr;
    EXPECT_EQ(veskLoadInode(slot, container, inode, &r), kVeskOk);
    EXPECT_EQ(veskUnloadInode(slot, container, inode), kVeskOk);
    return r;
  }
  FileAdEntry* Entry(uint32_t index, uint32_t slot = kSlot) {
    return veskGetFileAdPointer(slot, 0) + index;
  }
  // The chain's entries from first to last.
  std::vector<uint32_t> Chain(uint32_t inode, uint32_t slot = kSlot) {
    std::vector<uint32_t> entries;
    InodeRecord* r = Record(inode, 0, slot);
    for (uint32_t at = r->first_address; at != 0 && entries.size() < 100;
         at = Entry(at, slot)->next) {
      entries.push_back(at);
    }
    return entries;
  }
  uint32_t NewFile(uint32_t slot = kSlot) {
    uint32_t n = veskCreateInode(slot, 0, 0);
    EXPECT_NE(n, 0xFFFFFFFFu);
    Record(n, 0, slot)->state = kInodeInUse;
    return n;
  }
  SuperBlock* Super(uint32_t slot = kSlot) {
    SuperBlock* sb = nullptr;
    EXPECT_EQ(veskLoadSuper(slot, 0, &sb), kVeskOk);
    return sb;
  }
  std::vector<uint8_t> FileBytes(const char* extension) {
    return testing::ReadAll(folder_.File(extension, 0));
  }

  TempFolder folder_;
  TempFolder other_folder_;  // outlives the slots closed in TearDown
  Cipher cipher_;
  std::vector<uint32_t> open_slots_;
};

TEST_F(InodeTest, CreateInitialisesAFileRecord) {
  uint32_t n = veskCreateInode(kSlot, 0, 0);
  ASSERT_EQ(n, 3u);
  InodeRecord* r = Record(n);
  EXPECT_EQ(Value(r->state), kInodeCreated);
  EXPECT_EQ(Value(r->inode_number), n);
  EXPECT_NE(std::memcmp(r->guid, std::vector<uint8_t>(16, 0).data(), 16), 0);
  EXPECT_EQ(Value(r->master_inode), kNoInode);
  EXPECT_EQ(Value(r->diff_inode), kNoInode);
  EXPECT_EQ(Value(r->version_chain), kNoInode);
  EXPECT_EQ(Value(r->next_diff), kNoInode);
  EXPECT_EQ(Value(r->address_count), 0u);
  EXPECT_EQ(Value(r->first_address), 0u);
  EXPECT_EQ(Value(r->tree_node), 0u);
  EXPECT_NE(Value(r->access_time), 0u);
  EXPECT_EQ(Value(Super()->highest_inode), 3u);
  EXPECT_EQ(Value(Super()->free_inodes), 256u - 4);
}

TEST_F(InodeTest, CreateGivesADirectoryOneEmptyBlock) {
  const uint32_t free_before = Super()->free_dir_entries;
  uint32_t n = veskCreateInode(kSlot, 0, 1);
  ASSERT_NE(n, 0xFFFFFFFFu);
  InodeRecord* r = Record(n);
  EXPECT_EQ(Value(r->size), 512u);
  EXPECT_EQ(Value(r->address_count), 1u);
  EXPECT_NE(Value(r->first_address), 0u);
  EXPECT_EQ(Value(r->first_address), Value(r->last_address));
  EXPECT_EQ(Value(Super()->free_dir_entries), free_before - 1);
}

TEST_F(InodeTest, LoadCountsAndRefusals) {
  uint32_t n = NewFile();
  InodeRecord* r = nullptr;
  ASSERT_EQ(veskLoadInode(kSlot, 0, n, &r), kVeskOk);
  ASSERT_EQ(veskLoadInode(kSlot, 0, n, &r), kVeskOk);
  EXPECT_EQ(Value(r->load_count), 2);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, n), kVeskOk);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, n), kVeskOk);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, n), kVeskOk);
  EXPECT_EQ(Value(r->load_count), 0);  // never below zero

  struct Case {
    uint32_t inode;
    ResultCode expected;
  };
  for (Case c : {Case{0xFFFFFFFF, kVeskError}, Case{256, kVeskError}, Case{1, kVeskInodeInvalid},
                 Case{200, kVeskInodeInvalid}}) {
    r = reinterpret_cast<InodeRecord*>(1);
    EXPECT_EQ(veskLoadInode(kSlot, 0, c.inode, &r), c.expected) << c.inode;
    EXPECT_EQ(r, nullptr);
  }
}

TEST_F(InodeTest, SaveCopiesTheRecordButKeepsTheLoadCount) {
  uint32_t n = NewFile();
  InodeRecord* stored = nullptr;
  ASSERT_EQ(veskLoadInode(kSlot, 0, n, &stored), kVeskOk);
  InodeRecord copy;
  std::memcpy(&copy, stored, sizeof(copy));
  copy.size = 12345;
  copy.sync_flags = 0x2000;
  copy.load_count = 7;
  ASSERT_EQ(veskSaveInode(kSlot, 0, n, &copy), kVeskOk);
  EXPECT_EQ(Value(stored->size), 12345u);
  EXPECT_EQ(Value(stored->sync_flags), 0x2000u);
  EXPECT_EQ(Value(stored->load_count), 1);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, n), kVeskOk);
  EXPECT_EQ(veskSaveInode(kSlot, 0, 77, &copy), kVeskInodeInvalid);
  EXPECT_EQ(veskSaveInode(kSlot, 0, n, nullptr), kVeskError);
}

TEST_F(InodeTest, ExpandAnEmptyFileByOneMakesOnlyTheFirstEntry) {
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 1, 1), kVeskOk);
  InodeRecord* r = Record(n);
  EXPECT_EQ(Value(r->address_count), 1u);
  EXPECT_EQ(Value(r->first_address), 1u);
  EXPECT_EQ(Value(r->last_address), 1u);
  EXPECT_EQ(Value(r->cursor), 1u);
  FileAdEntry* e = Entry(1);
  EXPECT_EQ(Value(e->block_number), 0u);
  EXPECT_EQ(Value(e->previous), 0u);
  EXPECT_EQ(Value(e->next), 0u);
  EXPECT_EQ(Value(e->data_block), 1u);
  EXPECT_EQ(Value(e->flags), kAdAllocated);
  EXPECT_EQ(Value(Super()->free_file_blocks), 15u);
}

TEST_F(InodeTest, ExpandByFiveTakesARunOfFourAndARunOfOne) {
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 1, 0), kVeskOk);
  uint32_t other = NewFile();  // takes entry 2, so 3.. is the free run
  ASSERT_EQ(veskExpandInode(kSlot, 0, other, 1, 0), kVeskOk);
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 5, 0), kVeskOk);
  EXPECT_EQ(Chain(n), (std::vector<uint32_t>{1, 3, 4, 5, 6, 7}));
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(Value(Entry(Chain(n)[i])->block_number), i);
    EXPECT_EQ(Value(Entry(Chain(n)[i])->flags), 0);  // no data asked
  }
  EXPECT_EQ(Value(Record(n)->address_count), 6u);
  EXPECT_EQ(Value(Record(n)->last_address), 7u);
}

// Every second entry in use: no run of 2 or 4 is free, so an expand by five
// takes five runs of one. The exhausted marks are this map's only, and they
// are forgotten when entries are freed.
TEST_F(InodeTest, FragmentedEntriesGiveRunsOfOneUntilEntriesAreFreed) {
  std::vector<uint32_t> files;
  for (int i = 0; i < 15; ++i) {
    files.push_back(NewFile());
    ASSERT_EQ(veskExpandInode(kSlot, 0, files.back(), 1, 0), kVeskOk);
  }
  for (int i = 1; i < 15; i += 2) ASSERT_EQ(veskTruncateInode(kSlot, 0, files[i], 1), kVeskOk);
  // Free: 2, 4, 6, 8, 10, 12, 14.
  ASSERT_EQ(veskExpandInode(kSlot, 0, files[0], 5, 0), kVeskOk);
  EXPECT_EQ(Chain(files[0]), (std::vector<uint32_t>{1, 2, 4, 6, 8, 10}));

  // Another volume is not held back by this one's marks: with 2 free, 3 in
  // use and 4 on free, it takes a run of 4 (4 to 7) and then 8.
  OpenSlot(1, other_folder_, 16);
  uint32_t x = NewFile(1);
  uint32_t y = NewFile(1);
  uint32_t z = NewFile(1);
  for (uint32_t f : {x, y, z}) ASSERT_EQ(veskExpandInode(1, 0, f, 1, 0), kVeskOk);
  ASSERT_EQ(veskTruncateInode(1, 0, y, 1), kVeskOk);
  ASSERT_EQ(veskExpandInode(1, 0, x, 5, 0), kVeskOk);
  EXPECT_EQ(Chain(x, 1), (std::vector<uint32_t>{1, 4, 5, 6, 7, 8}));

  // Freeing entries forgets the marks: with 3 and 11 to 14 free, the next
  // expand takes the run of 4 after its tail, then wraps around for 3.
  for (int i : {2, 10, 12}) ASSERT_EQ(veskTruncateInode(kSlot, 0, files[i], 1), kVeskOk);
  ASSERT_EQ(veskExpandInode(kSlot, 0, files[0], 5, 0), kVeskOk);
  std::vector<uint32_t> chain = Chain(files[0]);
  EXPECT_EQ(std::vector<uint32_t>(chain.begin() + 6, chain.end()),
            (std::vector<uint32_t>{11, 12, 13, 14, 3}));
}

TEST_F(InodeTest, TruncateReleasesFromTheTail) {
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 5, 1), kVeskOk);
  const std::vector<uint32_t> chain = Chain(n);
  ASSERT_EQ(chain.size(), 5u);
  ASSERT_EQ(veskTruncateInode(kSlot, 0, n, 2), kVeskOk);
  InodeRecord* r = Record(n);
  EXPECT_EQ(Value(r->address_count), 3u);
  EXPECT_EQ(Value(r->last_address), chain[2]);
  EXPECT_EQ(Value(r->cursor), chain[2]);
  EXPECT_EQ(Value(Entry(chain[2])->next), 0u);
  EXPECT_EQ(Value(Entry(chain[3])->flags), 0);  // released entries are zeroed
  EXPECT_EQ(Value(Super()->free_file_blocks), 16u - 3);
  // More than the chain holds: all of it, and the chain is empty.
  ASSERT_EQ(veskTruncateInode(kSlot, 0, n, 100), kVeskOk);
  EXPECT_EQ(Value(r->address_count), 0u);
  EXPECT_EQ(Value(r->first_address), 0u);
  EXPECT_EQ(Value(r->last_address), 0u);
  EXPECT_EQ(Value(Super()->free_file_blocks), 16u);
  // The data blocks were freed too: a new file gets the lowest ones.
  uint32_t again = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, again, 1, 1), kVeskOk);
  EXPECT_EQ(Value(Entry(Chain(again)[0])->data_block), 1u);
}

TEST_F(InodeTest, DeleteLowersTheHighestInodeOnlyWhenItWasTheHighest) {
  uint32_t a = NewFile();                     // 3
  uint32_t b = veskCreateInode(kSlot, 0, 0);  // 4, left in state 1
  uint32_t c = NewFile();                     // 5
  uint32_t d = NewFile();                     // 6
  ASSERT_EQ(Value(Super()->highest_inode), d);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, c), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), d);  // not the highest: kept
  ASSERT_EQ(veskDeleteInode(kSlot, 0, d), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), a);  // 4 is not in use (state 1)
  EXPECT_EQ(Value(Super()->free_inodes), 256u - 3 - 2);
  InodeRecord* r = nullptr;
  EXPECT_EQ(veskLoadInode(kSlot, 0, d, &r), kVeskInodeInvalid);
  EXPECT_EQ(veskDeleteInode(kSlot, 0, d), kVeskInodeInvalid);
  EXPECT_EQ(veskDeleteInode(kSlot, 0, 2), kVeskError);  // the root stays
  ASSERT_EQ(veskDeleteInode(kSlot, 0, a), kVeskOk);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, b), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), 2u);
  EXPECT_EQ(veskCreateInode(kSlot, 0, 0), 3u);  // the lowest free inode
}

TEST_F(InodeTest, DeletingAnUnusedInodeAboveTheHighestKeepsTheHighest) {
  // Inodes taken but never used lie above the highest once it was lowered
  // past them; their delete must not lower it again.
  const uint32_t a = NewFile();                     // 3
  const uint32_t b = NewFile();                     // 4
  const uint32_t c = veskCreateInode(kSlot, 0, 0);  // 5, left in state 1
  const uint32_t d = veskCreateInode(kSlot, 0, 0);  // 6, left in state 1
  ASSERT_EQ(Value(Super()->highest_inode), d);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, d), kVeskOk);
  ASSERT_EQ(Value(Super()->highest_inode), b);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, c), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), b);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, a), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), b);
  ASSERT_EQ(veskDeleteInode(kSlot, 0, b), kVeskOk);
  EXPECT_EQ(Value(Super()->highest_inode), 2u);
}

TEST_F(InodeTest, ExpandByExactlyTheFreeCountSucceeds) {
  // The free counter counts entry 0, which is never handed out; bring it to
  // the number of entries that can really be had, as the client sees it.
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 3, 0), kVeskOk);
  Super()->free_file_blocks = 12;
  EXPECT_EQ(veskExpandInode(kSlot, 0, n, 13, 0), kVeskNoMoreBlocks);
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 12, 0), kVeskOk);
  EXPECT_EQ(Value(Record(n)->address_count), 15u);
  EXPECT_EQ(Value(Super()->free_file_blocks), 0u);
}

TEST_F(InodeTest, FileNoToAdBlkNoFindsBlocksWithoutMovingTheCursor) {
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 8, 0), kVeskOk);
  const std::vector<uint32_t> chain = Chain(n);
  InodeRecord* r = Record(n);
  // A damaged link stops the walk inside the table, and nothing is indexed.
  const uint32_t link = Entry(chain[1])->next;
  Entry(chain[1])->next = 9999;
  EXPECT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, 3), chain[1]);
  EXPECT_EQ(veskGetFileBlkNoByAdBlkNo(kSlot, 0, 9999), 0xFFFFFFFFu);
  Entry(chain[1])->next = link;

  const uint32_t cursor = Value(r->cursor);
  for (uint32_t b : {5u, 0u, 7u, 3u, 4u, 6u, 1u}) {
    EXPECT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, b), chain[b]) << b;
    EXPECT_EQ(Value(r->cursor), cursor);
    EXPECT_EQ(veskGetFileBlkNoByAdBlkNo(kSlot, 0, chain[b]), b);
  }
  // A block past the chain ends on the last entry.
  EXPECT_EQ(veskFileNoToAdBlkNo(kSlot, 0, r, 50), chain.back());
}

// Data blocks run out: eviction drops only a clean block the server holds,
// of a file nobody has loaded, and the expand that needed it then succeeds.
// When nothing more may be evicted, the failing expand changes nothing.
TEST_F(InodeTest, EvictionTakesOnlyEligibleBlocksAndAFailedExpandChangesNothing) {
  uint32_t a = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, a, 5, 1), kVeskOk);  // entries and data 1 to 5
  const std::vector<uint32_t> chain_a = Chain(a);
  const uint16_t a_flags[5] = {
      kAdAllocated | kAdRemote,             // evictable
      kAdAllocated | kAdRemote | kAdDirty,  // dirty: the only copy of a change
      kAdAllocated,                         // the server has no copy
      kAdAllocated | kAdRemote | kAdChanged,
      kAdAllocated | kAdRemote | kAdBorrowed,  // evictable, but frees nothing
  };
  for (int i = 0; i < 5; ++i) Entry(chain_a[i])->flags = a_flags[i];

  uint32_t loaded = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, loaded, 1, 1), kVeskOk);  // data 6
  Entry(Chain(loaded)[0])->flags = kAdAllocated | kAdRemote;
  InodeRecord* held = nullptr;
  ASSERT_EQ(veskLoadInode(kSlot, 0, loaded, &held), kVeskOk);

  // Use up the other data blocks (7 to 15) but give back their entries: the
  // entries are marked as borrowing, so truncation keeps their blocks.
  uint32_t filler = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, filler, 9, 1), kVeskOk);
  for (uint32_t e : Chain(filler)) Entry(e)->flags |= kAdBorrowed;
  ASSERT_EQ(veskTruncateInode(kSlot, 0, filler, 9), kVeskOk);

  uint32_t grower = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, grower, 1, 1), kVeskOk);
  EXPECT_EQ(Value(Entry(Chain(grower)[0])->data_block), 1u);  // the evicted block
  EXPECT_EQ(Value(Entry(chain_a[0])->data_block), 0u);
  EXPECT_EQ(Value(Entry(chain_a[0])->flags), kAdRemote);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(Value(Entry(chain_a[i])->flags), a_flags[i]) << i;
    EXPECT_EQ(Value(Entry(chain_a[i])->data_block), static_cast<uint32_t>(i + 1)) << i;
  }
  // The borrowed entry, met first from the tail, lost its reference but
  // freed no block.
  EXPECT_EQ(Value(Entry(chain_a[4])->data_block), 0u);
  EXPECT_EQ(Value(Entry(chain_a[4])->flags), kAdRemote | kAdBorrowed);
  EXPECT_EQ(Value(Entry(Chain(loaded)[0])->data_block), 6u);

  // Nothing is left to evict.
  EXPECT_EQ(veskFlushFileSystem(kSlot, 0), kVeskOk);
  const std::vector<uint8_t> fab = FileBytes(".fab");
  const std::vector<uint8_t> fdb = FileBytes(".fdb");
  const std::vector<uint8_t> fad = FileBytes(".fad");
  const SuperBlock sb_before = *Super();
  const InodeRecord grower_before = *Record(grower);
  EXPECT_EQ(veskExpandInode(kSlot, 0, grower, 3, 1), kVeskNoMoreBlocks);
  EXPECT_EQ(veskFlushFileSystem(kSlot, 0), kVeskOk);
  EXPECT_EQ(FileBytes(".fab"), fab);
  EXPECT_EQ(FileBytes(".fdb"), fdb);
  EXPECT_EQ(FileBytes(".fad"), fad);
  EXPECT_EQ(std::memcmp(Super(), &sb_before, sizeof(SuperBlock)), 0);
  EXPECT_EQ(std::memcmp(Record(grower), &grower_before, sizeof(InodeRecord)), 0);
  EXPECT_EQ(veskUnloadInode(kSlot, 0, loaded), kVeskOk);
}

TEST_F(InodeTest, ExpandRefusesDirectoriesAndFreeInodes) {
  uint32_t dir = veskCreateInode(kSlot, 0, 1);
  Record(dir)->attributes = kAttributeDirectory;
  EXPECT_EQ(veskExpandInode(kSlot, 0, dir, 1, 0), kVeskError);
  EXPECT_EQ(veskExpandInode(kSlot, 0, 100, 1, 0), kVeskInodeInvalid);
  EXPECT_EQ(veskExpandInode(kSlot, 0, 5000, 1, 0), kVeskInodeInvalid);
  uint32_t n = NewFile();
  EXPECT_EQ(veskExpandInode(kSlot, 0, n, 0, 1), kVeskOk);
  EXPECT_EQ(veskExpandInode(kSlot, 0, n, -3, 1), kVeskOk);
  EXPECT_EQ(Value(Record(n)->address_count), 0u);
}

TEST_F(InodeTest, TruncatingADirectoryStopsAtABlockInUse) {
  // The root has two blocks; the first holds "." and "..", the second none.
  InodeRecord* root = Record(2);
  ASSERT_EQ(Value(root->address_count), 2u);
  ASSERT_EQ(veskTruncateInode(kSlot, 0, 2, 1), kVeskOk);
  EXPECT_EQ(Value(root->address_count), 1u);
  ASSERT_EQ(veskTruncateInode(kSlot, 0, 2, 0x7FFFFFFF), kVeskOk);
  EXPECT_EQ(Value(root->address_count), 1u);  // the last block still holds "."
}

TEST_F(InodeTest, ExpandWithDataTakesDataBlocksInRunsToo) {
  uint32_t n = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, n, 6, 1), kVeskOk);
  const std::vector<uint32_t> chain = Chain(n);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(Value(Entry(chain[i])->data_block), i + 1);
    EXPECT_EQ(Value(Entry(chain[i])->flags), kAdAllocated);
  }
  EXPECT_EQ(VeskFreeFileDataBlocks(kSlot, 0, 0, 3), kVeskOk);      // nothing for 0
  EXPECT_EQ(VeskFreeFileDataBlocks(kSlot, 0, 14, 5), kVeskError);  // past the map
}

}  // namespace
}  // namespace vesk::core
