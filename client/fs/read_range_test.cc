#include "client/fs/read_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_data_test_support.h"

namespace vesk::client {
namespace {

constexpr uint64_t kBlock = 262144;

class ReadRangeTest : public core::testing::DataVolume {
 protected:
  FsHooks Hooks() {
    FsHooks hooks;
    hooks.prefetch_on_read = [this](int32_t, const core::InodeRecord*, uint32_t count,
                                    const uint32_t* blocks, const uint32_t*) {
      asked.assign(blocks, blocks + count);
      return kVeskError;
    };
    return hooks;
  }
  std::vector<uint32_t> asked;
};

// Offsets past 4 GiB on a chain of 16,385 entries that hold no data: the
// block numbers are 64-bit computations, and only the blocks of the range
// are asked for.
TEST_F(ReadRangeTest, OffsetsPastFourGibibytesOnALongChainWithoutData) {
  Open(16400, kBlock);
  const uint32_t f = veskCreateInode(kSlot, 0, 0);
  ASSERT_EQ(veskExpandInode(kSlot, 0, f, 16385, 0), kVeskOk);
  Record(f)->size = 16385 * kBlock;
  const FsHooks hooks = Hooks();
  const struct {
    uint64_t offset;
    uint64_t length;
    std::vector<uint32_t> blocks;
  } cases[] = {
      {(4ull << 30) + 100, 10, {16384}},
      {(4ull << 30) - 10, 20, {16383, 16384}},
      {(4ull << 30) + kBlock, 100, {}},  // past the chain
      {0, 1, {0}},
  };
  for (const auto& c : cases) {
    asked.clear();
    const ResultCode result = CheckReadRangeLocal(hooks, kSlot, f, c.offset, c.length);
    EXPECT_EQ(result, c.blocks.empty() ? kVeskOk : kVeskError);
    EXPECT_EQ(asked, c.blocks);
  }
  // Once the block is here, nothing is asked.
  ASSERT_EQ(veskAllocateFileDataBlock(kSlot, 0, veskFileNoToAdBlkNo(kSlot, 0, Record(f), 16384), 1),
            kVeskOk);
  asked.clear();
  EXPECT_EQ(CheckReadRangeLocal(hooks, kSlot, f, (4ull << 30) + 100, 10), kVeskOk);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace vesk::client
