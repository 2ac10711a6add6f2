// A fixture for the data-path tests: one open slot with small figures and
// helpers that read and write files through the exports.
#ifndef VESK_CORE_CORE_DATA_TEST_SUPPORT_H_
#define VESK_CORE_CORE_DATA_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/core_test_support.h"
#include "core/vesk_core.h"

namespace vesk::core::testing {

using Bytes = std::vector<uint8_t>;

// Each test calls Open to format and open slot 0 in its own temporary folder. The helpers then
// reach records, address entries and file bytes through the exported calls.
class DataVolume : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlot = 0;

  // Formats and opens the slot: `blocks` file blocks of `block_size` bytes.
  void Open(uint32_t blocks, uint32_t block_size) {
    block_size_ = block_size;
    FsParams params = Params(blocks, block_size);
    ASSERT_EQ(VeskFormat(&params), kVeskOk);
    ASSERT_EQ(VeskFinishFormat(kSlot, 0, 0), 2u);
    // A fresh parameter block is built for the open, so nothing the format call wrote into the
    // first one carries over.
    params = Params(blocks, block_size);
    Guid group = TestGroup();
    ASSERT_EQ(veskInitializeFileSystem(&params, cipher_.get(), &group), kVeskOk);
    open_ = true;
  }
  void TearDown() override {
    // The slot is closed only if Open got through, so a test whose Open failed does not
    // uninitialize a slot that was never opened.
    if (open_) veskUninitializeFileSystem(kSlot, 0, 0, cipher_.get());
  }

  FsParams Params(uint32_t blocks, uint32_t block_size) {
    FsParams params = SmallParams(kSlot, folder_.path(), blocks);
    params.file_block_size = block_size;
    return params;
  }

  // The inode is loaded and unloaded at once, yet the record pointer is returned; tests read or
  // edit the record through it.
  InodeRecord* Record(uint32_t inode, uint32_t container = 0) {
    InodeRecord* r = nullptr;
    EXPECT_EQ(veskLoadInode(kSlot, container, inode, &r), kVeskOk);
    EXPECT_EQ(veskUnloadInode(kSlot, container, inode), kVeskOk);
    return r;
  }
  FileAdEntry* Entry(uint32_t index, uint32_t container = 0) {
    // Indexes the address table by pointer arithmetic from the base the export returns.
    return veskGetFileAdPointer(kSlot, container) + index;
  }
  std::vector<uint32_t> Chain(uint32_t inode, uint32_t container = 0) {
    std::vector<uint32_t> entries;
    InodeRecord* r = Record(inode, container);
    // Follows next links from the inode's first address until a zero link. The 100000 limit stops
    // a chain that loops back on itself.
    for (uint32_t at = r->first_address; at != 0 && entries.size() < 100000;
         at = Entry(at, container)->next) {
      entries.push_back(at);
    }
    return entries;
  }
  uint32_t NewFile(uint32_t container = 0) {
    uint32_t n = veskCreateInode(kSlot, container, 0);
    EXPECT_NE(n, kNoInode);
    Record(n, container)->state = kInodeInUse;
    return n;
  }
  SuperBlock* Super(uint32_t container = 0) {
    SuperBlock* sb = nullptr;
    EXPECT_EQ(veskLoadSuper(kSlot, container, &sb), kVeskOk);
    return sb;
  }

  [[nodiscard]] ResultCode Write(uint32_t inode, uint64_t offset, const Bytes& data,
                                 uint32_t container = 0, bool mark_dirty = false,
                                 uint32_t* done = nullptr) {
    uint32_t written = 0;
    // The 64-bit offset is split into low and high halves: offset 0x100000010 passes 0x10 and 1.
    ResultCode rc =
        veskWriteInode(kSlot, container, inode, static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(data.size()),
                       data.data(), &written, 1, cipher_.get(), mark_dirty ? 1 : 0);
    if (rc == kVeskOk) {
      EXPECT_EQ(written, data.size());
    }
    // A failed write still reports its partial count through done; the count is compared with the
    // data size only on success.
    if (done != nullptr) *done = written;
    return rc;
  }
  // Reads `length` bytes; the result holds the bytes read.
  Bytes Read(uint32_t inode, uint64_t offset, uint32_t length, uint32_t container = 0,
             ResultCode* result = nullptr, bool decipher = true) {
    Bytes out(length);
    uint32_t done = 0;
    ResultCode rc = veskReadInode(kSlot, container, inode, static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(offset >> 32), length, out.data(), &done,
                                  decipher ? 1 : 0, cipher_.get());
    // With a result pointer, the caller judges the code, so a test can expect a failure; without
    // one, any code but kVeskOk fails the test.
    if (result != nullptr) {
      *result = rc;
    } else {
      EXPECT_EQ(rc, kVeskOk);
    }
    out.resize(done);
    return out;
  }
  Bytes ReadAll(uint32_t inode, uint32_t container = 0) {
    return Read(inode, 0, static_cast<uint32_t>(Value(Record(inode, container)->size)), container);
  }

  static Bytes Pattern(size_t length, uint32_t seed) {
    Bytes out(length);
    // A linear congruential step whose bits 16 to 23 become each byte, so the same seed and length
    // always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return out;
  }

  TempFolder folder_;
  Cipher cipher_;
  uint32_t block_size_ = 0;
  bool open_ = false;
};

}  // namespace vesk::core::testing

#endif  // VESK_CORE_CORE_DATA_TEST_SUPPORT_H_
