// The room index of large directories places every record where a walk of
// the directory would: the same random adds and deletes, run once with the
// index and once without, leave the same bytes.
#include "core/dir_room_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/core_test_support.h"
#include "core/dir_records.h"
#include "core/vesk_core.h"

namespace vesk::core {
namespace {

using testing::Cipher;
using testing::SmallParams;
using testing::TempFolder;
using testing::TestGroup;

constexpr uint32_t kSlot = 21;

struct Outcome {
  std::vector<uint8_t> bytes;  // every block of the directory, in chain order
  uint32_t blocks = 0;
  std::vector<ResultCode> results;
};

// Runs `steps` random adds and deletes (seeded) on a new directory of a new
// volume and answers what the directory holds afterwards.
Outcome RunSteps(uint32_t seed, int steps) {
  Outcome out;
  TempFolder folder;
  Cipher cipher;
  FsParams params = SmallParams(kSlot, folder.path());
  params.dir_block_count = 2048;
  EXPECT_EQ(VeskFormat(&params), kVeskOk);
  EXPECT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
  Guid group = TestGroup();
  EXPECT_EQ(veskInitializeFileSystem(&params, cipher.get(), &group), kVeskOk);

  const uint32_t d = veskCreateInode(kSlot, 0, 1);
  InodeRecord* r = nullptr;
  EXPECT_EQ(veskLoadInode(kSlot, 0, d, &r), kVeskOk);
  r->attributes = kAttributeDirectory;
  r->state = kInodeInUse;

  std::mt19937 random(seed);
  std::vector<uint32_t> present;
  uint32_t next_inode = 1000;
  for (int step = 0; step < steps; ++step) {
    // Mostly adds early on, then as many deletes as adds, so freed room in
    // early blocks is taken again.
    const bool add = present.empty() || random() % 100 < (step < steps / 2 ? 75u : 50u);
    if (add) {
      const std::u16string name(1 + random() % 60, static_cast<char16_t>(u'a' + random() % 26));
      std::vector<uint8_t> entry(8 + 2 * name.size());
      const DirEntryHeader h{next_inode, 0, static_cast<uint8_t>(name.size()), 1};
      std::memcpy(entry.data(), &h, sizeof(h));
      std::memcpy(entry.data() + 8, name.data(), 2 * name.size());
      out.results.push_back(
          veskAddDiretoryEntry(kSlot, 0, d, reinterpret_cast<const DirEntryHeader*>(entry.data())));
      present.push_back(next_inode++);
    } else {
      const size_t which = random() % present.size();
      uint32_t inode = present[which];
      present.erase(present.begin() + static_cast<ptrdiff_t>(which));
      out.results.push_back(veskDeleteDiretoryEntry(kSlot, 0, d, &inode));
    }
  }
  Container* c = FindContainer(kSlot, 0);
  out.blocks = r->address_count;
  uint32_t at = r->first_address;
  for (uint32_t i = 0; i < out.blocks && c->ValidDirAd(at); ++i) {
    const uint8_t* block = c->dir_block(c->dir_ad(at)->data_block);
    out.bytes.insert(out.bytes.end(), block, block + c->figures.dir_block_size);
    at = c->dir_ad(at)->next;
  }
  EXPECT_EQ(veskUnloadInode(kSlot, 0, d), kVeskOk);
  veskUninitializeFileSystem(kSlot, 0, 0, cipher.get());
  return out;
}

TEST(DirRoomIndexTest, RandomAddsAndDeletesLandWhereTheWalkPutsThem) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  DirRoomIndex::SetEnabled(false);
  const Outcome walked = RunSteps(seed, 4000);
  DirRoomIndex::SetEnabled(true);
  const Outcome indexed = RunSteps(seed, 4000);
  // Large enough for the index to be used.
  ASSERT_GT(walked.blocks, DirRoomIndex::kMinIndexedBlocks * 4);
  EXPECT_EQ(indexed.results, walked.results);
  EXPECT_EQ(indexed.blocks, walked.blocks);
  EXPECT_TRUE(indexed.bytes == walked.bytes);
}

TEST(DirRoomIndexTest, BlockRoomIsTheLargestRecordThatFits) {
  // A 64-byte block: a used record of 8 + 2 * 3 bytes spanning 30 bytes,
  // then a free record of 34.
  std::vector<uint8_t> block(64, 0);
  const DirEntryHeader used{5, 30, 3, 1};
  const DirEntryHeader free_record{0, 34, 0, 0};
  std::memcpy(block.data(), &used, sizeof(used));
  std::memcpy(block.data() + 30, &free_record, sizeof(free_record));
  bool sound = false;
  EXPECT_EQ(BlockRoom(block.data(), 64, &sound), 34u);
  EXPECT_TRUE(sound);
  const DirEntryHeader wide{5, 50, 3, 1};
  const DirEntryHeader rest{0, 14, 0, 0};
  std::memcpy(block.data(), &wide, sizeof(wide));
  std::memcpy(block.data() + 50, &rest, sizeof(rest));
  EXPECT_EQ(BlockRoom(block.data(), 64, &sound), 50u - 14u);
  const DirEntryHeader odd{5, 51, 3, 1};
  std::memcpy(block.data(), &odd, sizeof(odd));
  EXPECT_EQ(BlockRoom(block.data(), 64, &sound), 0u);
  EXPECT_FALSE(sound);
}

}  // namespace
}  // namespace vesk::core
