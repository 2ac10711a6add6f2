// The file data path through the exports: reads and writes against a byte
// array, sector splitting, the cipher, blocks by entry and the dirty scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/core_data_test_support.h"

namespace vesk::core {
namespace {

using testing::Bytes;
using testing::Value;

class DataPathTest : public testing::DataVolume {};

// Random writes, reads, truncates and expands applied to a file and to a
// byte array must agree, with and without the cipher. Small blocks (4 KiB)
// make the ranges cross block and sector edges often; truncated and
// re-grown blocks hold stale bytes that must never show.
class DataPathModelTest : public testing::DataVolume, public ::testing::WithParamInterface<bool> {};

TEST_P(DataPathModelTest, FileMatchesByteArray) {
  constexpr uint32_t kBlock = 4096;
  Open(96, kBlock);
  cipher_.get()->disabled = GetParam() ? 0 : 1;
  std::mt19937 random(GetParam() ? 7 : 11);
  auto pick = [&](uint32_t limit) { return static_cast<uint32_t>(random() % limit); };

  // A neighbour that leaves patterned blocks behind when it is truncated.
  const uint32_t neighbour = NewFile();
  ASSERT_EQ(Write(neighbour, 0, Bytes(20 * kBlock, 0xAA)), kVeskOk);

  const uint32_t file = NewFile();
  Bytes model;
  const uint32_t kMaxSize = 48 * kBlock;
  for (int step = 0; step < 1500; ++step) {
    const uint32_t op = pick(10);
    InodeRecord* r = Record(file);
    if (op < 5) {
      const uint32_t offset = pick(kMaxSize - 3 * kBlock);
      const uint32_t length = 1 + pick(op == 0 ? 3 * kBlock : 1200);
      Bytes data = testing::DataVolume::Pattern(length, static_cast<uint32_t>(step));
      const Bytes copy = data;
      ASSERT_EQ(Write(file, offset, data), kVeskOk) << "step " << step;
      ASSERT_EQ(data, copy) << "the caller's buffer changed";
      if (model.size() < offset + length) model.resize(offset + length, 0);
      std::copy(data.begin(), data.end(), model.begin() + offset);
    } else if (op < 8) {
      const uint32_t offset = pick(kMaxSize);
      const uint32_t length = pick(2 * kBlock);
      Bytes got = Read(file, offset, length);
      Bytes want;
      if (offset < model.size()) {
        want.assign(model.begin() + offset,
                    model.begin() + std::min<size_t>(model.size(), size_t{offset} + length));
      }
      ASSERT_EQ(got, want) << "step " << step << " read " << offset << "+" << length;
    } else if (op == 8) {
      // Truncate as the client does: release the tail blocks, set the size.
      const uint32_t size = model.empty() ? 0 : pick(static_cast<uint32_t>(model.size()) + 1);
      const uint32_t keep = (size + kBlock - 1) / kBlock;
      ASSERT_EQ(veskTruncateInode(kSlot, 0, file, static_cast<int32_t>(r->address_count - keep)),
                kVeskOk);
      r->size = size;
      model.resize(size);
      if (step % 4 == 0) {
        ASSERT_EQ(veskTruncateInode(kSlot, 0, neighbour, 4), kVeskOk);
        ASSERT_EQ(Write(neighbour, 0, Bytes(8 * kBlock, 0xAA)), kVeskOk);
      }
    } else {
      // Expand the chain (data blocks with whatever they held); the size and
      // so the bytes a read sees stay as they were.
      const uint32_t blocks = 1 + pick(3);
      if (r->address_count + blocks <= kMaxSize / kBlock) {
        ASSERT_EQ(veskExpandInode(kSlot, 0, file, static_cast<int32_t>(blocks), 1), kVeskOk);
      }
    }
    ASSERT_EQ(Value(Record(file)->size), model.size()) << "step " << step;
  }
  EXPECT_EQ(ReadAll(file), model);
}

INSTANTIATE_TEST_SUITE_P(Cipher, DataPathModelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(DataPathTest, SectorSplitCases) {
  Open(16, 262144);
  const uint32_t file = NewFile();
  const Bytes content = Pattern(3000, 1);
  ASSERT_EQ(Write(file, 0, content), kVeskOk);

  // 10 bytes at 1000 come from the middle of sector 512..1023.
  EXPECT_EQ(Read(file, 1000, 10), Bytes(content.begin() + 1000, content.begin() + 1010));
  // At and past the size: nothing, and success.
  EXPECT_TRUE(Read(file, 3000, 10).empty());
  EXPECT_TRUE(Read(file, 1u << 20, 10).empty());
  // A read past the end is cut to the size.
  EXPECT_EQ(Read(file, 2990, 100), Bytes(content.begin() + 2990, content.end()));

  // 700 bytes at 300 on a new file: head sector patched from 300, tail
  // sector up to 1000; everything before 300 reads as zeros.
  const uint32_t other = NewFile();
  uint32_t done = 0;
  const Bytes data = Pattern(700, 2);
  ASSERT_EQ(Write(other, 300, data, 0, false, &done), kVeskOk);
  EXPECT_EQ(done, 700u);
  EXPECT_EQ(Value(Record(other)->size), 1000u);
  Bytes want(300, 0);
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(ReadAll(other), want);
}

TEST_F(DataPathTest, NewBlockNeverShowsAnEarlierOwnersBytes) {
  Open(8, 262144);
  const uint32_t first = NewFile();
  ASSERT_EQ(Write(first, 0, Bytes(262144, 0xAA)), kVeskOk);
  ASSERT_EQ(veskTruncateInode(kSlot, 0, first, 1), kVeskOk);

  // The freed block is handed out again; only bytes written may show.
  const uint32_t second = NewFile();
  ASSERT_EQ(Write(second, 100, Bytes(10, 0x55)), kVeskOk);
  Bytes want(100, 0);
  want.insert(want.end(), 10, 0x55);
  EXPECT_EQ(ReadAll(second), want);

  // Growing the size by a write further on zeroes the gap, sector-partial
  // stretches included, although the block held other bytes there.
  ASSERT_EQ(Write(second, 5000, Bytes(3, 0x66)), kVeskOk);
  want.resize(5000, 0);
  want.insert(want.end(), 3, 0x66);
  EXPECT_EQ(ReadAll(second), want);
}

TEST_F(DataPathTest, BlockMissingFromTheChainFailsTheRead) {
  Open(8, 262144);
  const uint32_t file = NewFile();
  ASSERT_EQ(Write(file, 0, Pattern(262144, 3)), kVeskOk);
  const uint32_t other = NewFile();
  ASSERT_EQ(Write(other, 0, Pattern(2 * 262144, 4)), kVeskOk);
  // The size claims three blocks; the chain holds one.
  Record(file)->size = 3 * 262144;
  ResultCode rc = kVeskOk;
  Bytes got = Read(file, 2 * 262144, 100, 0, &rc);
  EXPECT_EQ(rc, kVeskBlockInvalid);
  EXPECT_TRUE(got.empty());
  // A range that starts in the chain stops at its end.
  got = Read(file, 262144 - 512, 1024, 0, &rc);
  EXPECT_EQ(rc, kVeskBlockInvalid);
  EXPECT_EQ(got.size(), 512u);

  // A write there grows the chain; the blocks it adds read as zeros where
  // nothing was written, whatever they held before.
  ASSERT_EQ(veskTruncateInode(kSlot, 0, other, 2), kVeskOk);
  ASSERT_EQ(Write(file, 2 * 262144 + 10, Bytes(5, 0x77)), kVeskOk);
  Bytes want(262144 + 10, 0);
  want.insert(want.end(), 5, 0x77);
  want.resize(2 * 262144, 0);
  EXPECT_EQ(Read(file, 262144, 2 * 262144), want);
}

TEST_F(DataPathTest, CipherKeepsTheCallersBufferAndStoresCipherText) {
  Open(8, 262144);
  cipher_.get()->disabled = 0;
  const uint32_t file = NewFile();
  const Bytes plain = Pattern(4096, 5);
  Bytes buffer = plain;
  ASSERT_EQ(Write(file, 0, buffer), kVeskOk);
  EXPECT_EQ(buffer, plain);
  EXPECT_EQ(Read(file, 0, 4096), plain);
  const Bytes stored = Read(file, 0, 4096, 0, nullptr, false);
  EXPECT_NE(stored, plain);
  // Each sector is enciphered on its own: deciphering one alone gives it back.
  Bytes sector(stored.begin() + 1024, stored.begin() + 1536);
  ASSERT_EQ(veskDecryptBlk(0, 0, cipher_.get(), 512, sector.data()), kVeskOk);
  EXPECT_EQ(sector, Bytes(plain.begin() + 1024, plain.begin() + 1536));
  EXPECT_EQ(veskEncryptBlk(0, 0, cipher_.get(), 100, sector.data()), 0u);
}

TEST_F(DataPathTest, BlocksByEntry) {
  Open(8, 262144);
  const uint32_t file = NewFile();
  ASSERT_EQ(veskExpandInode(kSlot, 0, file, 2, 0), kVeskOk);
  const std::vector<uint32_t> chain = Chain(file);
  ASSERT_EQ(chain.size(), 2u);
  Bytes buffer(512, 0x11);

  // No data block: both fail, and data block 0 is never touched.
  EXPECT_EQ(veskWriteDataWithFileAd(kSlot, 0, chain[0], buffer.data(), 512, 0, cipher_.get()),
            kVeskError);
  EXPECT_EQ(veskReadBlockByAdBlockNo(kSlot, 0, chain[0], 512, buffer.data(), cipher_.get(), 0),
            kVeskError);
  const Bytes stored = testing::ReadAll(folder_.File(".fdt", 0));
  EXPECT_TRUE(std::none_of(stored.begin(), stored.begin() + std::min<size_t>(stored.size(), 512),
                           [](uint8_t b) { return b == 0x11; }));

  ASSERT_EQ(veskAllocateFileDataBlock(kSlot, 0, chain[0], 1), kVeskOk);
  const uint32_t block = Entry(chain[0])->data_block;
  EXPECT_NE(block, 0u);
  ASSERT_EQ(veskAllocateFileDataBlock(kSlot, 0, chain[0], 1), kVeskOk);
  EXPECT_EQ(Value(Entry(chain[0])->data_block), block) << "a second allocation kept the block";

  const Bytes data = Pattern(1024, 6);
  ASSERT_EQ(veskWriteDataWithFileAd(kSlot, 0, chain[0], data.data(), 1024, 1, cipher_.get()),
            kVeskOk);
  Bytes back(1024);
  ASSERT_EQ(veskReadBlockByAdBlockNo(kSlot, 0, chain[0], 1024, back.data(), cipher_.get(), 1),
            kVeskOk);
  EXPECT_EQ(back, data);
  EXPECT_EQ(veskWriteDataWithFileAd(kSlot, 0, chain[0], data.data(), 700, 0, cipher_.get()),
            kVeskError);  // not whole sectors

  EXPECT_EQ(veskIsInodeDataBlkAllAllocated(kSlot, 0, Record(file)), 0);
  ASSERT_EQ(veskAllocateFileDataBlockAll(kSlot, 0, file), kVeskOk);
  EXPECT_EQ(veskIsInodeDataBlkAllAllocated(kSlot, 0, Record(file)), 1);
  ASSERT_EQ(veskFreeFileDataBlock(kSlot, 0, chain[1]), kVeskOk);
  EXPECT_EQ(Value(Entry(chain[1])->data_block), 0u);
  EXPECT_EQ(veskIsInodeDataBlkAllAllocated(kSlot, 0, Record(file)), 0);
  EXPECT_EQ(veskAllocateFileDataBlockAll(kSlot, 0, 2), kVeskError);  // the root directory

  EXPECT_EQ(veskIsInodeDataBlkAllHaveRemoteID(kSlot, 0, Record(file)), 0);
  EXPECT_EQ(veskFillFakeRemoteID(kSlot, 0, Record(file)), kVeskOk);
  EXPECT_EQ(veskIsInodeDataBlkAllHaveRemoteID(kSlot, 0, Record(file)), 1);
  EXPECT_EQ(veskClearRemoteID(kSlot, 0, Record(file)), kVeskOk);
  EXPECT_EQ(veskIsInodeDataBlkAllHaveRemoteID(kSlot, 0, Record(file)), 0);
}

TEST_F(DataPathTest, DirtyMarksAndScan) {
  Open(8, 262144);
  const uint32_t file = NewFile();
  ASSERT_EQ(Write(file, 0, Pattern(3 * 262144, 7), 0, true), kVeskOk);
  EXPECT_EQ(Value(Super()->dirty_block_count), 3u);
  EXPECT_EQ(veskGetDirtyBlkCount(kSlot, 0, Record(file)), 3u);
  const std::vector<uint32_t> chain = Chain(file);

  DirtyBlockItem items[8] = {};
  int16_t count = -1;
  EXPECT_EQ(veskGetDirtyAdBlock(kSlot, 0, 0, chain[0], 8, items, &count, cipher_.get()), 0u);
  EXPECT_EQ(count, 0);
  // The first scan reports every block (new hashes) and marks it changed.
  EXPECT_EQ(veskGetDirtyAdBlock(kSlot, 0, 1, chain[0], 2, items, &count, cipher_.get()), chain[1]);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(items[0].entry, chain[0]);
  EXPECT_EQ(items[1].entry, chain[1]);
  EXPECT_EQ(veskGetDirtyAdBlock(kSlot, 0, 1, chain[2], 8, items, &count, cipher_.get()), chain[2]);
  EXPECT_EQ(count, 1);
  EXPECT_NE(Entry(chain[0])->flags & kAdChanged, 0);

  // The upload clears 0x02 and 0x04; a rewrite with the same bytes marks the
  // block dirty, and the scan then finds it unchanged: cleared, not reported.
  for (uint32_t entry : chain) veskSetFileAdBlockDitryFlags(kSlot, 0, entry, 1);
  Super()->dirty_block_count = 0;
  const Bytes same = Read(file, 0, 262144);
  ASSERT_EQ(Write(file, 0, same, 0, true), kVeskOk);
  EXPECT_EQ(Value(Super()->dirty_block_count), 1u);
  EXPECT_EQ(veskGetDirtyAdBlock(kSlot, 0, 1, chain[0], 8, items, &count, cipher_.get()), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Entry(chain[0])->flags & kAdDirty, 0);
  EXPECT_EQ(Value(Super()->dirty_block_count), 0u);
  EXPECT_EQ(veskGetDirtyBlkCount(kSlot, 0, Record(file)), 0u);

  // A changed block is reported again.
  ASSERT_EQ(Write(file, 262144 + 7, Bytes(1, 0xEE), 0, true), kVeskOk);
  EXPECT_EQ(veskGetDirtyAdBlock(kSlot, 0, 1, chain[0], 8, items, &count, cipher_.get()), chain[1]);
  EXPECT_EQ(count, 1);
}

TEST_F(DataPathTest, DirectoriesAndBadArgumentsAreRefused) {
  Open(8, 262144);
  const Bytes data(10, 1);
  uint32_t done = 7;
  EXPECT_EQ(veskWriteInode(kSlot, 0, 2, 0, 0, 10, data.data(), &done, 0, cipher_.get(), 0),
            kVeskError);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(veskWriteInode(kSlot, 0, 200, 0, 0, 10, data.data(), &done, 0, cipher_.get(), 0),
            kVeskInodeInvalid);
  EXPECT_EQ(veskWriteInode(kSlot, 5, 3, 0, 0, 10, data.data(), &done, 0, cipher_.get(), 0),
            kVeskError);
  const uint32_t file = NewFile();
  // Beyond what the address table can hold.
  EXPECT_EQ(veskWriteInode(kSlot, 0, file, 0, 1, 10, data.data(), &done, 0, cipher_.get(), 0),
            kVeskNoMoreBlocks);
  // More blocks than are free: nothing is taken.
  EXPECT_EQ(Write(file, 100 * 262144ull, data), kVeskNoMoreBlocks);
  EXPECT_EQ(Value(Record(file)->address_count), 0u);
}

}  // namespace
}  // namespace vesk::core
